// The call window on the offscreen platform against a call state set up here: its life with the
// call, buttons, ringing, rotation, painting, remote control input and full-screen (with a
// stand-in for the X11 keyboard grab; the real grab is call_window_x11_test.cpp).
#include "ui/call/call_window.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "core/workers.h"
#include "media/screen_control.h"
#include "media/stream.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"
#include "storage/settings.h"
#include "ui/call/full_screen.h"
#include "ui/call/share_bar.h"
#include "ui/call/tests/call_fixture.h"
#include "ui/theme.h"

namespace {

const char* const kPeer = "ab12000000000000000000000000000000000000000000000000000000000000";
const char* const kCallId = "11111111-2222-3333-4444-555555555555";
const char* const kNextCallId = "66666666-7777-8888-9999-000000000000";

// Everything the window sent or asked for, in order: "pointer 5 0.25 0.5", "key 65 1", ...
std::vector<std::string> g_sent;
int g_rings = 0;
int g_ring_stops = 0;
int g_hang_ups = 0;
int g_accepts = 0;
std::string g_accepted_id;            // the call id the window's Answer asked for
const char* g_accepted_kind = "";     // the kind the recorder reports as accepted
std::vector<std::string> g_controls;  // "stop" / "allow" from the sharing bar
int g_grabs = 0;
int g_releases = 0;
bool g_grab_works = true;
uint64_t g_now = 100000;

std::string fmt(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", static_cast<double>(v));
    return b;
}

void install_recorders() {
    CallWindowHooks& h = call_window_hooks();
    h.send_system_key = [](int32_t code) {
        g_sent.push_back("system " + std::to_string(code));
        return true;
    };
    h.send_pointer = [](uint8_t subtype, float x, float y) {
        g_sent.push_back("pointer " + std::to_string(subtype) + " " + fmt(x) + " " + fmt(y));
        return true;
    };
    h.send_wheel = [](float x, float y, int32_t delta, bool horizontal) {
        g_sent.push_back(std::string(horizontal ? "hwheel " : "wheel ") + fmt(x) + " " + fmt(y) +
                         " " + std::to_string(delta));
        return true;
    };
    h.send_key = [](uint32_t vk, bool down) {
        g_sent.push_back("key " + std::to_string(vk) + (down ? " 1" : " 0"));
        return true;
    };
    h.accept_call = [](const char* call_id, char* kind) {
        ++g_accepts;
        g_accepted_id = call_id ? call_id : "";
        copy_text(kind, 16, g_accepted_kind);
        return true;
    };
    h.hang_up = [] {
        ++g_hang_ups;
        return true;
    };
    h.set_control = [](bool allowed) {
        g_controls.push_back(allowed ? "allow" : "stop");
        return true;
    };
    h.ring = [] { ++g_rings; };
    h.stop_ring = [] { ++g_ring_stops; };
    h.now_ms = [] { return g_now; };
    keyboard_grab().grab = [](QWidget*) {
        ++g_grabs;
        return g_grab_works;
    };
    keyboard_grab().release = [](QWidget*) { ++g_releases; };
}

// A BGRA picture of w x h: the top-left quadrant red, the rest green.
std::vector<uint8_t> quadrant_picture(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
            const bool red = x < w / 2 && y < h / 2;
            px[0] = 0;
            px[1] = red ? 0 : 200;
            px[2] = red ? 200 : 0;
            px[3] = 255;
        }
    return p;
}

class CallWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        ASSERT_TRUE(dir_.isValid());
        {
            AppLock g(g_app.lock);
            std::strncpy(g_app.data_folder, dir_.path().toUtf8().constData(),
                         sizeof g_app.data_folder - 1);
        }
        settings_load();
        contact_keys_load();  // none in the new folder
        peer_upsert(kPeer, "Ana", "10.0.0.2", false);
        g_app.main_window = &sink_;
        install_recorders();
        g_grab_works = true;
        if (call_window_one_to_one()) toggle_mode_outside_a_window();
        g_sent.clear();
        g_controls.clear();
        g_rings = g_ring_stops = g_hang_ups = g_accepts = g_grabs = g_releases = 0;
        g_accepted_id.clear();
        g_accepted_kind = "";
    }
    void TearDown() override {
        end_call_here();
        g_app.main_window = nullptr;
        app_state_init();
    }

    // The window keeps the display mode between calls; tests start in fit.
    void toggle_mode_outside_a_window() {
        start_call("audio", true, false, false);
        window()->button(kButtonFitToggle)->click();
        end_call_here();
    }

    // Puts a call in place of the current one (whose last reference goes), without telling the
    // window; start_call then tells it, as the call-changed event does.
    void replace_call(const char* kind, bool outgoing, bool accepted, bool connected,
                      const char* id = kCallId) {
        CallState* c = call_make(id, kPeer, "10.0.0.2", "00", kind, outgoing, 1);
        ASSERT_NE(c, nullptr);
        CallState* old = nullptr;
        {
            AppLock g(g_app.lock);
            c->accepted = accepted;
            c->media_connected = connected;
            old = g_app.active_call;
            g_app.active_call = c;
        }
        call_release(old);
    }
    void start_call(const char* kind, bool outgoing, bool accepted, bool connected,
                    const char* id = kCallId) {
        replace_call(kind, outgoing, accepted, connected, id);
        update_call_window(nullptr);
    }
    void set_call(bool accepted, bool connected) {
        {
            AppLock g(g_app.lock);
            g_app.active_call->accepted = accepted;
            g_app.active_call->media_connected = connected;
        }
        update_call_window(nullptr);  // what the call-changed event does
    }
    CallWindow* window() { return static_cast<CallWindow*>(call_window()); }

    void publish(int w, int h, int slot = 0) {
        const std::vector<uint8_t> p = quadrant_picture(w, h);
        publish_frame(p.data(), w, h, slot);
    }
    QImage grab() {
        window()->repaint();
        return window()->grab().toImage();
    }

    void mouse(QEvent::Type type, Qt::MouseButton button, int x, int y) {
        const QPointF local(x, y);
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton
                                      : type == QEvent::MouseMove        ? held_
                                                                         : Qt::MouseButtons(button);
        if (type == QEvent::MouseButtonPress) held_ = button;
        if (type == QEvent::MouseButtonRelease) held_ = Qt::NoButton;
        QMouseEvent e(type, local, window()->mapToGlobal(local), button, held, Qt::NoModifier);
        QApplication::sendEvent(window(), &e);
    }
    void wheel(int x, int y, QPoint angle) {
        const QPointF local(x, y);
        QWheelEvent e(local, window()->mapToGlobal(local), QPoint(), angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(window(), &e);
    }
    // A key as the X11 platform delivers it: the keysym as native virtual key.
    void key(QEvent::Type type, int qt_key, uint32_t keysym, Qt::KeyboardModifiers mods = {},
             bool repeat = false) {
        QKeyEvent e(type, qt_key, mods, 0, keysym, 0, QString(), repeat);
        QApplication::sendEvent(window(), &e);
    }

    QTemporaryDir dir_;
    RecordingSink sink_;
    Qt::MouseButtons held_ = Qt::NoButton;
};

TEST_F(CallWindowTest, LivesExactlyWhileACallExistsAndClearsTheSlotsWhenMade) {
    publish(64, 48, 0);
    publish(32, 24, 1);
    update_call_window(nullptr);
    EXPECT_EQ(call_window(), nullptr);  // no call, no window

    start_call("video", true, false, false);
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->objectName(), "OrlixCall");
    EXPECT_EQ(window()->windowTitle(), "ORLIX Deru - Call");
    EXPECT_EQ(window()->size(), QSize(760, 610));
    EXPECT_TRUE(window()->isVisible());
    for (int slot = 0; slot < 2; ++slot) EXPECT_EQ(frame_latest(slot), nullptr) << slot;
    // The row: 110, 112, 113, 114, 111, 120 ... 124 from x = 90 in steps of 58, at y = 554.
    const int order[] = {110, 112, 113, 114, 111, 120, 121, 122, 123, 124};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(window()->button(order[i])->geometry(), QRect(90 + 58 * i, 554, 48, 42)) << i;

    QWidget* first = window();
    update_call_window(nullptr);
    EXPECT_EQ(window(), first);  // one window per call

    end_call_here();
    EXPECT_EQ(call_window(), nullptr);
    EXPECT_EQ(g_ring_stops, 1);
}

