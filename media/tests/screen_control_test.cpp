// Control messages replayed into a recording input, the held-button flags, and the pieces of the
// capture path (encode size, stretch, diagnostic sum).
#include "media/screen_control.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/screen.h"
#include "media/tests/fake_screen.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;

// Appends v as four bytes, most significant first, so 0x12340078 becomes 12 34 00 78; every field
// of a control message is written this way.
void add32(Bytes* b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// memcpy copies the float's bit pattern without converting the value, so 0.5f goes out as 3F 00 00
// 00, the bytes the TapFromRawBytes case spells out by hand.
void addf(Bytes* b, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    add32(b, bits);
}

// A control message: type 3, the subtype, then the fields (floats and 32-bit integers).
struct Msg {
    // The packet starts with the type byte 3 and the subtype; each field method appends to bytes
    // and returns *this so a whole message builds in one expression.
    explicit Msg(uint8_t subtype) : bytes{3, subtype} {}
    Msg& f(float v) {
        addf(&bytes, v);
        return *this;
    }
    Msg& i(uint32_t v) {
        add32(&bytes, v);
        return *this;
    }
    // n must not exceed the current size. With 1 it leaves the last field one byte short, which
    // every OneByteShort case expects to produce no events at all.
    Msg& cut(size_t n) {  // drops the last n bytes
        bytes.resize(bytes.size() - n);
        return *this;
    }
    // The 0xEE bytes land after the last field; TapWithTrailingBytes expects the same events as
    // the plain tap, so replay reads only the fields it needs.
    Msg& extra(size_t n) {
        bytes.insert(bytes.end(), n, 0xEE);
        return *this;
    }
    Bytes bytes;
};

// The sleep callback records "sleep ms" on the input instead of waiting, so pauses show up in the
// event list. The returned list holds everything this input has recorded, including earlier
// replays into it.
Events replay(const Bytes& packet, RecordingInput* input) {
    control_replay(packet.data(), packet.size(), input, [input](uint32_t ms) { input->sleep(ms); });
    return input->events();
}

struct ReplayCase {
    const char* name;
    Bytes packet;
    Events events;
};

// gtest calls this overload to print a parameter, so a failure names the case rather than dumping
// its bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << c.name;
}

// 0.5 maps to 32767: 0.5 times 65535 is 32767.5, truncated toward zero as the ControlAbsolute test
// shows.
const Events kTapAtCentre = {"move 32767 32767", "sleep 10", "left down", "sleep 30", "left up"};
const Events kNothing = {};

