// Frames and raw streams, checked against a plain OpenSSL peer that sees the records as they are.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

using namespace std::chrono_literals;

// Our channel (client) connected to a plain OpenSSL server holding identity_b.
class FramingTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        peer_ctx_ = raw_context(true, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    }
    void TearDown() override {
        disconnect();
        TransportTest::TearDown();
    }
    void connect() {
        disconnect();
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        ASSERT_GE(listener, 0);
        auto peer = std::async(std::launch::async, [&] {
            peer_fd_ = accept_within(listener, 5000);
            return peer_fd_ < 0 ? nullptr : raw_handshake(peer_ctx_.get(), peer_fd_, true);
        });
        ours_ = channel_connect_port("127.0.0.1", port, identity_b().id.c_str());
        peer_ = peer.get();
        close(listener);
        ASSERT_NE(ours_, nullptr);
        ASSERT_NE(peer_, nullptr);
    }
    void disconnect() {
        channel_close(ours_);
        ours_ = nullptr;
        peer_.reset();
        if (peer_fd_ >= 0) close(peer_fd_);
        peer_fd_ = -1;
    }
    // One SSL_read: the plaintext of at most one record.
    std::string peer_read_record() {
        std::string buf(65536, '\0');
        size_t got = 0;
        if (SSL_read_ex(peer_.get(), buf.data(), buf.size(), &got) != 1) return "";
        buf.resize(got);
        return buf;
    }

    SslCtxPtr peer_ctx_;
    SecureChannel* ours_ = nullptr;
    SslPtr peer_;
    int peer_fd_ = -1;
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