TEST_F(CallWindowTest, ButtonsFollowTheCallAndAreTouchedOnlyWhenTheRuleChanges) {
    auto shown = [this] {
        std::vector<int> ids;
        for (int id : {110, 112, 113, 114, 111, 120, 121, 122, 123, 124})
            if (window()->button(id)->isVisibleTo(window())) ids.push_back(id);
        return ids;
    };
    const std::vector<int> base = {112, 113, 114, 111};
    const std::vector<int> answer = {110, 112, 113, 114, 111};
    const std::vector<int> remote = {112, 113, 114, 111, 120, 121, 122, 123, 124};

    start_call("audio", false, false, false);
    EXPECT_EQ(shown(), answer);
    end_call_here();
    start_call("screen", false, false, false);
    EXPECT_EQ(shown(), base);  // answered by "Share screen"
    EXPECT_TRUE(window()->shareButton()->isVisibleTo(window()));
    // Hidden behind the window's back: stays so while answer/remote/full-screen do not change.
    window()->button(kButtonMuteSpeaker)->hide();
    window()->tick();
    EXPECT_FALSE(window()->button(kButtonMuteSpeaker)->isVisibleTo(window()));
    set_call(true, false);
    window()->tick();
    EXPECT_EQ(shown(), base);
    end_call_here();

    start_call("screen", true, false, false);
    EXPECT_EQ(shown(), remote);
    end_call_here();
    start_call("video", true, true, true);
    EXPECT_EQ(shown(), base);
}

// Every incoming call rang as "Incoming call" behind the same green answer button, so a screen
// call under a contact's name could be taken for a voice call: a ringing call now says what it
// asks for, and a screen call is answered only by "Share screen".
TEST_F(CallWindowTest, RingingSaysWhatTheCallAsksForAndAScreenCallIsAnsweredByShareScreen) {
    const struct {
        const char* kind;
        bool share;
    } cases[] = {{"audio", false}, {"video", false}, {"screen", true}};
    const QColor background(20, 30, 34);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        start_call(c.kind, false, false, false);
        QPushButton* share = window()->shareButton();
        ASSERT_NE(share, nullptr);
        EXPECT_EQ(share->text(), "Share screen");
        EXPECT_EQ(share->isVisibleTo(window()), c.share);
        EXPECT_EQ(window()->button(kButtonAnswer)->isVisibleTo(window()), !c.share);
        // The prompt is painted in the middle of the empty video area, and only while ringing.
        auto prompt_pixels = [this, &background] {
            const QImage shot = grab();
            int n = 0;
            for (int y = 200; y < 290; ++y)
                for (int x = 100; x < 660; ++x) n += QColor(shot.pixel(x, y)) != background;
            return n;
        };
        EXPECT_GT(prompt_pixels(), 50);
        if (c.share) {
            g_accepted_kind = "screen";
            share->click();
            EXPECT_EQ(g_accepts, 1);
            EXPECT_EQ(g_accepted_id, kCallId);
        }
        set_call(true, false);
        EXPECT_FALSE(share->isVisibleTo(window()));
        EXPECT_EQ(prompt_pixels(), 0);
        end_call_here();
    }
}

// Answering a screen call minimised both windows and nothing showed that the desktop was seen
// and driven. The sharing bar shows from the answer to the end, on top and back when minimised,
// and its buttons stop or allow control and end the call.
TEST_F(CallWindowTest, SharingBarShowsWhileSharingAndItsButtonsAct) {
    start_call("screen", true, true, true);  // the viewer: no bar
    EXPECT_EQ(share_bar(), nullptr);
    end_call_here();

    {
        AppLock g(g_app.lock);
        g_app.settings.minimize_screen_share = 1;
    }
    g_accepted_kind = "screen";
    start_call("screen", false, false, false);
    EXPECT_EQ(share_bar(), nullptr);  // ringing
    window()->shareButton()->click();
    EXPECT_TRUE(window()->isMinimized());
    set_call(true, false);
    ShareBar* bar = share_bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->objectName(), "OrlixShareBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(bar->isMinimized());
    EXPECT_EQ(bar->parentWidget(), nullptr);  // minimising other windows leaves it alone
    EXPECT_TRUE(bar->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(bar->label()->text(), "Sharing your screen with Ana");
    EXPECT_EQ(bar->controlButton()->text(), "Stop control");
    EXPECT_EQ(bar->endButton()->text(), "End");

    bar->showMinimized();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isMinimized());
    EXPECT_TRUE(bar->isVisible());
    bar->close();
    EXPECT_TRUE(bar->isVisible());

    bar->controlButton()->click();
    EXPECT_EQ(g_controls, (std::vector<std::string>{"stop"}));
    {
        AppLock g(g_app.lock);
        g_app.active_call->control_off = 1;
    }
    set_call(true, true);
    EXPECT_EQ(share_bar(), bar);
    EXPECT_EQ(bar->controlButton()->text(), "Allow control");
    bar->controlButton()->click();
    EXPECT_EQ(g_controls, (std::vector<std::string>{"stop", "allow"}));
    bar->endButton()->click();
    EXPECT_EQ(g_hang_ups, 1);
    end_call_here();
    EXPECT_EQ(share_bar(), nullptr);

    // An exit during a share takes the bar with the main window.
    auto* main_window = new QWidget;
    replace_call("screen", false, true, true);
    update_call_window(main_window);
    ASSERT_NE(share_bar(), nullptr);
    delete main_window;
    EXPECT_EQ(share_bar(), nullptr);
}