// Derived values in the table: wheel 65416 is 0xFF88, whose low 16 bits read as signed give -120;
// 0x12340078 keeps 0x0078, so 120; key 0x000100A3 keeps 0xA3, so 163. The zoom cursor is the
// fraction of 1920 by 1080 (0.5 and 0.25 give 960 and 270). Subtypes 0, 12, 14 and 255 do nothing
// even with plenty of bytes.
const ReplayCase kReplayCases[] = {
    {"TapAtTheCentre", Msg(1).f(0.5f).f(0.5f).bytes, kTapAtCentre},
    // 0.5 and 0.5 written out: the fields are big-endian IEEE-754 singles.
    {"TapFromRawBytes", {3, 1, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}, kTapAtCentre},
    {"TapWithTrailingBytes", Msg(1).f(0.5f).f(0.5f).extra(7).bytes, kTapAtCentre},
    {"TapOneByteShort", Msg(1).f(0.5f).f(0.5f).cut(1).bytes, kNothing},
    {"DragOfNoDuration",
     Msg(2).f(0.25f).f(0.5f).f(0.75f).f(1.0f).i(0).bytes,
     {"move 16383 32767", "sleep 10", "left down", "move 49151 65535", "sleep 1", "left up"}},
    {"DragOneByteShort", Msg(2).f(0.25f).f(0.5f).f(0.75f).f(1.0f).i(0).cut(1).bytes, kNothing},
    {"SystemKeyBack",
     Msg(3).i(1).bytes,
     {"key 164 down", "key 37 down ext", "key 37 up ext", "key 164 up"}},
    {"SystemKeyHome", Msg(3).i(2).bytes, {"key 91 down ext", "key 91 up ext"}},
    {"SystemKeyRecents",
     Msg(3).i(3).bytes,
     {"key 164 down", "key 9 down", "key 9 up", "key 164 up"}},
    {"SystemKeyUnknown", Msg(3).i(4).bytes, kNothing},
    {"SystemKeyOneByteShort", Msg(3).i(2).cut(1).bytes, kNothing},
    {"ZoomOutAtScaleOne",
     Msg(4).f(0.5f).f(0.25f).f(1.0f).bytes,
     {"cursor 960 270", "key 162 down", "sleep 20", "wheel -120", "sleep 20", "key 162 up"}},
    {"ZoomIn",
     Msg(4).f(0.1f).f(1.0f).f(1.5f).bytes,
     {"cursor 192 1080", "key 162 down", "sleep 20", "wheel 120", "sleep 20", "key 162 up"}},
    {"ZoomOneByteShort", Msg(4).f(0.5f).f(0.25f).f(1.5f).cut(1).bytes, kNothing},
    {"LeftDown", Msg(5).f(0.0f).f(1.0f).bytes, {"move 0 65535", "left down"}},
    {"Move", Msg(6).f(0.75f).f(0.25f).bytes, {"move 49151 16383"}},
    {"MoveOneByteShort", Msg(6).f(0.75f).f(0.25f).cut(1).bytes, kNothing},
    {"LeftUp", Msg(7).f(0.5f).f(0.5f).bytes, {"move 32767 32767", "left up"}},
    {"RightDown", Msg(8).f(0.5f).f(0.5f).bytes, {"move 32767 32767", "right down"}},
    {"RightUp", Msg(9).f(0.5f).f(0.5f).bytes, {"move 32767 32767", "right up"}},
    {"WheelDeltaLow16BitsSigned",
     Msg(10).f(0.5f).f(0.5f).i(65416).bytes,
     {"move 32767 32767", "wheel -120"}},
    {"WheelDeltaHighBitsIgnored",
     Msg(10).f(0.5f).f(0.5f).i(0x12340078).bytes,
     {"move 32767 32767", "wheel 120"}},
    {"HorizontalWheel", Msg(11).f(0.5f).f(0.5f).i(240).bytes, {"move 32767 32767", "hwheel 240"}},
    {"WheelOneByteShort", Msg(10).f(0.5f).f(0.5f).i(120).cut(1).bytes, kNothing},
    {"KeyLeftUpIsExtended", Msg(13).i(37).i(0).bytes, {"key 37 up ext"}},
    {"KeyDownFlagAnyNonZero", Msg(13).i(65).i(5).bytes, {"key 65 down"}},
    {"KeyCodeLow16Bits", Msg(13).i(0x000100A3).i(1).bytes, {"key 163 down ext"}},
    {"KeyLeftControlNotExtended", Msg(13).i(162).i(1).bytes, {"key 162 down"}},
    {"KeyOneByteShort", Msg(13).i(65).i(1).cut(1).bytes, kNothing},
    {"Subtype0", Msg(0).f(0.5f).f(0.5f).i(1).i(1).i(1).bytes, kNothing},
    {"Subtype12", Msg(12).f(0.5f).f(0.5f).i(1).i(1).i(1).bytes, kNothing},
    {"Subtype14", Msg(14).f(0.5f).f(0.5f).i(1).i(1).i(1).bytes, kNothing},
    {"Subtype255", Msg(255).f(0.5f).f(0.5f).i(1).i(1).i(1).bytes, kNothing},
    {"TypeByteOnly", {3}, kNothing},
};

