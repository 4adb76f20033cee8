// The screen session over a real TLS channel pair on loopback: this process (identity A) runs the
// session as viewer or sharer, identity B plays the other side. The X display is replaced by a
// recording input and a painted capture, the codec library by fake_codec.cpp.
#include "media/screen.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "media/codec.h"
#include "media/screen_control.h"
#include "media/session.h"
#include "media/stream.h"
#include "media/tests/fake_codec.h"
#include "media/tests/fake_screen.h"
#include "media/tests/session_util.h"
#include "platform/panic_key.h"
#include "platform/tests/xvfb.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

std::string bef(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return be32(bits);
}

std::string config_packet(uint32_t width, uint32_t height, const std::string& sets) {
    return std::string("\x01\x01", 2) + be32(width) + be32(height) + sets;
}

std::string frame_packet(const std::string& unit) {
    return std::string("\x02\x01", 2) + std::string(8, '\x07') + unit;
}

std::string control(uint8_t subtype, const std::string& fields) {
    return std::string(1, '\x03') + std::string(1, static_cast<char>(subtype)) + fields;
}

const std::string kKeepAlive(1, '\0');

// Hands the session proxies of the fixture's fakes, which outlive every session.
class FakeDevices : public ScreenDevices {
  public:
    ScreenCapture* open_capture(ScreenInput*, std::string* reason) override {
        if (!capture) {
            *reason = "no display for the test";
            return nullptr;
        }
        struct Proxy : ScreenCapture {
            explicit Proxy(FakeCapture* t) : target(t) {}
            void size(int32_t* w, int32_t* h) override { target->size(w, h); }
            bool grab(ScreenImage* image) override { return target->grab(image); }
            bool closed(std::string* reason) override { return target->closed(reason); }
            FakeCapture* target;
        };
        return new Proxy(capture);
    }
    ScreenInput* open_input(bool, std::string* reason) override {
        if (while_opening_input) while_opening_input();
        if (!input) {
            *reason = "no display for the test";
            return nullptr;
        }
        struct Proxy : ScreenInput {
            explicit Proxy(RecordingInput* t) : target(t) {}
            void move(int32_t x, int32_t y) override { target->move(x, y); }
            void set_cursor(int32_t x, int32_t y) override { target->set_cursor(x, y); }
            void size(int32_t* w, int32_t* h) override { target->size(w, h); }
            void button(PointerButton b, bool down) override { target->button(b, down); }
            void wheel(int32_t amount, bool h) override { target->wheel(amount, h); }
            void key(uint32_t vk, bool down, bool ext) override { target->key(vk, down, ext); }
            RecordingInput* target;
        };
        return new Proxy(input);
    }
    // The panic key: the test presses it through press_panic_key.
    PanicKey* open_panic_key(std::function<void()> pressed, std::string* reason) override {
        if (!panic_key_works) {
            *reason = "no display for the test";
            return nullptr;
        }
        struct Key : PanicKey {
            explicit Key(FakeDevices* d) : devices(d) {}
            ~Key() override {
                std::lock_guard<std::mutex> g(devices->mutex);
                devices->pressed = nullptr;
            }
            FakeDevices* devices;
        };
        std::lock_guard<std::mutex> g(mutex);
        this->pressed = std::move(pressed);
        return new Key(this);
    }
    // False when no session watches the key.
    bool press_panic_key() {
        std::function<void()> p;
        {
            std::lock_guard<std::mutex> g(mutex);
            p = pressed;
        }
        if (!p) return false;
        p();
        return true;
    }
    FakeCapture* capture = nullptr;
    RecordingInput* input = nullptr;
    // Runs on the session's thread before the input opens: the desktop's dialog asking the user.
    std::function<void()> while_opening_input;
    bool panic_key_works = true;
    std::mutex mutex;
    std::function<void()> pressed;  // the running session's, or empty
};

class ScreenSessionTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_fake_decoder_opens = true;
        g_fake_decode_calls = 0;
        g_fake_encoder_opens = false;
        g_fake_probe = false;  // no capture thread unless a test wants one
        devices_.input = &input_;
        screen_set_devices(&devices_);
        g_app.main_window = &sink_;
        {
            AppLock g(g_app.lock);
            g_app.settings.screen_fps = 4;
            g_app.settings.screen_bitrate = 4000000;
            g_app.settings.screen_quality = 1;
            g_app.settings.screen_iframe = 4;
            g_app.settings.screen_threads = 1;
            g_app.settings.screen_frame_skip = 1;
        }
        frames_clear();
        media_set_timeouts(8000, 0, 0);
    }
    void TearDown() override {
        if (peer_) channel_close(peer_);
        if (session_.joinable()) session_.join();
        if (call_ && call_->media) channel_close(call_->media);
        {
            AppLock g(g_app.lock);
            g_app.active_call = nullptr;
        }
        RecordingInput release;
        control_release_held(&release);
        control_set_allowed(true, nullptr);
        screen_set_devices(nullptr);
        g_app.main_window = nullptr;
        media_set_timeouts(0, 0, 0);
        g_fake_encoder_opens = false;
        g_fake_probe = true;
        EXPECT_EQ(g_fake_open_codecs.load(), 0);
        TransportTest::TearDown();
    }

    void start(bool viewer) {
        SecureChannel* ours = nullptr;
        dial_b(identity_b().id.c_str(), &ours, &peer_);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(peer_, nullptr);
        call_ = std::make_unique<CallState>();
        copy_text(call_->kind, sizeof call_->kind, "screen");
        call_->outgoing = viewer ? 1 : 0;
        call_->accepted = 1;
        call_->media_connected = 1;
        call_->media = ours;
        call_->control_off.store(control_off_at_start_ ? 1 : 0);
        {
            AppLock g(g_app.lock);
            g_app.active_call = call_.get();
        }
        done_ = false;
        const int started = log_lines_with("MEDIA_START");
        session_ = std::thread([this] {
            screen_session_run(call_.get());
            done_ = true;
        });
        ASSERT_TRUE(
            wait_for([this, started] { return log_lines_with("MEDIA_START") > started; }, 3000));
    }

    bool peer_send(const std::string& packet) {
        return channel_send_frame(peer_, packet.data(), packet.size());
    }

    // The next message from the session that is not a keep-alive (empty on failure).
    std::string peer_receive() {
        for (;;) {
            uint32_t n = 0;
            char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
            if (!m) return "";
            std::string s(m, n);
            free(m);
            if (s != kKeepAlive) return s;
        }
    }

    // Keep-alives are answered in order, so one that arrived proves everything before it did.
    bool handled_up_to_a_keepalive() {
        const uint64_t before = g_media_counters.received[0].load();
        return peer_send(kKeepAlive) &&
               wait_for([before] { return g_media_counters.received[0].load() > before; }, 3000);
    }

    void peer_hangs_up() {
        channel_close(peer_);
        peer_ = nullptr;
        ASSERT_TRUE(wait_for([this] { return done_.load(); }, 5000));
        session_.join();
        EXPECT_EQ(call_->ended.load(), 1u);
        AppLock g(g_app.lock);
        EXPECT_EQ(call_->media, nullptr);
    }

    int32_t slot0_width() {
        const FramePtr p = frame_latest(0);
        return p ? p->width : 0;
    }

    RecordingSink sink_;
    RecordingInput input_;
    FakeDevices devices_;
    SecureChannel* peer_ = nullptr;
    std::unique_ptr<CallState> call_;
    std::thread session_;
    std::atomic<bool> done_{false};
    bool control_off_at_start_ = false;
};