// A call from a key that took a known contact's name says so above the picture, as its row does.
TEST_F(CallWindowTest, CallFromANewKeyWithAKnownNameShowsTheNotice) {
    // Pixels of the notice's amber in the band at the top of the picture area.
    auto notice_pixels = [](const QImage& image) {
        int n = 0;
        for (int y = 38; y < 62; ++y)
            for (int x = 8; x < 400; ++x) {
                const QColor c = image.pixelColor(x, y);
                n += c.red() > 140 && c.green() > 60 && c.green() < 130 && c.blue() < 60;
            }
        return n;
    };
    start_call("audio", false, false, false);
    EXPECT_EQ(notice_pixels(grab()), 0);
    end_call_here();

    // Another key holds the name "Ana" now; the caller's key takes it again.
    const std::string other(64, 'e');
    peer_upsert(kPeer, "Bo", "10.0.0.2", false);
    peer_upsert(other.c_str(), "Ana", "10.0.0.5", false);
    peer_upsert(kPeer, "ana ", "10.0.0.2", false);
    ASSERT_EQ(contact_key_state(kPeer).notice, KeyNotice::kNewKey);
    start_call("audio", false, false, false);
    EXPECT_GT(notice_pixels(grab()), 20);
    ASSERT_TRUE(workers_wait_idle(20000));  // the records are written in the background
}

TEST_F(CallWindowTest, RingsWhileAnIncomingCallIsUnanswered) {
    start_call("audio", false, false, false);
    std::vector<uint64_t> rang;
    const uint64_t start = g_now;
    for (int i = 0; i < 60; ++i, g_now += 100) {
        const int before = g_rings;
        window()->tick();
        if (g_rings != before) rang.push_back(g_now - start);
    }
    EXPECT_EQ(rang, (std::vector<uint64_t>{0, 2600, 5200}));
    set_call(true, false);
    for (int i = 0; i < 60; ++i, g_now += 100) window()->tick();
    EXPECT_EQ(g_rings, 3);
    end_call_here();

    start_call("audio", true, false, false);  // an outgoing call never rings here
    for (int i = 0; i < 60; ++i, g_now += 100) window()->tick();
    EXPECT_EQ(g_rings, 3);
}

TEST_F(CallWindowTest, RotateTurnsTheVideoAndSavesEachPressButNotForScreenCalls) {
    start_call("video", true, true, true);
    auto saved = [this] {
        QFile f(dir_.filePath("settings.ini"));
        if (!f.open(QIODevice::ReadOnly)) return std::string();
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("rx_rotate=")) return line.mid(10).trimmed().toStdString();
        return std::string();
    };
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(g_app.settings.rx_rotate, 90);
    }
    window()->setPans(12, 0);
    for (const char* expected : {"180", "270", "0", "90"}) {
        window()->button(kButtonRotate)->click();
        ASSERT_TRUE(workers_wait_idle(20000));  // saved in the background
        EXPECT_EQ(saved(), expected);
        EXPECT_EQ(window()->pans().x(), 0);
    }
    end_call_here();

    start_call("screen", true, true, true);
    const int before = call_window_screen_rotation();
    window()->button(kButtonRotate)->click();
    EXPECT_EQ(call_window_screen_rotation(), (before + 90) % 360);
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(g_app.settings.rx_rotate, 90);
    }
    for (int i = 0; i < 3; ++i) window()->button(kButtonRotate)->click();
    EXPECT_EQ(call_window_screen_rotation(), before);
}

// Rotate added 90 to the saved turn as the settings file gave it: a turn that is no quarter
// (shown unturned) never became one, and the largest number overflowed.
TEST_F(CallWindowTest, RotateFromAnOddSavedTurnGoesToTheNextQuarterOfWhatIsShown) {
    start_call("video", true, true, true);
    const struct {
        int32_t stored;
        int32_t after;
    } cases[] = {{45, 90}, {-90, 0}, {INT32_MAX, 90}, {630, 0}};
    for (const auto& c : cases) {
        {
            AppLock g(g_app.lock);
            g_app.settings.rx_rotate = c.stored;
        }
        window()->button(kButtonRotate)->click();
        AppLock g(g_app.lock);
        EXPECT_EQ(g_app.settings.rx_rotate, c.after) << "from " << c.stored;
    }
    end_call_here();
}