// control keeps held buttons and keys between calls; releasing into a throwaway input after each
// case stops, for example, LeftDown's held button from showing up in a later case.
class ReplayTest : public ::testing::TestWithParam<ReplayCase> {
  protected:
    void TearDown() override {
        RecordingInput release;
        control_release_held(&release);  // no flag leaks into the next case
    }
};

// Releases of the session end for what a series of messages left held: buttons first, then keys,
// the last pressed first. Keys were not tracked at all: left Ctrl stayed down after the share.
struct HeldCase {
    // The packets are replayed in order into one input. released is the exact event list the
    // session end must then send.
    const char* name;
    std::vector<Bytes> packets;
    Events released;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

// RepeatedPressCountsOnce shows that any non-zero down flag (7 here) counts as a press and that a
// second press of the same key adds no second release. SystemKeys press and let go of their own
// keys within the message, so they leave nothing.
const HeldCase kHeldCases[] = {
    {"LeftControlDown", {Msg(13).i(162).i(1).bytes}, {"key 162 up"}},
    {"ReleasedKeyIsNotReleasedAgain", {Msg(13).i(65).i(1).bytes, Msg(13).i(65).i(0).bytes}, {}},
    {"RepeatedPressCountsOnce",
     {Msg(13).i(16).i(1).bytes, Msg(13).i(16).i(7).bytes},
     {"key 16 up"}},
    {"LastPressedFirst",
     {Msg(13).i(162).i(1).bytes, Msg(13).i(160).i(1).bytes, Msg(13).i(91).i(1).bytes},
     {"key 91 up ext", "key 160 up", "key 162 up"}},
    {"TrackedByTheLow16Bits", {Msg(13).i(0x000100A3).i(1).bytes}, {"key 163 up ext"}},
    {"SystemKeysLeaveNothingHeld", {Msg(3).i(1).bytes, Msg(3).i(3).bytes}, {}},
    {"ButtonsBeforeKeys",
     {Msg(13).i(162).i(1).bytes, Msg(5).f(0.5f).f(0.5f).bytes},
     {"left up", "key 162 up"}},
    {"ShortKeyMessageHoldsNothing", {Msg(13).i(65).i(1).cut(1).bytes}, {}},
};

// Same cleanup as ReplayTest, in case a failed expectation left something held.
class HeldTest : public ::testing::TestWithParam<HeldCase> {
  protected:
    void TearDown() override {
        RecordingInput release;
        control_release_held(&release);
    }
};

// The session end runs twice on the same input; the second comparison against the same list proves
// the second call sends nothing.
TEST_P(HeldTest, SessionEndReleasesWhatIsHeld) {
    RecordingInput input;
    for (const Bytes& p : GetParam().packets) replay(p, &input);
    RecordingInput at_end;
    control_release_held(&at_end);
    EXPECT_EQ(at_end.events(), GetParam().released);
    EXPECT_TRUE(control_held_keys().empty());
    control_release_held(&at_end);  // nothing held any more
    EXPECT_EQ(at_end.events(), GetParam().released);
}

// The case name becomes the test name, so names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Controls, HeldTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Taking control away releases what is held at once; from then on nothing reaches the desktop,
// also from the middle of a message; allowing it again lets the next message through.
TEST(ControlStop, ReleasesAtOnceAndLetsNothingThrough) {
    // Left Ctrl and the right button are held before control is taken away.
    RecordingInput input;
    replay(Msg(13).i(162).i(1).bytes, &input);
    replay(Msg(8).f(0.5f).f(0.5f).bytes, &input);
    RecordingInput stop;
    // The releases go to the input passed here, the button before the key.
    control_set_allowed(false, &stop);
    EXPECT_EQ(stop.events(), (Events{"right up", "key 162 up"}));
    EXPECT_FALSE(control_allowed());
    input.clear();
    replay(Msg(13).i(65).i(1).bytes, &input);
    replay(Msg(1).f(0.5f).f(0.5f).bytes, &input);
    replay(Msg(10).f(0.5f).f(0.5f).i(120).bytes, &input);
    // While control is disallowed, the tap's two pauses are still recorded, but no move, button,
    // key or wheel event is.
    EXPECT_EQ(input.events(), (Events{"sleep 10", "sleep 30"}));
    EXPECT_TRUE(control_held_keys().empty());
    // Re-allowing passes no input; nothing needs releasing at that point.
    control_set_allowed(true, nullptr);

    // Stopped during a zoom's first pause: its Ctrl is let go then, and the rest goes nowhere.
    RecordingInput zoom;
    // Scale 1.5 would end in wheel 120 and a Ctrl release if it ran to the end.
    const Bytes packet = Msg(4).f(0.5f).f(0.25f).f(1.5f).bytes;
    bool stopped = false;
    // The first pause takes control away in the middle of the zoom. The Ctrl release goes into
    // zoom at that point, the second pause is still recorded, and the wheel step and final Ctrl up
    // never appear.
    control_replay(packet.data(), packet.size(), &zoom, [&](uint32_t ms) {
        zoom.sleep(ms);
        if (!stopped) control_set_allowed(false, &zoom);
        stopped = true;
    });
    EXPECT_EQ(zoom.events(),
              (Events{"cursor 960 270", "key 162 down", "sleep 20", "key 162 up", "sleep 20"}));
    control_set_allowed(true, nullptr);
    input.clear();
    replay(Msg(13).i(65).i(1).bytes, &input);
    EXPECT_EQ(input.events(), (Events{"key 65 down"}));
    // Lets go of key 65 so it does not leak into later tests.
    control_release_held(&input);
}

TEST_P(ReplayTest, ProducesTheEventSequence) {
    RecordingInput input;
    EXPECT_EQ(replay(GetParam().packet, &input), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Controls, ReplayTest, ::testing::ValuesIn(kReplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A drag moves in steps of 16 ms (at least one, at most 50) and ends on its end point.
TEST(DragReplay, StepsAndPauses) {
    // steps is the 16 ms count clamped to 1..50, and pause is the duration shared over the steps,
    // at least 1: 2000 gives 125 clamped to 50 steps of 40; 15 gives 0, raised to 1 step of 15;
    // -40 gives 1 and 1.
    const struct {
        int32_t duration, steps, pause;
    } cases[] = {{0, 1, 1},     {-40, 1, 1},   {15, 1, 15},    {16, 1, 16},
                 {400, 25, 16}, {801, 50, 16}, {2000, 50, 40}, {100000, 50, 2000}};
    for (const auto& c : cases) {
        RecordingInput input;
        const Events e = replay(
            Msg(2).f(0.0f).f(0.5f).f(1.0f).f(0.5f).i(static_cast<uint32_t>(c.duration)).bytes,
            &input);
        SCOPED_TRACE(c.duration);
        // The events are move to start, sleep 10, left down, one move and sleep per step, then
        // left up: 3 + 2*steps + 1.
        ASSERT_EQ(e.size(), 3u + 2u * c.steps + 1u);
        EXPECT_EQ(e[0], "move 0 32767");
        EXPECT_EQ(e[1], "sleep 10");
        EXPECT_EQ(e[2], "left down");
        for (int32_t i = 1; i <= c.steps; ++i) {
            int x = -1, y = -1;
            // Step i's move sits at index 1 + 2i, right after the previous step's sleep.
            ASSERT_EQ(std::sscanf(e[1 + 2 * i].c_str(), "move %d %d", &x, &y), 2) << e[1 + 2 * i];
            // x runs linearly from 0 to 65535 across the steps, within one unit of rounding.
            EXPECT_NEAR(x, 65535.0 * i / c.steps, 1.0) << "step " << i;
            EXPECT_EQ(y, 32767);
            EXPECT_EQ(e[2 + 2 * i], "sleep " + std::to_string(c.pause));
        }
        // The last step lands exactly on the end point.
        EXPECT_EQ(e[1 + 2 * c.steps], "move 65535 32767");
        EXPECT_EQ(e.back(), "left up");
    }
}

TEST(HeldButtons, FlagsFollowTheButtonsAndTheSessionEndReleasesThem) {
    RecordingInput input;
    replay(Msg(5).f(0.5f).f(0.5f).bytes, &input);
    EXPECT_TRUE(control_left_held());
    EXPECT_FALSE(control_right_held());
    replay(Msg(8).f(0.5f).f(0.5f).bytes, &input);
    EXPECT_TRUE(control_right_held());
    replay(Msg(7).f(0.5f).f(0.5f).bytes, &input);
    EXPECT_FALSE(control_left_held());
    // Pressing left again after its release makes it held once more, so the session end must
    // release both buttons.
    replay(Msg(5).f(0.5f).f(0.5f).bytes, &input);

    RecordingInput at_end;
    control_release_held(&at_end);
    // Left is released before right.
    EXPECT_EQ(at_end.events(), (Events{"left up", "right up"}));
    EXPECT_FALSE(control_left_held());
    EXPECT_FALSE(control_right_held());
    control_release_held(&at_end);  // nothing held any more: nothing sent
    EXPECT_EQ(at_end.events().size(), 2u);

    // A right press followed by its release leaves nothing held, so the session end adds no
    // events.
    replay(Msg(8).f(0.5f).f(0.5f).bytes, &input);
    replay(Msg(9).f(0.5f).f(0.5f).bytes, &input);
    control_release_held(&at_end);
    EXPECT_EQ(at_end.events().size(), 2u);
}

TEST(ControlAbsolute, TruncatesTowardZeroAndSaturates) {
    const struct {
        float fraction;
        int32_t absolute;
    } cases[] = {{0.0f, 0},         {0.5f, 32767},        {1.0f, 65535},      {-0.5f, -32767},
                 {0.99999f, 65534}, {2.0f, 131070},       {1e10f, INT32_MAX}, {-1e10f, INT32_MIN},
                 {NAN, INT32_MIN},  {INFINITY, INT32_MAX}};
    // The fraction times 65535 is truncated toward zero: 0.99999 gives 65534.34, so 65534, and
    // -0.5 gives -32767. Out-of-range values saturate, and NaN gives INT32_MIN.
    for (const auto& c : cases) EXPECT_EQ(control_absolute(c.fraction), c.absolute) << c.fraction;
}

TEST(ScreenEncodeSize, FollowsTheSettings) {
    const struct {
        int32_t source_w, source_h, set_w, set_h, w, h;
    } cases[] = {
        {1365, 768, 0, 0, 1364, 768},        {1920, 1080, 1280, 720, 1280, 720},
        {1920, 1080, 1280, 0, 1280, 1080},   {1920, 1080, 0, 720, 1920, 720},
        {1921, 1081, 0, 0, 1920, 1080},      {1920, 1080, 1001, 601, 1000, 600},
        {1920, 1080, 1, 0, 320, 240},        {1920, 1080, 0, 1, 320, 240},
        {1920, 1080, 640, 1, 320, 240},      {3, 3, 0, 0, 2, 2},
        {1024, 768, 2560, 1440, 2560, 1440},
    };
    // A setting of 0 takes the source's dimension, odd sizes drop to even (1365 to 1364, 1001 to
    // 1000), a 1 in either setting gives 320 by 240 as a whole, and larger settings are kept even
    // above the source.
    for (const auto& c : cases) {
        int32_t w = 0, h = 0;
        screen_encode_size(c.source_w, c.source_h, c.set_w, c.set_h, &w, &h);
        EXPECT_EQ(w, c.w) << c.source_w << "x" << c.source_h << " " << c.set_w << "x" << c.set_h;
        EXPECT_EQ(h, c.h) << c.source_w << "x" << c.source_h << " " << c.set_w << "x" << c.set_h;
    }
}

// A source whose every pixel holds its own coordinates: blue = x, green = y.
std::vector<uint8_t> coordinate_picture(int32_t width, int32_t height, int32_t stride) {
    // Padding bytes are 0xAB and each coordinate is stored in one byte, so a stretch must stay
    // within 256 pixels per side to read back true coordinates.
    std::vector<uint8_t> p(static_cast<size_t>(stride) * height, 0xAB);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = &p[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
            px[0] = static_cast<uint8_t>(x);
            px[1] = static_cast<uint8_t>(y);
            px[2] = 7;
            px[3] = 0;
        }
    return p;
}

TEST(ScreenStretch, TakesTheNearestSourcePixel) {
    const struct {
        int32_t src_w, src_h, w, h;
    } cases[] = {{8, 6, 8, 6}, {8, 6, 4, 3}, {8, 6, 16, 12}, {10, 10, 3, 7}, {200, 100, 64, 48}};
    for (const auto& c : cases) {
        // The padded stride means a stretch that steps rows by width times 4 reads the wrong
        // pixels.
        const int32_t stride = c.src_w * 4 + 12;  // rows padded, as displays deliver them
        const std::vector<uint8_t> src = coordinate_picture(c.src_w, c.src_h, stride);
        std::vector<uint8_t> dst(static_cast<size_t>(c.w) * c.h * 4, 0);
        screen_stretch(src.data(), stride, c.src_w, c.src_h, dst.data(), c.w, c.h);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                const uint8_t* px = &dst[(static_cast<size_t>(y) * c.w + x) * 4];
                // The expected source column is x * src_w / w in integer division; 10 to 3 takes
                // columns 0, 3 and 6.
                ASSERT_EQ(px[0], x * c.src_w / c.w) << c.w << "x" << c.h << " at " << x << "," << y;
                ASSERT_EQ(px[1], y * c.src_h / c.h) << c.w << "x" << c.h << " at " << x << "," << y;
                // Red is 7 in every source pixel, so any other value means a padding byte or an
                // unset pixel was copied.
                ASSERT_EQ(px[2], 7);
            }
    }
}

TEST(ScreenCaptureSum, AddsEveryEighthPixelOfEveryEighthRow) {
    const int32_t width = 20, height = 17, stride = width * 4 + 8;
    std::vector<uint8_t> p(static_cast<size_t>(stride) * height, 0);
    // Only x and y that are multiples of 8 are sampled; each sampled pixel adds blue + green +
    // red, never alpha.
    auto set = [&](int32_t x, int32_t y, uint8_t b, uint8_t g, uint8_t r) {
        uint8_t* px = &p[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
        px[0] = b;
        px[1] = g;
        px[2] = r;
        px[3] = 200;  // never counted
    };
    set(0, 0, 1, 2, 3);
    set(16, 8, 100, 0, 0);
    set(8, 16, 0, 0, 255);
    set(1, 0, 50, 50, 50);   // not a sampled column
    set(0, 15, 50, 50, 50);  // not a sampled row
    // (0,0) adds 1+2+3 = 6, (16,8) adds 100 and (8,16) adds 255; the two 50-grey pixels lie off
    // the sampled grid.
    EXPECT_EQ(screen_capture_sum(p.data(), stride, width, height), 6 + 100 + 255);

    // All white at 7680 x 4320: the sum still fits 32 bits.
    std::vector<uint8_t> white(static_cast<size_t>(7680) * 4320 * 4, 255);
    // 7680/8 = 960 columns and 4320/8 = 540 rows of 765 each total 396,576,000, below 2^31.
    EXPECT_EQ(screen_capture_sum(white.data(), 7680 * 4, 7680, 4320), 960 * 540 * 765);
}

}  // namespace
