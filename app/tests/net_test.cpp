#include "app/net.h"
#include "app/tests/hold_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/log.h"
#include "core/testing/fakes.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        log_open(dir.path().c_str());
    }
    void TearDown() override {
        net_stop();
        log_close();
    }
    TempDir dir;
};

}  // namespace

TEST_F(NetTest, StartServesBothPortsAndStopWakesEveryThread) {
    ASSERT_TRUE(net_start());
    EXPECT_TRUE(net_is_up());
    EXPECT_GE(g_app.tcp_listener.load(), 0);
    EXPECT_GE(g_app.udp_socket.load(), 0);
    EXPECT_FALSE(net_start());  // once only

    // The accept loop takes connections; the receiver takes datagrams, also empty ones.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tcp = loopback(kTcpPort);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp), 0);
    char b;
    EXPECT_EQ(recv(c, &b, 1, 0), 0);  // closed by the accept loop
    close(c);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in udp = loopback(kUdpPort);
    EXPECT_EQ(sendto(u, "", 0, 0, reinterpret_cast<sockaddr*>(&udp), sizeof udp), 0);
    EXPECT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&udp), sizeof udp), 1);
    close(u);

    // Let the threads block in accept and recvfrom: stop must wake them rather than time out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(net_stop());
    EXPECT_FALSE(net_is_up());
    EXPECT_EQ(g_app.running.load(), 0u);
    EXPECT_EQ(g_app.tcp_listener.load(), -1);
    EXPECT_EQ(g_app.udp_socket.load(), -1);
    int again = hold_port(SOCK_DGRAM, kUdpPort);
    EXPECT_GE(again, 0);  // the discovery port was released
    close(again);
    EXPECT_TRUE(net_stop());  // a second stop finds nothing to do
}

// Regression: the connection above was closed by our side first, which leaves the service port
// in TIME_WAIT; a restart right after an exit must still get the listener.
TEST_F(NetTest, RestartsRightAfterServingAConnection) {
    for (int round = 0; round < 2; ++round) {
        app_state_init();
        ASSERT_TRUE(net_start()) << round;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in tcp = loopback(kTcpPort);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp), 0);
        char b;
        EXPECT_EQ(recv(c, &b, 1, 0), 0);
        close(c);
        EXPECT_TRUE(net_stop());
    }
}

TEST_F(NetTest, TakenPortFailsAndLeavesNothingOpen) {
    struct Case {
        int type;
        int port;
        const char* logged;
    };
    const Case cases[] = {
        {SOCK_STREAM, kTcpPort, "NET_ERROR tcp bind port=45871 errno=98"},
        {SOCK_DGRAM, kUdpPort, "NET_ERROR udp bind port=45872 errno=98"},
    };
    for (const Case& c : cases) {
        app_state_init();
        int holder = hold_port(c.type, c.port);
        ASSERT_GE(holder, 0) << c.port;
        EXPECT_FALSE(net_start()) << c.port;
        EXPECT_FALSE(net_is_up());
        EXPECT_EQ(g_app.tcp_listener.load(), -1);
        EXPECT_EQ(g_app.udp_socket.load(), -1);
        EXPECT_NE(read_file_bytes(dir.file("debug.log")).find(c.logged), std::string::npos)
            << c.logged;
        // Whatever was bound before the failing step is closed again.
        int other = hold_port(c.type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM,
                              c.type == SOCK_STREAM ? kUdpPort : kTcpPort);
        EXPECT_GE(other, 0);
        if (other >= 0) close(other);
        close(holder);
        EXPECT_TRUE(net_stop());
    }
}