TEST_F(CallWindowTest, ClosingTheWindowEndsTheCall) {
    start_call("audio", true, false, false);
    window()->close();
    EXPECT_EQ(g_hang_ups, 1);
    EXPECT_NE(call_window(), nullptr);  // it goes with the call, at the next refresh
    window()->button(kButtonEndCall)->click();
    EXPECT_EQ(g_hang_ups, 2);
}

TEST_F(CallWindowTest, AnswerMutesAndRemoteKeys) {
    start_call("audio", false, false, false);
    window()->button(kButtonAnswer)->click();
    EXPECT_EQ(g_accepts, 1);
    EXPECT_EQ(g_accepted_id, kCallId);
    window()->button(kButtonMuteMicrophone)->click();
    window()->button(kButtonMuteSpeaker)->click();
    window()->button(kButtonMuteSpeaker)->click();
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(g_app.active_call->mic_muted.load(), 1u);
        EXPECT_EQ(g_app.active_call->speaker_muted.load(), 0u);
    }
    end_call_here();
    start_call("screen", true, true, true);
    for (int id : {kButtonRemoteBack, kButtonRemoteHome, kButtonRemoteRecents})
        window()->button(id)->click();
    EXPECT_EQ(g_sent, (std::vector<std::string>{"system 1", "system 2", "system 3"}));
}

// A 640 x 480 picture of a video call with rx_rotate 90 shows 480 wide and 640 high, turned
// clockwise: the source's top-left quadrant ends up at the top right.
TEST_F(CallWindowTest, PaintsTheRemotePictureTurnedAndThePreviewUnturned) {
    start_call("video", true, true, true);
    publish(640, 480, 0);
    publish(160, 120, 1);
    const Box placed = window()->remote_placement();
    EXPECT_EQ(placed, (Box{190, 38, 569, 544}));
    const QImage shot = grab();
    auto colour = [&](int x, int y) { return QColor(shot.pixel(x, y)); };
    const QColor red(200, 0, 0), green(0, 200, 0), background(20, 30, 34);
    EXPECT_EQ(colour(placed.right - 20, placed.top + 20), red);
    EXPECT_EQ(colour(placed.left + 20, placed.top + 20), green);
    EXPECT_EQ(colour(placed.right - 20, placed.bottom - 20), green);
    EXPECT_EQ(colour(100, 300), background);  // letterbox
    // The preview: unturned, fit into (586, 46)-(746, 166), above the remote picture.
    EXPECT_EQ(colour(590, 50), red);
    EXPECT_EQ(colour(740, 50), green);
    EXPECT_EQ(colour(590, 160), green);
}

// Repainting at 10 per second must not turn and scale the picture again each time.
TEST_F(CallWindowTest, TurnsAndScalesOnlyWhenThePictureOrRotationChanges) {
    start_call("video", true, true, true);
    publish(640, 480, 0);
    grab();
    const int built = window()->picture_builds();
    EXPECT_GE(built, 1);
    grab();
    grab();
    EXPECT_EQ(window()->picture_builds(), built);
    publish(640, 480, 0);  // a new picture of the same size
    grab();
    EXPECT_EQ(window()->picture_builds(), built + 1);
    window()->button(kButtonRotate)->click();
    grab();
    EXPECT_EQ(window()->picture_builds(), built + 2);
    window()->resize(900, 700);
    grab();
    EXPECT_EQ(window()->picture_builds(), built + 3);
}

TEST_F(CallWindowTest, OneToOneCentresSmallPicturesAndClampsPans) {
    start_call("screen", true, true, true);
    window()->button(kButtonFitToggle)->click();
    ASSERT_TRUE(call_window_one_to_one());
    publish(320, 240, 0);
    EXPECT_EQ(window()->remote_placement(), (Box{220, 171, 540, 411}));
    publish(1920, 1080, 0);
    window()->setPans(99999, window()->pans().y());
    const Box b = window()->remote_placement();
    EXPECT_EQ(b.left, 8 - (1920 - 744));
    EXPECT_EQ(b.top, 38);
    // The pans belong to the picture: another one of the same size keeps them, a new size (and
    // only that) resets them.
    window()->setPans(200, 100);
    publish(1920, 1080, 0);
    window()->remote_placement();
    EXPECT_EQ(window()->pans(), QPoint(200, 100));
    publish(320, 240, 1);  // the preview never moves them
    window()->remote_placement();
    EXPECT_EQ(window()->pans(), QPoint(200, 100));
    publish(1920, 1000, 0);
    window()->remote_placement();
    EXPECT_EQ(window()->pans(), QPoint(0, 0));
    window()->button(kButtonFitToggle)->click();
    EXPECT_FALSE(call_window_one_to_one());
}

