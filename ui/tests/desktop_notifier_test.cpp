// The main window's notices of new items through the desktop's notification service, against a
// stand-in service on a private session bus (a dbus-daemon of the test's own whose configuration
// names no service folder, so nothing else starts on it): what the window sends, and that a click
// on a notification opens its conversation.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QVariantMap>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/events.h"
#include "core/testing/fakes.h"
#include "storage/peer_store.h"
#include "ui/event_sink.h"
#include "ui/main_window.h"
#include "ui/tests/wait_until.h"
#include "ui/window_state.h"

namespace {

// Peer ids that are passed to peer_upsert and post_status_about, and that the click checks compare
// with window_state().selected_id as NUL-terminated strings.
const char kAna[] = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const char kBen[] = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
// The notification service's well-known name and object path: startService registers the service
// object under both, and click() emits ActionInvoked from the same path and interface.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// A session bus of the test's own, stopped with the object; address() is empty when
// dbus-daemon could not start.
class PrivateBus {
  public:
    // Writes a session-bus configuration that listens on a socket folder inside its own temporary
    // directory and lets any connection own any name. It then starts dbus-daemon with
    // --print-address=1, so the daemon writes its address to standard output, where the loop below
    // reads it.
    PrivateBus() {
        const std::string config = folder_.file("bus.conf");
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                                 "<listen>unix:dir="
                              << folder_.path()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                       QStringLiteral("--config-file=") + QString::fromStdString(config)});
        // If the process does not start within 5 s, address_ stays empty and SetUp skips the test.
        if (!daemon_.waitForStarted(5000)) return;
        QElapsedTimer clock;
        clock.start();
        while (!daemon_.canReadLine() && clock.elapsed() < 5000) daemon_.waitForReadyRead(100);
        // The loop above polls in 100 ms steps for up to 5 s. If no line arrived, readLine gives
        // nothing and address_ stays empty. trimmed() drops the trailing newline.
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // Tries terminate first and falls back to kill after 3 s. The last wait lets the process
    // finish before the QProcess is destroyed.
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) daemon_.kill();
        daemon_.waitForFinished(3000);
    }
    const QString& address() const { return address_; }

  private:
    // Declared before daemon_, so it is destroyed after it: the configuration file and the socket
    // folder outlive the daemon.
    TempDir folder_;
    QProcess daemon_;
    QString address_;
};

// Plays the notification service: records every Notify and answers with a new id, or the
// replaced one.
class StandInService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    // One Notify call, with its arguments in the method's D-Bus order.
    struct Call {
        QString app;
        uint replaces;
        QString icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    // The tests poll its size with wait_until. Each test gets a new fixture, so the indices count
    // calls from zero.
    std::vector<Call> calls;

  public slots:
    // Exported by registerObject with ExportAllSlots as the Notify method; the returned uint
    // becomes the reply's notification id.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        calls.push_back({app, replaces, icon, summary, body, actions, hints, timeout});
        // A nonzero replaces id is echoed back. Otherwise ids count up from 41, so the first new
        // notification gets 41 and the next new one 42, as the first test expects.
        return replaces ? replaces : next_++;
    }

  private:
    uint next_ = 41;
};

class DesktopNotificationTest : public ::testing::Test {
  protected:
    // Skips before doing anything when there is no bus. The desktop file name set here is what the
    // first test expects back as the icon and the desktop-entry hint. Both peers exist before any
    // status names them, and the service connection must be up before the window is built.
    void SetUp() override {
        if (bus_.address().isEmpty()) GTEST_SKIP() << "dbus-daemon could not start";
        app_state_init();
        window_state().selected_id[0] = '\0';
        QGuiApplication::setDesktopFileName(QStringLiteral("orlix-deru"));
        peer_upsert(kAna, "Ana", "10.0.0.2", false);
        peer_upsert(kBen, "Ben", "10.0.0.3", false);
        service_bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("stand-in")));
        ASSERT_TRUE(service_bus_->isConnected());
        window = std::make_unique<MainWindow>();
        // With no tray, showAtStart(true) leaves the window minimised instead of hidden, which the
        // first test relies on.
        window->setTrayProbe([] { return false; });
        window->setNotificationBus(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("client")));
        sink_.attach(window.get());
        g_app.main_window = &sink_;
    }
    // Undoes SetUp in reverse. The global sink pointer is cleared first, so no event reaches a
    // destroyed window. Named connections are then dropped with disconnectFromBus, because
    // connectToBus keeps them registered until then.
    void TearDown() override {
        g_app.main_window = nullptr;
        sink_.detach();
        window.reset();
        service_bus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
        QGuiApplication::setDesktopFileName(QString());
        QCoreApplication::processEvents();
    }

    // Kept out of SetUp so that a test can run with the name unowned. The object is registered
    // before the name is claimed.
    void startService() {
        ASSERT_TRUE(service_bus_->registerObject(kPath, &service, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service_bus_->registerService(kService));
    }
    // Broadcasts ActionInvoked(id, action key) from the service connection, as a real server does.
    // "default" matches the key the first test expects first in the actions list.
    void click(uint id, const QString& action = QStringLiteral("default")) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
        signal << id << action;
        ASSERT_TRUE(service_bus_->send(signal));
    }
    // Uses EXPECT rather than ASSERT, so a delivery timeout is reported but the test goes on.
    void deliver() { EXPECT_TRUE(sink_.waitDelivered()); }

    // Declared first, so the daemon and its address exist before the connections and the window,
    // and are destroyed after them.
    PrivateBus bus_;
    std::unique_ptr<QDBusConnection> service_bus_;
    StandInService service;
    QtEventSink sink_;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

