// The main window on a real application state fed by the real listener: a second identity plays
// the peer over loopback (this binary runs in a private network namespace). Our listener takes
// 127.0.0.1 and the peer 127.0.0.2, both on the peer port, so that each side dials the other at
// the address it was seen from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/dispatch.h"
#include "storage/message_store.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"
#include "ui/contacts_list.h"
#include "ui/event_sink.h"
#include "ui/input_box.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace {

int listen_at(const char* ip) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets the port be bound again while sockets from an earlier test still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    // On failure of either call the descriptor is closed before -1 is returned.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection from 127.0.0.2 to our listener.
int dial_from_peer_address() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // fd is checked first, so bind and connect never run on a failed socket.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Returns false once timeout_ms has passed without done holding. Each round processes Qt events
// for up to 20 ms, so queued deliveries from worker threads reach the window, then sleeps 5 ms.
bool pumpUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class MainWindowNetTest : public TransportTest {
  protected:
    // The messages folder exists before the listener accepts. The sink becomes g_app.main_window
    // only after the window is created and shown.
    void SetUp() override {
        TransportTest::SetUp();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.path().c_str());
        mkdir(dir_.file("messages").c_str(), 0700);
        copy_text(g_app.user_name, sizeof g_app.user_name, "Window");
        window_state().selected_id[0] = '\0';
        listener_ = listen_at("127.0.0.1");
        ASSERT_GE(listener_, 0);
        g_app.tcp_listener = listener_;
        accept_ = std::thread(accept_loop);
        window = std::make_unique<MainWindow>();
        window->setTrayProbe([] { return true; });
        window->show();
        sink_.attach(window.get());
        g_app.main_window = &sink_;
    }
    // g_app.main_window is cleared and the sink detached first, so late posts no longer reach the
    // window. Shutting the listener down wakes accept_ so the join can return.
    void TearDown() override {
        g_app.main_window = nullptr;
        sink_.detach();
        g_app.tcp_listener = -1;
        shutdown(listener_, SHUT_RDWR);
        if (accept_.joinable()) accept_.join();
        close(listener_);
        // Workers are drained before the window is destroyed.
        EXPECT_TRUE(workers_wait_idle(10000));
        window.reset();
        QCoreApplication::processEvents();
        window_state().selected_id[0] = '\0';
        TransportTest::TearDown();
    }

    std::unique_ptr<MainWindow> window;
    QtEventSink sink_;
    int listener_ = -1;
    std::thread accept_;
};

}  // namespace

TEST_F(MainWindowNetTest, ArrivingTextShowsInItsRowAndEnterSendsTheReply) {
    const std::string peer = identity_b().id;
    // Dials as B with B's client context and expects A's id on the far side. A failed dial or
    // handshake fails the ASSERT below.
    SecureChannel* c = tls_handshake_using(b_client_.get(), peer.c_str(), dial_from_peer_address(),
                                           TlsRole::kClient, identity_a().id.c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(channel_send_text(
        c, R"({"v":1,"type":"text","name":"Bee","id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",)"
           R"("text":"hello from Bee"})"));
    // The ok reply shows the listener took the text before any UI check runs.
    uint32_t n = 0;
    char* reply = channel_recv_frame(c, &n, kMaxJsonBytes);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, R"({"ok":true,"error":""})");
    free(reply);
    channel_close(c);

    // The worker's refresh event reaches the window, whose row now shows the text.
    ContactsList* list = window->contactsList();
    ContactsList::Row row;
    // The refresh arrives asynchronously, so the row is read only once its unread count reaches 1.
    ASSERT_TRUE(pumpUntil([&] { return list->rowContent(0, &row) && row.unread == 1; }, 5000));
    EXPECT_EQ(row.name, "Bee");
    EXPECT_EQ(row.second, "hello from Bee");
    EXPECT_TRUE(row.online);
    EXPECT_EQ(list->count(), 1);

    // The peer listens where it was seen from; the window selects it and sends with Enter.
    int peerListener = listen_at("127.0.0.2");
    ASSERT_GE(peerListener, 0);
    std::string received;
    std::thread peerSide([&] {
        int fd = accept_within(peerListener, 10000);
        SecureChannel* s = fd < 0 ? nullptr
                                  : tls_handshake_using(b_server_.get(), peer.c_str(), fd,
                                                        TlsRole::kServer, nullptr);
        if (!s) return;
        uint32_t length = 0;
        if (char* request = channel_recv_frame(s, &length, kMaxJsonBytes)) {
            received = request;
            free(request);
        }
        // Answers ok even when no frame arrived.
        channel_send_text(s, R"({"ok":true,"error":""})");
        channel_close(s);
    });
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    EXPECT_STREQ(window_state().selected_id, peer.c_str());
    InputBox* input = window->inputBox();
    QTest::keyClicks(input, "reply from the window");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), "");
    // Joined before received is read, since the thread writes it.
    peerSide.join();
    close(peerListener);
    EXPECT_NE(received.find(R"("type":"text")"), std::string::npos) << received;
    EXPECT_NE(received.find(R"("text":"reply from the window")"), std::string::npos) << received;

    // The delivered state comes asynchronously after the peer's ok, so it is polled under the
    // lock. The last stored message is the reply, because it was stored after the incoming text.
    ASSERT_TRUE(pumpUntil(
        [&] {
            AppLock lock(g_app.lock);
            const MessageRecord* last = g_app.messages[g_app.message_count - 1];
            return last->mine && std::string(last->state) == "delivered";
        },
        5000));
    ASSERT_TRUE(list->rowContent(0, &row));
    EXPECT_EQ(row.second, "reply from the window");
    // Selecting the row cleared its unread count.
    EXPECT_EQ(row.unread, 0);
}