struct ControlCase {
    const char* what;
    const char* kind;
    bool outgoing, connected;
    bool sends;
};

// Mouse, wheel and keys over the picture become control messages only on the viewer side of a
// connected screen call, in the order of the input.
TEST_F(CallWindowTest, ControlInputReachesTheSendersOnlyOnTheConnectedViewer) {
    const ControlCase cases[] = {
        {"viewer of a connected screen call", "screen", true, true, true},
        {"sharer", "screen", false, true, false},
        {"viewer before media", "screen", true, false, false},
        {"video call", "video", true, true, false},
    };
    {
        AppLock g(g_app.lock);
        g_app.settings.rx_rotate = 0;  // the video call shows its picture unturned, like the rest
    }
    // Fit: a 744 x 506 picture fills the video area of the 760 x 610 window exactly.
    for (const ControlCase& c : cases) {
        start_call(c.kind, c.outgoing, true, c.connected);
        publish(744, 506, 0);
        ASSERT_EQ(window()->remote_placement(), (Box{8, 38, 752, 544})) << c.what;
        g_sent.clear();
        const int x = 8 + 186, y = 38 + 253;  // (0.25, 0.5)
        mouse(QEvent::MouseButtonPress, Qt::LeftButton, x, y);
        mouse(QEvent::MouseMove, Qt::NoButton, x + 372, y);
        mouse(QEvent::MouseButtonRelease, Qt::LeftButton, x + 372, y);
        mouse(QEvent::MouseButtonPress, Qt::RightButton, x, y);
        mouse(QEvent::MouseMove, Qt::NoButton, x, y + 1);
        mouse(QEvent::MouseButtonRelease, Qt::RightButton, x, y);
        mouse(QEvent::MouseMove, Qt::NoButton, x, y);  // nothing held: no move
        wheel(x, y, QPoint(0, -120));
        wheel(x, y, QPoint(240, 0));
        key(QEvent::KeyPress, Qt::Key_A, 'a');
        key(QEvent::KeyRelease, Qt::Key_A, 'a');
        key(QEvent::KeyPress, Qt::Key_Exclam, '!', Qt::ShiftModifier);  // no code: dropped
        key(QEvent::KeyPress, Qt::Key_Tab, 0xff09);
        key(QEvent::KeyRelease, Qt::Key_Tab, 0xff09, {}, true);  // auto-repeat release
        key(QEvent::KeyRelease, Qt::Key_Tab, 0xff09);
        // Alt and what is pressed with it stay local outside full-screen.
        key(QEvent::KeyPress, Qt::Key_Alt, 0xffe9, Qt::AltModifier);
        key(QEvent::KeyPress, Qt::Key_Tab, 0xff09, Qt::AltModifier);
        key(QEvent::KeyRelease, Qt::Key_Tab, 0xff09, Qt::AltModifier);
        // In the letterbox nothing is sent, but the press still counts for its release.
        mouse(QEvent::MouseButtonPress, Qt::LeftButton, 2, y);
        mouse(QEvent::MouseButtonRelease, Qt::LeftButton, 2, y);
        const std::vector<std::string> expected = {
            "pointer 5 0.2500 0.5000",
            "pointer 6 0.7500 0.5000",
            "pointer 7 0.7500 0.5000",
            "pointer 8 0.2500 0.5000",
            "pointer 6 0.2500 0.5020",
            "pointer 9 0.2500 0.5000",
            "wheel 0.2500 0.5000 -120",
            "hwheel 0.2500 0.5000 -240",
            "key 65 1",
            "key 65 0",
            "key 9 1",
            "key 9 0",
        };
        EXPECT_EQ(g_sent, c.sends ? expected : std::vector<std::string>{}) << c.what;
        end_call_here();
    }
}

