// "Connection help": the facts arrive from a worker while the window stays responsive, the
// diagnoses read as text that can be copied, and a window closed mid-check is not posted to.
#include "dialogs/connection_help.h"

#include <arpa/inet.h>

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "dialogs/settings_window.h"
#include "dialogs/tests/dialog_fixture.h"
#include "ui/tests/wait_until.h"

namespace {

// The gatherer of the tests: waits at the gate until the test opens it, then fills a fixed set
// of facts (the number of the gathering in the contact's name).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> waiting{0};
    std::atomic<int> gatherings{0};
} g_gate;

void set_gate(bool open) {
    std::lock_guard<std::mutex> g(g_gate.mutex);
    g_gate.open = open;
    g_gate.cv.notify_all();
}

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

void fixture_facts(DoctorFacts* f) {
    {
        std::unique_lock<std::mutex> g(g_gate.mutex);
        ++g_gate.waiting;
        g_gate.cv.wait(g, [] { return g_gate.open; });
        --g_gate.waiting;
    }
    const int n = ++g_gate.gatherings;
    *f = DoctorFacts{};
    f->now_ms = 10'000'000;
    f->client_running = true;
    f->listening_since_ms = f->now_ms - 400'000;
    DoctorInterface wlan{};
    copy_text(wlan.name, sizeof wlan.name, "wlan0");
    wlan.address = ip("192.168.1.5");
    wlan.netmask = ip("255.255.255.0");
    wlan.announced = true;
    f->interfaces.push_back(wlan);
    f->udp = {true, 45872, PortOwner::kUs, ""};
    f->tcp = {false, 45871, PortOwner::kUs, ""};
    DoctorContact maya{};
    copy_text(maya.id, sizeof maya.id, std::string(64, 'c').c_str());
    copy_text(maya.name, sizeof maya.name, ("Maya " + std::to_string(n)).c_str());
    copy_text(maya.ip, sizeof maya.ip, "10.1.2.7");
    maya.last_seen_ms = f->now_ms - 600'000;
    f->contacts.push_back(maya);
}

class ConnectionHelpTest : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        set_gate(true);
        g_gate.gatherings = 0;
        ConnectionHelp::setGatherer(fixture_facts);
    }
    void TearDown() override {
        set_gate(true);
        delete connection_help();
        flush();
        ConnectionHelp::setGatherer(nullptr);
        DialogTest::TearDown();
    }
    static QString reportText() { return connection_help()->report()->toPlainText(); }
};

}  // namespace

TEST_F(ConnectionHelpTest, FactsArriveWhileTheWindowAnswers) {
    set_gate(false);
    open_connection_help(main.get());
    ConnectionHelp* help = connection_help();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->objectName(), "OrlixConnectionHelp");
    EXPECT_EQ(help->windowTitle(), "ORLIX Deru - Connection help");
    // The gathering waits at the gate on its worker; the window meanwhile runs its events.
    ASSERT_TRUE(wait_until([] { return g_gate.waiting.load() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(help->checking());
    EXPECT_FALSE(help->refreshButton()->isEnabled());
    EXPECT_TRUE(help->statusLabel()->text().startsWith("Checking"));

    set_gate(true);
    ASSERT_TRUE(wait_until([help] { return !help->checking(); }));
    EXPECT_TRUE(help->refreshButton()->isEnabled());
    EXPECT_TRUE(help->statusLabel()->text().startsWith("Checked at "));
    const QString text = reportText();
    EXPECT_TRUE(
        text.contains("Nothing heard on wlan0 for 6 minutes: the router may drop broadcast "
                      "or isolate clients — ask the other person for their address and "
                      "use Add by IPv4"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        "Maya 1 is on another subnet (10.1.2.0/24): they are reached by unicast only"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("wlan0\n192.168.1.5\n192.168.1.0/24\nyes")) << text.toStdString();
    EXPECT_TRUE(text.contains("UDP port 45872: open by ORLIX Deru")) << text.toStdString();
    EXPECT_TRUE(text.contains("Maya 1\n10.1.2.7\nnever")) << text.toStdString();
    // The report is text to select and copy, not a form.
    EXPECT_TRUE(help->report()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(help->report()->isReadOnly());

    // Refresh gathers again; a second click while it runs starts nothing more.
    set_gate(false);
    help->refreshButton()->click();
    help->refresh();
    ASSERT_TRUE(wait_until([] { return g_gate.waiting.load() == 1; }));
    set_gate(true);
    ASSERT_TRUE(wait_until([help] { return !help->checking(); }));
    EXPECT_EQ(g_gate.gatherings.load(), 2);
    EXPECT_TRUE(reportText().contains("Maya 2 is on another subnet")) << reportText().toStdString();
}

// A window closed while its facts were still being gathered: the worker finishes and posts to no
// window (the sanitizers see a post to a destroyed one), and the next window takes only its own
// round.
TEST_F(ConnectionHelpTest, AWindowClosedMidCheckIsNotPostedTo) {
    set_gate(false);
    open_connection_help(main.get());
    ASSERT_TRUE(wait_until([] { return g_gate.waiting.load() == 1; }));
    connection_help()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(connection_help(), nullptr);
    set_gate(true);
    flush();
    EXPECT_EQ(g_gate.gatherings.load(), 1);

    // A second window whose gathering waits while the first one's result (of an earlier round)
    // would arrive: it keeps waiting for its own.
    set_gate(false);
    open_connection_help(main.get());
    ConnectionHelp* help = connection_help();
    ASSERT_TRUE(wait_until([] { return g_gate.waiting.load() == 1; }));
    QCoreApplication::postEvent(help, new ConnectionFactsEvent(0, DoctorFacts{}, {}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(help->checking());
    set_gate(true);
    ASSERT_TRUE(wait_until([help] { return !help->checking(); }));
    EXPECT_TRUE(reportText().contains("Maya 2")) << reportText().toStdString();
}

TEST_F(ConnectionHelpTest, TheSettingsWindowOpensIt) {
    open_settings_window(main.get());
    SettingsWindow* settings = settings_window();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->connectionHelpButton()->text(), "Connection help");
    EXPECT_TRUE(settings->rect().contains(settings->connectionHelpButton()->geometry()));
    settings->connectionHelpButton()->click();
    ConnectionHelp* help = connection_help();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    settings->connectionHelpButton()->click();
    EXPECT_EQ(connection_help(), help);
    EXPECT_EQ(windows<ConnectionHelp>("OrlixConnectionHelp").size(), 1u);
    ASSERT_TRUE(wait_until([help] { return !help->checking(); }));
    settings->close();
}
