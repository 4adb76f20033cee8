// Our channels against the openssl command-line tool as the other side, so that the wire is
// checked against an implementation that shares no code path of ours.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

// Runs the openssl command-line tool as the peer of our channels over loopback, each test
// exchanging framed JSON with it. SetUp skips the test when the tool cannot run, then writes
// identity_b's certificate and key as PEM files in the fixture's folder. The tool therefore
// presents identity_b, while our side presents the process identity that TransportTest installs.
// The tool only relays raw bytes: frames for our side are built with frame_bytes and written to
// the child's standard input, and what we send is looked for in its output.
class InteropTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
        write_pem_files(identity_b(), dir_.path(), &cert_, &key_);
    }
    std::string cert_;
    std::string key_;
};

TEST_F(InteropTest, OurClientDialsAServerThatDemandsACertificate) {
    Child server;
    // -Verify 1 makes s_server demand a client certificate, port 0 lets the kernel pick one, and
    // -naccept 1 makes the server exit after one connection.
    ASSERT_TRUE(server.start({"openssl", "s_server", "-tls1_2", "-Verify", "1", "-cert", cert_,
                              "-key", key_, "-accept", "127.0.0.1:0", "-naccept", "1"}));
    const std::string ready = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(server.wait_output(ready, 10000)) << server.output;
    size_t at = server.output.find(ready) + ready.size();
    auto port = static_cast<uint16_t>(atoi(server.output.c_str() + at));
    ASSERT_GT(port, 0);

    // The expected id is identity_b's fingerprint, so the channel must see identity_b's
    // certificate from the server.
    SecureChannel* ch = channel_connect_port("127.0.0.1", port, identity_b().id.c_str());
    ASSERT_NE(ch, nullptr) << log_text() << server.output;
    EXPECT_TRUE(channel_send_text(ch, "{\"type\":\"hello\",\"from\":\"deru\"}"));
    EXPECT_TRUE(server.wait_output("{\"type\":\"hello\",\"from\":\"deru\"}", 10000))
        << server.output;
    EXPECT_NE(server.output.find("Client certificate"), std::string::npos);
    EXPECT_NE(server.output.find("CIPHER is "), std::string::npos) << server.output;

    // s_server forwards its standard input to the connection, so the four-byte prefix from
    // frame_bytes lets our side read this as one frame.
    ASSERT_TRUE(server.write_input(frame_bytes("{\"ok\":true}")));
    uint32_t n = 0;
    char* reply = channel_recv_frame(ch, &n, kMaxJsonBytes);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "{\"ok\":true}");
    free(reply);
    channel_close(ch);
}

TEST_F(InteropTest, AClientWithItsOwnCertificateDialsOurServer) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    Child client;
    // With -quiet, s_client prints no session details, and its standard input goes to the
    // connection.
    ASSERT_TRUE(client.start({"openssl", "s_client", "-tls1_2", "-cert", cert_, "-key", key_,
                              "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}));
    SecureChannel* ch = channel_accept(accept_within(listener, 10000));
    close(listener);
    ASSERT_NE(ch, nullptr) << log_text() << client.output;
    // Our server names the client by the fingerprint of the certificate it presented.
    EXPECT_EQ(std::string(ch->peer_id), identity_b().id);

    ASSERT_TRUE(client.write_input(frame_bytes("{\"type\":\"text\",\"text\":\"hi\"}")));
    uint32_t n = 0;
    char* request = channel_recv_frame(ch, &n, kMaxJsonBytes);
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(request, "{\"type\":\"text\",\"text\":\"hi\"}");
    free(request);
    EXPECT_TRUE(channel_send_text(ch, "{\"ok\":true}"));
    EXPECT_TRUE(client.wait_output("{\"ok\":true}", 10000)) << client.output;
    channel_close(ch);
}

TEST_F(InteropTest, ClientsOfferingOnlyAnotherVersionAreRefused) {
    // Each offer limits the client to one version other than 1.2. The seclevel 0 cipher string
    // lowers the tool's own security level, so that it offers 1.1 at all.
    const std::vector<std::vector<std::string>> offers = {
        {"-tls1_3"},
        {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
    };
    for (const auto& offer : offers) {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        ASSERT_GE(listener, 0);
        // This list has no -tls1_2, so only the flags of the offer choose the version.
        std::vector<std::string> argv = {
            "openssl", "s_client", "-cert",    cert_,
            "-key",    key_,       "-connect", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), offer.begin(), offer.end());
        Child client;
        ASSERT_TRUE(client.start(argv));
        // offer[0] names the case in failure messages.
        EXPECT_EQ(channel_accept(accept_within(listener, 10000)), nullptr) << offer[0];
        close(listener);
        EXPECT_NE(client.wait_exit(10000), 0) << offer[0];
        EXPECT_NE(client.output.find("protocol version"), std::string::npos) << client.output;
    }
    // Each of the two refused offers is expected to leave exactly one log line with this text.
    EXPECT_EQ(log_lines_with("where=sspi"), 2);
}

}  // namespace