struct PacketCase {
    const char* name;
    bool viewer;
    bool decoder_opens;
    std::string packet;
    int decodes;
    int32_t slot0_width;
    std::vector<std::string> events;  // on the sharer's input
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kTap = control(1, bef(0.5f) + bef(0.5f));
// The session pauses for real between the events; the recording sees only the events.
const std::vector<std::string> kTapEvents = {"move 32767 32767", "left down", "left up"};

const PacketCase kPacketCases[] = {
    {"ViewerDecodesAPictureIntoSlot0", true, true, frame_packet(fake_picture(6, 2, 9)), 1, 6, {}},
    {"ViewerFrameOf10BytesIsIgnored", true, true, frame_packet(""), 0, 0, {}},
    {"ViewerFrameThatDoesNotDecode", true, true, frame_packet("x"), 1, 0, {}},
    {"ViewerFeedsTheConfigAndDropsItsPicture",
     true,
     true,
     config_packet(64, 48, fake_picture(4, 4, 1)),
     1,
     0,
     {}},
    {"ViewerDoesNotCheckTheConfigSize", true, true, config_packet(5000, 0, "SPS"), 1, 0, {}},
    {"ViewerConfigOf9BytesIsIgnored", true, true, config_packet(64, 48, "").substr(0, 9), 0, 0, {}},
    {"ViewerWithoutDecoderIgnoresPictures",
     true,
     false,
     frame_packet(fake_picture(6, 2, 9)),
     0,
     0,
     {}},
    {"ViewerIgnoresControls", true, true, kTap, 0, 0, {}},
    {"SharerReplaysAControl", false, true, kTap, 0, 0, kTapEvents},
    {"SharerIgnoresPictures", false, true, frame_packet(fake_picture(6, 2, 9)), 0, 0, {}},
    {"SharerIgnoresConfigs", false, true, config_packet(64, 48, fake_picture(4, 4, 1)), 0, 0, {}},
    {"SharerIgnoresAControlOf1Byte", false, true, std::string(1, '\x03'), 0, 0, {}},
    {"SharerIgnoresAShortControl", false, true, kTap.substr(0, 9), 0, 0, {}},
    {"Type4DoesNotEndTheStream", false, true, std::string("\x04\x01", 2), 0, 0, {}},
    {"Type255DoesNotEndTheStream", true, true, std::string(1, '\xff'), 0, 0, {}},
};

class ScreenPacketTest : public ScreenSessionTest,
                         public ::testing::WithParamInterface<PacketCase> {};

TEST_P(ScreenPacketTest, IsHandledAndTheStreamGoesOn) {
    const PacketCase& c = GetParam();
    g_fake_decoder_opens = c.decoder_opens;
    start(c.viewer);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(c.packet));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_FALSE(done_.load());
    EXPECT_EQ(g_fake_decode_calls.load(), c.decodes);
    EXPECT_EQ(slot0_width(), c.slot0_width);
    EXPECT_EQ(input_.events(), c.events);
    peer_hangs_up();
    EXPECT_EQ(log_lines_with("MEDIA_STOP closed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Packets, ScreenPacketTest, ::testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenSessionTest, SharerReplaysControlsInArrivalOrder) {
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(log_lines_with("MEDIA_START kind=screen outgoing=0"), 1);
    ASSERT_TRUE(peer_send(control(13, be32(16) + be32(1))));
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(0))));
    ASSERT_TRUE(peer_send(control(10, bef(0.0f) + bef(1.0f) + be32(0xFFFFFF88))));
    ASSERT_TRUE(peer_send(control(3, be32(2))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_EQ(input_.events(),
              (std::vector<std::string>{"key 16 down", "key 65 down", "key 65 up", "move 0 65535",
                                        "wheel -120", "key 91 down ext", "key 91 up ext"}));
    peer_hangs_up();
}

// Opening input on a Wayland desktop waits for the user at the portal's dialog, for longer than
// the viewer's receive time-out: keep-alives must flow meanwhile, or the viewer ends the call.
TEST_F(ScreenSessionTest, KeepAlivesFlowWhileTheInputOpens) {
    media_set_timeouts(8000, 100, 0);
    bool keepalive_while_opening = false;
    devices_.while_opening_input = [this, &keepalive_while_opening] {
        const timeval limit{2, 0};
        setsockopt(peer_->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint32_t n = 0;
        char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
        keepalive_while_opening = m && std::string(m, n) == kKeepAlive;
        free(m);
    };
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(keepalive_while_opening);
    peer_hangs_up();
}

// A viewer that goes away with a button held leaves it pressed on the sharer's desktop unless the
// session's end releases it.
TEST_F(ScreenSessionTest, SessionEndReleasesAHeldButton) {
    const struct {
        uint8_t down_subtype;
        const char* exec_line;
        const char* release;
        const char* safety_line;
    } cases[] = {
        {5, "CTRL_EXEC mouse down", "left up", "CTRL_EXEC safety-leftup on session close"},
        {8, "CTRL_EXEC right mouse down", "right up", "CTRL_EXEC safety-rightup on session close"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        input_.clear();
        start(false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(peer_send(control(c.down_subtype, bef(0.25f) + bef(0.25f))));
        ASSERT_TRUE(handled_up_to_a_keepalive());
        EXPECT_EQ(log_lines_with(c.exec_line), 1);
        peer_hangs_up();
        EXPECT_EQ(input_.events().back(), c.release);
        EXPECT_EQ(log_lines_with(c.safety_line), 1);
        EXPECT_FALSE(control_left_held());
        EXPECT_FALSE(control_right_held());
    }
    // A button the viewer released is not released again.
    input_.clear();
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(control(5, bef(0.25f) + bef(0.25f))));
    ASSERT_TRUE(peer_send(control(7, bef(0.25f) + bef(0.25f))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    peer_hangs_up();
    EXPECT_EQ(input_.events(), (std::vector<std::string>{"move 16383 16383", "left down",
                                                         "move 16383 16383", "left up"}));
    EXPECT_EQ(log_lines_with("safety-leftup"), 1);
}

// Keys were never tracked: left Ctrl (162) held by the viewer stayed down on the sharer's desktop
// after the share, whether the link dropped or the call was hung up, and the user's typing turned
// into shortcuts.
TEST_F(ScreenSessionTest, SessionEndReleasesHeldKeys) {
    for (const bool hang_up : {false, true}) {
        SCOPED_TRACE(hang_up ? "hang-up" : "dropped link");
        input_.clear();
        start(false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(peer_send(control(13, be32(162) + be32(1))));
        ASSERT_TRUE(peer_send(control(13, be32(160) + be32(1))));
        ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
        ASSERT_TRUE(peer_send(control(13, be32(65) + be32(0))));
        ASSERT_TRUE(handled_up_to_a_keepalive());
        if (hang_up) {
            call_->ended.exchange(1);
            shutdown(call_->media->socket, SHUT_RDWR);
            ASSERT_TRUE(wait_for([this] { return done_.load(); }, 5000));
            session_.join();
            channel_close(peer_);
            peer_ = nullptr;
        } else {
            peer_hangs_up();
        }
        const std::vector<std::string> events = input_.events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                  (std::vector<std::string>{"key 160 up", "key 162 up"}));
        EXPECT_TRUE(control_held_keys().empty());
        EXPECT_GE(log_lines_with("CTRL_EXEC safety-keyup count=2 on session close"), 1);
    }
}

// The local user takes control back (the panic key here, the sharing bar alike): what the viewer
// holds is released at once, also in the middle of a long drag, later control messages do
// nothing, the stream goes on, and allowing control again lets the viewer act.
TEST_F(ScreenSessionTest, PanicKeyStopsControlAtOnceAndTheStreamGoesOn) {
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(control(13, be32(162) + be32(1))));
    ASSERT_TRUE(
        peer_send(control(2, bef(0.0f) + bef(0.0f) + bef(1.0f) + bef(1.0f) + be32(600000))));
    ASSERT_TRUE(wait_for([this] { return input_.events().size() >= 4; }, 3000));
    const int changes = sink_.count(Change::kCall);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(devices_.press_panic_key());
    // Released by the time the key's handler returns, whatever the replay is doing (here it
    // waits 12 s after the drag's first step).
    std::vector<std::string> events = input_.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "key 162 down");
    EXPECT_EQ(events[2], "left down");
    EXPECT_EQ(events[3], "move 1310 1310");
    EXPECT_EQ(events[4], "left up");
    EXPECT_EQ(events[5], "key 162 up");
    EXPECT_EQ(call_->control_off.load(), 1u);
    EXPECT_EQ(sink_.count(Change::kCall), changes + 1);
    ASSERT_TRUE(peer_send(kTap));
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());  // the drag ended early too
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(input_.events().size(), 6u);
    EXPECT_FALSE(done_.load());

    ASSERT_TRUE(screen_set_control(true));
    EXPECT_EQ(call_->control_off.load(), 0u);
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_EQ(input_.events().back(), "key 65 down");
    peer_hangs_up();
    EXPECT_EQ(input_.events().back(), "key 65 up");
    EXPECT_FALSE(devices_.press_panic_key());  // the key is let go with the session
}

// The same on a real X server (a private Xvfb): the viewer's left Ctrl is down on the display
// until the user presses Ctrl+Alt+End on the keyboard (typed here through XTEST); then it is up,
// and the viewer's next key does not reach the display.
TEST_F(ScreenSessionTest, OnARealDisplayThePanicKeyReleasesTheViewersKeys) {
    Xvfb xvfb(320, 240);
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    ScopedDisplay display(xvfb.display());
    screen_set_devices(nullptr);  // the X display's input and panic key
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    auto down = [c](uint32_t keysym) {
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&free)> map(
            xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), &free);
        const uint8_t code = xvfb_keycode(c, keysym);
        return map && code && ((map->keys[code / 8] >> (code % 8)) & 1);
    };
    auto type = [c](uint32_t keysym, bool press) {
        xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, xvfb_keycode(c, keysym),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
    };
    constexpr uint32_t kControlL = 0xffe3, kControlR = 0xffe4, kAltL = 0xffe9, kEnd = 0xff57;

    start(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(log_lines_with("panic key unavailable"), 0);
    ASSERT_TRUE(peer_send(control(13, be32(162) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_TRUE(down(kControlL));

    for (uint32_t k : {kControlR, kAltL, kEnd}) type(k, true);
    for (uint32_t k : {kEnd, kAltL, kControlR}) type(k, false);
    // Control is marked off before the held keys are released; the log line follows the release.
    ASSERT_TRUE(wait_for([this] { return log_lines_with("control stopped") == 1; }, 3000));
    EXPECT_EQ(call_->control_off.load(), 1u);
    EXPECT_FALSE(down(kControlL));
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_FALSE(down('a'));
    EXPECT_FALSE(done_.load());
    peer_hangs_up();
    xcb_disconnect(c);
}

// Control taken back before the stream came up (the bar shows from the answer on) holds for the
// session; the viewer's side cannot stop it.
TEST_F(ScreenSessionTest, ControlStoppedBeforeTheStreamStaysStopped) {
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(screen_set_control(false));
    peer_hangs_up();

    input_.clear();
    control_off_at_start_ = true;
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(control_allowed());
    ASSERT_TRUE(peer_send(control(13, be32(65) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_TRUE(input_.events().empty());
    ASSERT_TRUE(screen_set_control(true));
    ASSERT_TRUE(peer_send(control(13, be32(66) + be32(1))));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_EQ(input_.events(), (std::vector<std::string>{"key 66 down"}));
    peer_hangs_up();
}

// A long drag is cut short by the hang-up, and still lets go of the button.
TEST_F(ScreenSessionTest, HangUpDuringADragEndsItPromptly) {
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        peer_send(control(2, bef(0.0f) + bef(0.0f) + bef(1.0f) + bef(1.0f) + be32(600000))));
    ASSERT_TRUE(wait_for([this] { return input_.events().size() >= 3; }, 3000));
    const auto begin = std::chrono::steady_clock::now();
    call_->ended.exchange(1);
    shutdown(call_->media->socket, SHUT_RDWR);
    ASSERT_TRUE(wait_for([this] { return done_.load(); }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(input_.events().back(), "left up");
}

TEST_F(ScreenSessionTest, CaptureSendsStretchedPictures) {
    g_fake_probe = true;
    g_fake_encoder_opens = true;
    g_fake_encoded_pictures = 0;
    {
        AppLock g(g_app.lock);
        g_app.settings.screen_width = 32;
        g_app.settings.screen_height = 24;
        g_app.settings.screen_fps = 25;
        g_app.settings.screen_bitrate = 1234567;
        g_app.settings.screen_quality = 0;
        g_app.settings.screen_iframe = 7;
        g_app.settings.screen_threads = 2;
        g_app.settings.screen_frame_skip = 0;
    }
    FakeCapture capture(64, 48);
    // The screen's quarters in four colours; the stretch keeps every other pixel and row.
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
            capture.set_pixel(
                x, y,
                x < 32 ? (y < 24 ? 0x000000ff : 0x0000ff00) : (y < 24 ? 0x00ff0000 : 0x00ffffff));
    devices_.capture = &capture;
    const uint64_t before = tick_ms();
    start(false);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(peer_receive(), config_packet(32, 24, "SPS"));
    std::string frames[3];
    for (std::string& f : frames) f = peer_receive();
    const uint64_t after = tick_ms();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].size(), 10u + 7u);
        EXPECT_EQ(frames[i][0], 2);
        EXPECT_EQ(frames[i][1], i == 0 ? 1 : 0);  // the fake's first picture is its keyframe
        uint64_t time = 0;
        for (int b = 2; b < 10; ++b) time = time << 8 | static_cast<uint8_t>(frames[i][b]);
        EXPECT_GE(time, before * 1000);
        EXPECT_LE(time, after * 1000);
        EXPECT_EQ(frames[i].substr(10), "FRM" + be32(static_cast<uint32_t>(i)));
    }
    const FakeEncoderRecord record = fake_encoder_record();
    EXPECT_EQ(record.width, 32);
    EXPECT_EQ(record.height, 24);
    EXPECT_EQ(record.fps, 25);
    EXPECT_EQ(record.bitrate, 1234567);
    ASSERT_TRUE(record.had_options);
    EXPECT_EQ(record.options.screen_content, 1);
    EXPECT_EQ(record.options.quality_mode, 0);
    EXPECT_EQ(record.options.idr_interval, 7);
    EXPECT_EQ(record.options.threads, 2);
    EXPECT_EQ(record.options.frame_skip, 0);
    std::vector<uint8_t> stretched(32 * 24 * 4);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            const uint32_t v =
                x < 16 ? (y < 12 ? 0x000000ff : 0x0000ff00) : (y < 12 ? 0x00ff0000 : 0x00ffffff);
            std::memcpy(&stretched[(y * 32 + x) * 4], &v, 4);
        }
    std::vector<uint8_t> expected(32 * 24 * 3 / 2);
    bgra_to_i420(stretched.data(), 32, 24, expected.data());
    EXPECT_EQ(record.last_i420, expected);
    EXPECT_EQ(log_lines_with("SCREEN source=64x48 encode=32x24 fps=25 bitrate=1234567 rc=bitrate "
                             "iframe=7"),
              1);
    peer_hangs_up();
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{});
}

TEST_F(ScreenSessionTest, CapturePacesItsPictures) {
    g_fake_probe = true;
    g_fake_encoder_opens = true;
    {
        AppLock g(g_app.lock);
        g_app.settings.screen_fps = 20;
    }
    FakeCapture capture(16, 16);
    devices_.capture = &capture;
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    peer_receive();
    peer_receive();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(peer_receive().empty());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
    EXPECT_GE(ms, 9 * 50 - 20);
    EXPECT_LT(ms, 10 * 50 + 400);
    peer_hangs_up();
}

// Without an encoder, or without a display, the share goes on without pictures: control still
// works, and the user is told once.
TEST_F(ScreenSessionTest, SharerWithoutPicturesStillReplaysControls) {
    const struct {
        bool probe, encoder, display;
        const char* log_line;
        std::vector<std::string> statuses;
    } cases[] = {
        {true, false, true, "SCREEN_ERROR codec_open failed", {kScreenCodecUnavailable}},
        {true,
         true,
         false,
         "SCREEN_ERROR capture unavailable: no display for the test",
         {kScreenCaptureUnavailable}},
        {false, true, true, "MEDIA_START", {}},  // no codec library: no notice from here
    };
    FakeCapture capture(16, 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        g_fake_probe = c.probe;
        g_fake_encoder_opens = c.encoder;
        devices_.capture = c.display ? &capture : nullptr;
        input_.clear();
        sink_.statuses.clear();
        const int lines_before = log_lines_with(c.log_line);
        start(false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(peer_send(kTap));
        ASSERT_TRUE(handled_up_to_a_keepalive());
        EXPECT_EQ(input_.events(), kTapEvents);
        EXPECT_EQ(log_lines_with(c.log_line), lines_before + 1);
        EXPECT_EQ(sink_.status_texts(), c.statuses);
        peer_hangs_up();
    }
    EXPECT_EQ(capture.grabs(), 0);
}

// The desktop ends the capture (the portal's session closed): the pictures stop, the user is told
// once, the reason is logged, and control goes on.
TEST_F(ScreenSessionTest, ACaptureTheDesktopEndsStopsThePictures) {
    g_fake_probe = true;
    g_fake_encoder_opens = true;
    {
        AppLock g(g_app.lock);
        g_app.settings.screen_fps = 20;
    }
    FakeCapture capture(16, 16);
    capture.close_after(2, "the portal closed the screen cast session");
    devices_.capture = &capture;
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(peer_receive()[0], 1);  // the parameter sets
    EXPECT_EQ(peer_receive()[0], 2);
    EXPECT_EQ(peer_receive()[0], 2);
    for (int i = 0; i < 200 && sink_.status_texts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{kScreenCaptureUnavailable});
    EXPECT_EQ(
        log_lines_with("SCREEN_ERROR capture ended: the portal closed the screen cast session"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(capture.grabs(), 3);  // no grab after the end
    ASSERT_TRUE(peer_send(kTap));
    ASSERT_TRUE(handled_up_to_a_keepalive());
    EXPECT_EQ(input_.events(), kTapEvents);
    peer_hangs_up();
}

TEST_F(ScreenSessionTest, ViewerReportsPicturesPerWindow) {
    media_set_timeouts(8000, 0, 500);
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(log_lines_with("MEDIA_START kind=screen outgoing=1"), 1);
    ASSERT_TRUE(peer_send(frame_packet(fake_picture(2, 2, 1))));
    ASSERT_TRUE(peer_send(frame_packet(fake_picture(2, 2, 2))));
    ASSERT_TRUE(peer_send(frame_packet("junk")));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(peer_send(kKeepAlive));
    EXPECT_TRUE(wait_for([this] { return log_lines_with("VIDEO_RX frames5s=2") == 1; }, 3000));
    EXPECT_EQ(g_media_counters.frames_5s.load(), 2);
    EXPECT_EQ(g_media_counters.received[2].load(), 3u);
    peer_hangs_up();
}

// The senders reach the peer with the exact bytes, and only from a running viewer's session.
TEST_F(ScreenSessionTest, SendersBuildTheMessages) {
    EXPECT_FALSE(send_key(65, true));  // no session yet
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(send_pointer(kControlLeftDown, 0.25f, 0.75f));
    ASSERT_TRUE(send_pointer(kControlRightUp, 1.0f, 0.0f));
    ASSERT_TRUE(send_wheel(0.5f, 0.5f, -120, false));
    ASSERT_TRUE(send_wheel(0.5f, 0.5f, 240, true));
    ASSERT_TRUE(send_key(37, true));
    ASSERT_TRUE(send_key(37, false));
    ASSERT_TRUE(send_system_key(3));
    EXPECT_FALSE(send_pointer(kControlTap, 0.5f, 0.5f));
    EXPECT_FALSE(send_pointer(kControlWheel, 0.5f, 0.5f));
    const std::string expected[] = {
        control(5, bef(0.25f) + bef(0.75f)),
        control(9, bef(1.0f) + bef(0.0f)),
        control(10, bef(0.5f) + bef(0.5f) + be32(0xFFFFFF88)),
        control(11, bef(0.5f) + bef(0.5f) + be32(240)),
        control(13, be32(37) + be32(1)),
        control(13, be32(37) + be32(0)),
        control(3, be32(3)),
    };
    for (const std::string& e : expected) EXPECT_EQ(peer_receive(), e);
    // The session's sender thread counts a message once its send returned, which may be just
    // after the peer read it.
    wait_for([] { return g_media_counters.sent[3].load() >= 7u; }, 3000);
    EXPECT_EQ(g_media_counters.sent[3].load(), 7u);

    // The conditions, one at a time.
    {
        AppLock g(g_app.lock);
        copy_text(call_->kind, sizeof call_->kind, "video");
    }
    EXPECT_FALSE(send_key(65, true));
    {
        AppLock g(g_app.lock);
        copy_text(call_->kind, sizeof call_->kind, "screen");
        call_->outgoing = 0;
    }
    EXPECT_FALSE(send_key(65, true));
    {
        AppLock g(g_app.lock);
        call_->outgoing = 1;
        g_app.active_call = nullptr;
    }
    EXPECT_FALSE(send_key(65, true));
    {
        AppLock g(g_app.lock);
        g_app.active_call = call_.get();
    }
    EXPECT_TRUE(send_key(65, true));
    EXPECT_EQ(peer_receive(), control(13, be32(65) + be32(1)));
    peer_hangs_up();
    EXPECT_FALSE(send_key(65, true));  // the session has ended
}

// The viewer sent every control message from the window thread, which waited for the network: a
// sharer that stops reading froze the window for seconds per event. Here the sharer reads nothing
// until the window thread has queued everything; the link's buffers are made small so that the
// sends stall early. Presses arrive in order, and only the latest of moves in a row counts.
TEST_F(ScreenSessionTest, AStalledSharerNeverHoldsTheViewersInputUp) {
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    const int small = 4096;
    setsockopt(call_->media->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_->socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr int kKeys = 1500;
    auto row = [](int i) { return static_cast<float>(i) / kKeys; };
    std::atomic<bool> queued{false};
    std::atomic<int> refused{0};
    std::thread window_thread([&] {
        for (int i = 0; i < kKeys; ++i) {
            refused += send_pointer(kControlMove, 0.25f, row(i)) ? 0 : 1;
            refused += send_pointer(kControlMove, 0.75f, row(i)) ? 0 : 1;
            refused += send_key(static_cast<uint32_t>(i), true) ? 0 : 1;
        }
        queued = true;
    });
    // Waiting for a thread that cannot finish would hang the test; this only bounds the wait.
    const bool returned = wait_for([&] { return queued.load(); }, 3000);
    EXPECT_TRUE(returned) << "the window thread waited for the stalled sharer";
    window_thread.join();
    EXPECT_EQ(refused.load(), 0);

    int keys = 0, moves = 0;
    std::string before;
    while (keys < kKeys) {
        const std::string m = peer_receive();
        ASSERT_FALSE(m.empty()) << "after " << keys << " keys";
        if (m[1] == kControlMove) {
            ++moves;
        } else {
            ASSERT_EQ(m, control(kControlKey, be32(static_cast<uint32_t>(keys)) + be32(1)));
            // The last position before each key is the latest one queued before it.
            EXPECT_EQ(before, control(kControlMove, bef(0.75f) + bef(row(keys)))) << keys;
            ++keys;
        }
        before = m;
    }
    EXPECT_LT(moves, 2 * kKeys);  // moves merged while the link was stalled
    peer_hangs_up();
}

}  // namespace