TEST_F(FramingTest, TheLengthIsOneRecordAndALargePayloadIsSplitIntoRecords) {
    connect();
    std::string payload = pattern(kMaxFrameBytes, 1);
    auto sent = std::async(std::launch::async, [&] {
        return channel_send_frame(ours_, payload.data(), payload.size());
    });
    EXPECT_EQ(peer_read_record(), std::string("\x00\x20\x00\x00", 4));
    std::string got;
    size_t records = 0;
    while (got.size() < payload.size()) {
        std::string record = peer_read_record();
        ASSERT_FALSE(record.empty());
        ASSERT_LE(record.size(), 16384u);
        got += record;
        ++records;
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(records, kMaxFrameBytes / 16384);
    EXPECT_TRUE(got == payload);
}

TEST_F(FramingTest, SendLimitsAreCheckedBeforeAnythingIsWritten) {
    connect();
    std::string largest(kMaxJsonBytes, 'j');
    std::string too_long(kMaxJsonBytes + 1, 'j');
    EXPECT_TRUE(channel_send_text(ours_, largest.c_str()));
    EXPECT_FALSE(channel_send_text(ours_, too_long.c_str()));
    EXPECT_FALSE(channel_send_text(ours_, ""));
    EXPECT_FALSE(channel_send_text(ours_, nullptr));
    EXPECT_FALSE(channel_send_frame(ours_, "x", 0));
    std::string over(kMaxFrameBytes + 1, 'o');
    EXPECT_FALSE(channel_send_frame(ours_, over.data(), over.size()));
    EXPECT_TRUE(channel_send_text(ours_, "end"));

    std::string frame;
    ASSERT_TRUE(raw_read_frame(peer_.get(), &frame));
    EXPECT_EQ(frame, largest);
    ASSERT_TRUE(raw_read_frame(peer_.get(), &frame));
    EXPECT_EQ(frame, "end");
}

struct RecvCase {
    const char* name;
    uint32_t announced;  // length in the prefix
    uint32_t maximum;    // the receiver's limit
    bool accepted;
};

class RecvLimitTest : public FramingTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(RecvLimitTest, TheAnnouncedLengthIsCheckedAgainstTheCallersMaximum) {
    const RecvCase& c = GetParam();
    connect();
    std::string payload = pattern(c.announced, 3);
    auto writer = std::async(std::launch::async, [&] {
        unsigned char prefix[4] = {static_cast<unsigned char>(c.announced >> 24),
                                   static_cast<unsigned char>(c.announced >> 16),
                                   static_cast<unsigned char>(c.announced >> 8),
                                   static_cast<unsigned char>(c.announced)};
        raw_write(peer_.get(), prefix, 4);
        if (c.accepted) raw_write(peer_.get(), payload.data(), payload.size());
    });
    uint32_t n = 12345;
    char* got = channel_recv_frame(ours_, &n, c.maximum);
    writer.get();
    if (c.accepted) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(n, c.announced);
        EXPECT_EQ(got[n], '\0');
        EXPECT_TRUE(std::string(got, n) == payload);
    } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(n, 0u);
    }
    free(got);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RecvLimitTest,
    ::testing::Values(RecvCase{"zero", 0, kMaxJsonBytes, false},
                      RecvCase{"one", 1, kMaxJsonBytes, true},
                      RecvCase{"json_largest", kMaxJsonBytes, kMaxJsonBytes, true},
                      RecvCase{"json_over", kMaxJsonBytes + 1, kMaxJsonBytes, false},
                      RecvCase{"media_on_json_limit", kMaxFrameBytes, kMaxJsonBytes, false},
                      RecvCase{"media_largest", kMaxFrameBytes, kMaxFrameBytes, true},
                      RecvCase{"over_any_limit", kMaxFrameBytes + 1, 4 * kMaxFrameBytes, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, ConcurrentSendersNeverInterleaveFrames) {
    connect();
    constexpr int kPerSender = 150;
    auto sender = [&](char tag) {
        for (int i = 0; i < kPerSender; ++i) {
            // Sizes from one record to several, so that frames span many records.
            size_t size = 8 + static_cast<size_t>((i * 7919) % 70000);
            std::string payload(size, tag);
            memcpy(payload.data(), &i, sizeof i);
            if (!channel_send_frame(ours_, payload.data(), payload.size())) return false;
        }
        return true;
    };
    auto a = std::async(std::launch::async, sender, 'a');
    auto b = std::async(std::launch::async, sender, 'b');
    int next[2] = {0, 0};
    for (int k = 0; k < 2 * kPerSender; ++k) {
        std::string frame;
        ASSERT_TRUE(raw_read_frame(peer_.get(), &frame));
        ASSERT_GE(frame.size(), 8u);
        char tag = frame.back();
        ASSERT_TRUE(tag == 'a' || tag == 'b');
        int seq;
        memcpy(&seq, frame.data(), sizeof seq);
        EXPECT_EQ(seq, next[tag - 'a']++);
        EXPECT_EQ(frame.find_first_not_of(tag, sizeof seq), std::string::npos) << "mixed frame";
    }
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST_F(FramingTest, AFrameFollowedByARawStreamIsReadInAnyPieces) {
    connect();
    std::string stream = pattern(300000, 5);
    auto writer = std::async(std::launch::async, [&] {
        std::string reply = frame_bytes("{\"ok\":true,\"size\":300000}");
        return raw_write(peer_.get(), reply.data(), reply.size()) &&
               raw_write(peer_.get(), stream.data(), stream.size());
    });
    uint32_t n = 0;
    char* reply = channel_recv_frame(ours_, &n, kMaxJsonBytes);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "{\"ok\":true,\"size\":300000}");
    free(reply);
    EXPECT_TRUE(channel_recv_exact(ours_, nullptr, 0));
    EXPECT_TRUE(channel_recv_exact(ours_, nullptr, -5));
    std::string got(stream.size(), '\0');
    size_t at = 0;
    for (size_t piece : {1ul, 7ul, 4096ul, 16384ul, 100000ul, 3ul}) {
        ASSERT_TRUE(channel_recv_exact(ours_, got.data() + at, static_cast<long>(piece)));
        at += piece;
    }
    ASSERT_TRUE(channel_recv_exact(ours_, got.data() + at, static_cast<long>(got.size() - at)));
    EXPECT_TRUE(got == stream);
    EXPECT_TRUE(writer.get());

    // The other direction: raw bytes carry no prefix.
    std::string file = pattern(100000, 9);
    auto reader = std::async(std::launch::async, [&] {
        std::string in(file.size(), '\0');
        return raw_read_exact(peer_.get(), in.data(), in.size()) && in == file;
    });
    EXPECT_TRUE(channel_send_raw(ours_, file.data(), file.size()));
    EXPECT_TRUE(channel_send_raw(ours_, file.data(), 0));
    EXPECT_TRUE(reader.get());
}

TEST_F(FramingTest, ReceivesFailWhenThePeerClosesOrFallsSilent) {
    connect();
    SSL_shutdown(peer_.get());  // close notification
    uint32_t n = 0;
    EXPECT_EQ(channel_recv_frame(ours_, &n, kMaxJsonBytes), nullptr);

    transport_set_timeouts(2000, 300);
    connect();
    raw_write(peer_.get(), "\x00\x00", 2);  // half a prefix, then nothing
    EXPECT_EQ(channel_recv_frame(ours_, &n, kMaxJsonBytes), nullptr);

    connect();
    shutdown(peer_fd_, SHUT_RDWR);  // the connection just ends
    EXPECT_EQ(channel_recv_frame(ours_, &n, kMaxJsonBytes), nullptr);
    EXPECT_FALSE(channel_send_text(ours_, "{}"));
}

}  // namespace