// Keys the viewer pressed stayed down on the sharer when their releases went elsewhere: the
// window lost the focus, was closed, or left full-screen with them held.
TEST_F(CallWindowTest, KeysHeldWhenTheWindowLosesTheKeyboardAreReleasedRemotely) {
    const char* const ways[] = {"focus out", "deactivated", "closed", "full-screen left"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        start_call("screen", true, true, true);
        publish(744, 506, 0);
        const bool full = std::strcmp(way, "full-screen left") == 0;
        if (full) {
            window()->button(kButtonFullScreen)->click();
            ASSERT_TRUE(is_full_screen(window()));
        }
        g_sent.clear();
        key(QEvent::KeyPress, Qt::Key_Control, 0xffe3, Qt::ControlModifier);
        key(QEvent::KeyPress, Qt::Key_Shift, 0xffe1, Qt::ControlModifier | Qt::ShiftModifier);
        key(QEvent::KeyPress, Qt::Key_A, 'a', Qt::ControlModifier | Qt::ShiftModifier);
        key(QEvent::KeyRelease, Qt::Key_A, 'a', Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_EQ(g_sent.size(), 4u);
        if (std::strcmp(way, "focus out") == 0) {
            QFocusEvent e(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
            QApplication::sendEvent(window(), &e);
        } else if (std::strcmp(way, "deactivated") == 0) {
            QEvent e(QEvent::WindowDeactivate);
            QApplication::sendEvent(window(), &e);
        } else if (std::strcmp(way, "closed") == 0) {
            window()->close();
        } else {
            const int w = window()->width();
            mouse(QEvent::MouseMove, Qt::NoButton, w - 1, 0);
            mouse(QEvent::MouseButtonPress, Qt::LeftButton, w - 100, 30);
            ASSERT_FALSE(is_full_screen(window()));
        }
        EXPECT_EQ(std::vector<std::string>(g_sent.begin() + 4, g_sent.end()),
                  (std::vector<std::string>{"key 160 0", "key 162 0"}));
        // Released once: a second loss sends nothing, nor does the window's end.
        QFocusEvent again(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(window(), &again);
        end_call_here();
        EXPECT_EQ(g_sent.size(), 6u);
    }
}

// Full-screen with a keyboard grab that works, then one that is refused.
TEST_F(CallWindowTest, FullScreenHidesTheButtonsForwardsEveryKeyAndOnlyTheOverlayLeaves) {
    start_call("screen", true, true, true);
    publish(744, 506, 0);
    window()->move(40, 30);
    const QRect before = window()->geometry();
    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    EXPECT_EQ(g_grabs, 1);
    EXPECT_EQ(window()->geometry(), window()->screen()->geometry());
    EXPECT_TRUE(window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    for (int id : {112, 113, 114, 111, 120, 124})
        EXPECT_FALSE(window()->button(id)->isVisibleTo(window())) << id;

    // Alt+Tab and Escape go to the remote side; Escape does not leave.
    key(QEvent::KeyPress, Qt::Key_Alt, 0xffe9, Qt::AltModifier);
    key(QEvent::KeyPress, Qt::Key_Tab, 0xff09, Qt::AltModifier);
    key(QEvent::KeyRelease, Qt::Key_Tab, 0xff09, Qt::AltModifier);
    key(QEvent::KeyRelease, Qt::Key_Alt, 0xffe9, Qt::AltModifier);
    key(QEvent::KeyPress, Qt::Key_Escape, 0xff1b);
    key(QEvent::KeyRelease, Qt::Key_Escape, 0xff1b);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"key 164 1", "key 9 1", "key 9 0", "key 164 0",
                                                "key 27 1", "key 27 0"}));
    EXPECT_TRUE(is_full_screen(window()));

    // A key that Qt hands to another window of the client (it took the focus on another
    // monitor) is the grab's too.
    QLineEdit other;
    g_sent.clear();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, 'a', 0, QStringLiteral("a"));
    QApplication::sendEvent(&other, &press);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"key 65 1"}));
    EXPECT_TRUE(other.text().isEmpty());

    // The overlay: shown from the corner, kept near the button, then clicked.
    const int w = window()->width();
    mouse(QEvent::MouseMove, Qt::NoButton, w - 5, 5);
    EXPECT_TRUE(overlay_visible(window()));
    mouse(QEvent::MouseMove, Qt::NoButton, w - 100, 60);
    EXPECT_TRUE(overlay_visible(window()));
    mouse(QEvent::MouseMove, Qt::NoButton, w - 100, 200);
    EXPECT_FALSE(overlay_visible(window()));
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, w - 100, 30);  // hidden: a remote click
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton, w - 100, 30);
    EXPECT_TRUE(is_full_screen(window()));
    mouse(QEvent::MouseMove, Qt::NoButton, w - 1, 0);
    g_sent.clear();
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, w - 100, 30);
    // The exit click is not forwarded; A, pressed and never released in full-screen, is let go.
    EXPECT_EQ(g_sent, (std::vector<std::string>{"key 65 0"}));
    EXPECT_FALSE(is_full_screen(window()));
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(window()->geometry(), before);
    EXPECT_FALSE(window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    for (int id : {112, 113, 114, 111, 120, 124})
        EXPECT_TRUE(window()->button(id)->isVisibleTo(window())) << id;
    EXPECT_TRUE(sink_.status_texts().empty());
    g_sent.clear();
    QApplication::sendEvent(&other, &press);
    EXPECT_TRUE(g_sent.empty());  // back to the local window
    EXPECT_EQ(other.text(), "a");

    // A refused grab leaves the window as it was and tells the user.
    g_grab_works = false;
    window()->button(kButtonFullScreen)->click();
    EXPECT_FALSE(is_full_screen(window()));
    EXPECT_EQ(window()->geometry(), before);
    EXPECT_FALSE(window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(sink_.status_texts(),
              (std::vector<std::string>{"Full-screen keyboard capture unavailable"}));

    // Ending the call while full-screen releases the grab.
    g_grab_works = true;
    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    const int releases = g_releases;
    end_call_here();
    EXPECT_EQ(g_releases, releases + 1);
    EXPECT_FALSE(is_full_screen(nullptr));
}

// The window of one call was reused for the next when that began before the window heard of the
// first one's end: the new call came up full-screen with the keyboard grabbed and the buttons
// hidden, with the old picture and pans, and Answer accepted whatever call was current.
TEST_F(CallWindowTest, ANewCallGetsANewWindowStateEvenWithoutAnUpdateBetween) {
    start_call("screen", true, true, true);
    window()->button(kButtonFitToggle)->click();  // 1:1 is the user's choice: it stays
    publish(1920, 1080, 0);
    window()->setPans(300, 200);
    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    const QWidget* first = window();

    replace_call("screen", false, false, false, kNextCallId);  // ringing, not yet shown
    // The window still shows the first call, and its Answer does not accept the second.
    window()->button(kButtonAnswer)->click();
    EXPECT_EQ(g_accepted_id, kCallId);

    update_call_window(nullptr);
    ASSERT_NE(window(), nullptr);
    EXPECT_NE(window(), first);
    EXPECT_STREQ(window()->callId(), kNextCallId);
    EXPECT_FALSE(is_full_screen(window()));
    EXPECT_EQ(g_releases, 1);  // the grab went with the first call's window
    EXPECT_EQ(frame_latest(0), nullptr);
    EXPECT_TRUE(window()->remote_placement().empty());
    EXPECT_EQ(window()->pans(), QPoint(0, 0));
    for (int id : {112, 113, 114, 111})
        EXPECT_TRUE(window()->button(id)->isVisibleTo(window())) << id;
    EXPECT_TRUE(window()->shareButton()->isVisibleTo(window()));
    EXPECT_TRUE(call_window_one_to_one());

    // Answer reads and accepts in one step: the call it names, and minimising follows the kind
    // the accept reports, not one read before.
    g_accepted_kind = "screen";
    {
        AppLock g(g_app.lock);
        g_app.settings.minimize_screen_share = 1;
    }
    window()->button(kButtonAnswer)->click();
    EXPECT_EQ(g_accepted_id, kNextCallId);
    EXPECT_TRUE(window()->isMinimized());
    window()->button(kButtonFitToggle)->click();
}

// Pictures and the window reached the pixels under the application lock: a thread that held it
// (a slow disk sync) froze both the window and the decoder. Another thread holds it here for the
// whole test, released only when the test is done or has waited far too long.
TEST_F(CallWindowTest, PicturesAndPaintingNeverWaitOnTheApplicationLock) {
    start_call("video", true, true, true);
    std::atomic<bool> done{false};
    std::atomic<bool> gave_up{false};
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        AppLock g(g_app.lock);
        holding = true;
        for (int i = 0; i < 1000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gave_up = !done;
    });
    while (!holding) std::this_thread::yield();
    const size_t pictures_before = static_cast<size_t>(sink_.count(Change::kPicture));
    publish(640, 480, 0);
    publish(160, 120, 1);
    EXPECT_EQ(static_cast<size_t>(sink_.count(Change::kPicture)), pictures_before + 2);
    // The window's own painting (the buttons paint themselves through the theme).
    QImage shot(window()->size(), QImage::Format_RGB32);
    window()->render(&shot, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    window()->tick();
    const Box placed = window()->remote_placement();
    done = true;
    holder.join();
    EXPECT_FALSE(gave_up);
    EXPECT_FALSE(placed.empty());
    EXPECT_EQ(QColor(shot.pixel(placed.right - 20, placed.top + 20)), QColor(200, 0, 0));
}

}  // namespace