TEST_F(DesktopNotificationTest, NewItemsAwayFromTheWindowGoToTheDesktopAndAClickOpensThem) {
    startService();
    QSignalSpy balloons(window.get(), &MainWindow::statusShown);
    window->showAtStart(true);  // no tray: minimised
    ASSERT_TRUE(window->isMinimized());

    post_status_about("New message", kBen);
    deliver();
    // Traced ids: Ben's first item gets 41, his second replaces 41, and Ana's item gets 42. The
    // clicks below use those numbers.
    ASSERT_TRUE(wait_until([&] { return service.calls.size() == 1; }));
    const StandInService::Call first = service.calls[0];
    // The app name and the summary carry the display name, while the icon and the desktop-entry
    // hint carry the desktop file name from SetUp. A timeout of -1 leaves expiry to the server.
    EXPECT_EQ(first.app, "ORLIX Deru");
    EXPECT_EQ(first.replaces, 0u);
    EXPECT_EQ(first.icon, "orlix-deru");
    EXPECT_EQ(first.summary, "ORLIX Deru");
    EXPECT_EQ(first.body, "New message");
    // The actions list alternates key and label, so it holds at least two entries.
    ASSERT_GE(first.actions.size(), 2);
    EXPECT_EQ(first.actions[0], "default");
    EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), "orlix-deru");
    EXPECT_EQ(first.timeout, -1);

    // The next item of the same conversation replaces its notification; another conversation
    // gets its own.
    post_status_about("File offered - press Download in the message", kBen);
    deliver();
    ASSERT_TRUE(wait_until([&] { return service.calls.size() == 2; }));
    EXPECT_EQ(service.calls[1].replaces, 41u);
    EXPECT_EQ(service.calls[1].body, "File offered - press Download in the message");
    post_status_about("New message", kAna);
    deliver();
    ASSERT_TRUE(wait_until([&] { return service.calls.size() == 3; }));
    EXPECT_EQ(service.calls[2].replaces, 0u);
    // While the window is minimised and the service answers, no balloon is shown.
    EXPECT_EQ(balloons.count(), 0);

    // Clicks on another program's notification, and other actions, change nothing.
    click(7);
    click(41, QStringLiteral("other"));
    // Gives both signals time to arrive before checking that nothing changed.
    QTest::qWait(200);
    EXPECT_TRUE(window->isMinimized());
    EXPECT_STREQ(window_state().selected_id, "");

    click(41);
    ASSERT_TRUE(wait_until([&] { return !window->isMinimized(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_STREQ(window_state().selected_id, kBen);
    // 42 is the id returned for Ana's notification.
    click(42);
    ASSERT_TRUE(wait_until([&] { return std::string(window_state().selected_id) == kAna; }));
}

TEST_F(DesktopNotificationTest, BalloonWhenTheWindowIsInFrontOrTheTextConcernsNoConversation) {
    startService();
    QSignalSpy balloons(window.get(), &MainWindow::statusShown);
    // The window was never shown, so it is hidden here, yet the text still goes to the balloon.
    post_status("Could not connect to that IP");  // hidden, but about no conversation
    deliver();
    ASSERT_EQ(balloons.count(), 1);
    // Index 1 is the second argument of statusShown, its text.
    EXPECT_EQ(balloons[0][1].toString(), "Could not connect to that IP");

    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get()))
        GTEST_SKIP() << "the platform does not activate windows";
    post_status_about("New message", kAna);
    deliver();
    ASSERT_EQ(balloons.count(), 2);
    EXPECT_EQ(balloons[1][1].toString(), "New message");
    // Leaves time for a stray Notify to arrive before checking that none came.
    QTest::qWait(200);
    EXPECT_TRUE(service.calls.empty());
}

// startService is not called here, so the name is on the bus but unowned, and the window must fall
// back to the balloon.
TEST_F(DesktopNotificationTest, WithoutTheServiceTheBalloonShowsIt) {
    QSignalSpy balloons(window.get(), &MainWindow::statusShown);
    // On the bus, but nobody owns the name; then no bus at all.
    post_status_about("New message", kAna);
    deliver();
    ASSERT_TRUE(wait_until([&] { return balloons.count() == 1; }));
    EXPECT_EQ(balloons[0][1].toString(), "New message");

    // The socket path does not exist, so this connection is never connected. The balloon is then
    // counted straight after deliver(), without waiting.
    window->setNotificationBus(QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere")));
    post_status_about("New message", kBen);
    deliver();
    EXPECT_EQ(balloons.count(), 2);
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
    EXPECT_TRUE(service.calls.empty());
}

#include "desktop_notifier_test.moc"
