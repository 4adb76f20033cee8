// The camera path: the pure pieces (size choice, row copy, rotation, size ranges), the test
// pattern device, the settings window's lists, and the camera thread inside a real "video" media
// session on loopback, fed by a fake camera and the fake encoder, with the peer reading the stream.
#include "media/camera.h"

#include <linux/videodev2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "media/codec.h"
#include "media/session.h"
#include "media/tests/fake_audio.h"
#include "media/tests/fake_codec.h"
#include "media/tests/session_util.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

// Reads four bytes starting at `at` as one big-endian number, most significant byte first: the
// bytes 00 00 01 E0 give 480. The caller must leave at least four bytes after `at`.
uint32_t be32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The high half comes from `at` and the low half from `at + 4`. This decodes the 8-byte capture
// time that follows the type byte of a type-2 packet.
uint64_t be64_at(const std::string& s, size_t at) {
    return (uint64_t{be32_at(s, at)} << 32) | be32_at(s, at + 4);
}

// ---- Pure pieces ------------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    std::vector<CameraSize> sizes;
    // The index that choose_capture_size must return, or -1 when no listed size may be used.
    int chosen;
};

// With 640 x 480 wanted, the distances agree with a sum of side differences: 640 x 360 is 0 + 120
// = 120 away, 800 x 600 is 160 + 120 = 280, and 1280 x 720 is 640 + 240 = 880. Sizes with an odd
// side, wider than 1920, or 1200 high are never chosen.
TEST(CameraSizeChoice, NearestUsableSizeEarlierOnTies) {
    const SizeCase cases[] = {
        {"distance 120 beats 280", {{640, 360}, {800, 600}, {1280, 720}}, 0},
        {"same, listed largest first", {{1280, 720}, {800, 600}, {640, 360}}, 2},
        {"equal distance: lower index", {{660, 480}, {620, 480}}, 0},
        {"equal distance, other order", {{620, 480}, {660, 480}}, 0},
        {"exact size wins", {{320, 240}, {640, 480}}, 1},
        {"too tall or odd sides never count",
         {{1920, 1200}, {641, 480}, {640, 481}, {2000, 480}},
         -1},
        {"only 1920 x 1200", {{1920, 1200}}, -1},
        {"unusable sizes are skipped, not fatal", {{640, 480 + 1}, {1920, 1200}, {1920, 1080}}, 2},
        {"no sizes", {}, -1},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same wanted size of 640 x 480 is used in every case, so only the list and its order
        // change the result.
        EXPECT_EQ(choose_capture_size(c.sizes, 640, 480), c.chosen);
    }
}

// A picture whose every pixel tells its own row and column.
std::vector<uint8_t> numbered_picture(int32_t width, int32_t height) {
    // Each pixel stores x low, x high, y low and y high in its four bytes, so every pixel up to
    // 65535 x 65535 is unique. A pixel that lands in the wrong place therefore never compares
    // equal.
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(x);
            px[1] = static_cast<uint8_t>(x >> 8);
            px[2] = static_cast<uint8_t>(y);
            px[3] = static_cast<uint8_t>(y >> 8);
        }
    return p;
}

TEST(CameraRotation, RightEdgeBecomesTheTop) {
    // Sides that are no multiple of the tile size, and a one-row picture.
    const CameraSize sizes[] = {{3, 2}, {37, 19}, {640, 480}, {1, 5}, {6, 1}};
    for (const CameraSize& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        const std::vector<uint8_t> src = numbered_picture(s.width, s.height);
        // The 0xEE fill makes any output pixel the rotation skips fail the comparison below.
        // Because the mapping covers every destination pixel exactly once, all of dst is checked.
        std::vector<uint8_t> dst(src.size(), 0xEE);
        rotate_quarter_ccw(src.data(), s.width, s.height, dst.data());
        // The result is height wide: source (row y, column x) sits at row width - 1 - x, column y.
        int wrong = 0;
        for (int32_t y = 0; y < s.height; ++y)
            for (int32_t x = 0; x < s.width; ++x) {
                // For 3 x 2, the source pixel at row 0, column 2 goes to ((3 - 1 - 2) * 2 + 0) * 4
                // = byte 0. The right edge becomes the top row, and the rows are `height` pixels
                // long.
                size_t at = (static_cast<size_t>(s.width - 1 - x) * s.height + y) * 4;
                wrong +=
                    std::memcmp(&dst[at], &src[(static_cast<size_t>(y) * s.width + x) * 4], 4) != 0;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CameraCopy, RowsComeOutTopDownForEitherStride) {
    const int32_t width = 5, height = 3;
    const std::vector<uint8_t> expected = numbered_picture(width, height);
    const size_t row = width * 4;
    struct Case {
        const char* name;
        int32_t stride;
    } cases[] = {{"packed", width * 4},
                 {"padded rows", width * 4 + 12},
                 {"bottom-up", -width * 4},
                 {"bottom-up, padded", -(width * 4 + 8)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A negative stride means the rows run bottom-up. The distance between rows is always its
        // absolute value.
        const size_t step = static_cast<size_t>(std::abs(c.stride));
        std::vector<uint8_t> buffer(step * height, 0xAB);
        for (int32_t y = 0; y < height; ++y) {
            // A bottom-up buffer holds the last row first.
            int32_t slot = c.stride > 0 ? y : height - 1 - y;
            std::memcpy(&buffer[slot * step], &expected[y * row], row);
        }
        std::vector<uint8_t> out(expected.size());
        // The buffer's start is passed even for a negative stride, and in that case the last row
        // lies there. The output must still be packed and top-down.
        copy_picture(CameraPicture{buffer.data(), buffer.size(), c.stride}, width, height,
                     out.data());
        EXPECT_EQ(out, expected);
    }
}

bool has_size(const std::vector<CameraSize>& sizes, int32_t w, int32_t h) {
    for (const CameraSize& s : sizes)
        if (s.width == w && s.height == h) return true;
    return false;
}

TEST(CameraSizeRange, OffersTheWantedSizeAndCommonOnesOnTheSteps) {
    std::vector<CameraSize> sizes;
    // The arguments are the minimum size, maximum size, step, and wanted size. From 16 in steps of
    // 2, 1000 x 562 and 640 x 480 both lie on the steps. The loop that follows requires strictly
    // rising areas, which also rules out duplicates.
    add_camera_size_range(&sizes, {16, 16}, {1920, 1080}, {2, 2}, 1000, 562);
    EXPECT_TRUE(has_size(sizes, 1000, 562));
    EXPECT_TRUE(has_size(sizes, 640, 480));
    EXPECT_TRUE(has_size(sizes, 16, 16));
    EXPECT_TRUE(has_size(sizes, 1920, 1080));
    for (size_t i = 1; i < sizes.size(); ++i)
        EXPECT_LT(int64_t{sizes[i - 1].width} * sizes[i - 1].height,
                  int64_t{sizes[i].width} * sizes[i].height);

    // Steps of 50 from 100: 800 x 600 lies on them, 640 x 480 and 1000 x 562 do not.
    sizes.clear();
    // Counting from 100 in steps of 50, 1000 lies on a step but 562 - 100 = 462 does not, and 640
    // - 100 = 540 does not either. 800 x 600 is on both steps, and both ends of the range are
    // offered.
    add_camera_size_range(&sizes, {100, 100}, {1300, 800}, {50, 50}, 1000, 562);
    EXPECT_FALSE(has_size(sizes, 1000, 562));
    EXPECT_FALSE(has_size(sizes, 640, 480));
    EXPECT_TRUE(has_size(sizes, 800, 600));
    EXPECT_TRUE(has_size(sizes, 100, 100));
    EXPECT_TRUE(has_size(sizes, 1300, 800));
}

// ---- The test pattern device --------------------------------------------------------------

TEST(TestPatternCamera, MovingPicturesAtThirtyPerSecondUntilShutDown) {
    // The test pattern is the only device in its list, so index 1 is already out of range.
    CameraDevices* devices = camera_test_pattern_devices();
    EXPECT_EQ(devices->names(), std::vector<std::string>{"Test pattern"});
    uint32_t error = 0;
    EXPECT_EQ(devices->open(1, &error), nullptr);
    EXPECT_EQ(error, kCameraBadIndex);

    MediaSource* source = devices->open(0, &error);
    ASSERT_NE(source, nullptr);
    // Any even size of the settings' range is native, the wanted one among them.
    EXPECT_TRUE(has_size(source->native_sizes(1000, 562), 1000, 562));
    int32_t width = 0, height = 0;
    // Timed from the start, so that a slow first picture (drawing under load) cannot shorten it.
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(source->start(1000, 562, &width, &height), 0u);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 562);

    CameraPicture picture{};
    ASSERT_EQ(source->read(&picture, &error), CameraRead::kPicture);
    // The rows are packed: 1000 pixels * 4 bytes = 4000.
    ASSERT_EQ(picture.stride, 4000);
    ASSERT_GE(picture.length, 4000u * 562);
    std::vector<uint8_t> first(picture.data, picture.data + picture.length);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(source->read(&picture, &error), CameraRead::kPicture);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begin)
                  .count();
    // Nine intervals of 33.3 ms make 300 ms; the 10 ms margin allows for rounding in the device's
    // timing.
    EXPECT_GE(ms, 290);  // the tenth picture is due nine intervals of 33.3 ms after the start
    EXPECT_NE(std::vector<uint8_t>(picture.data, picture.data + picture.length), first);

    // A shutdown from another thread ends the wait for the next picture at once.
    std::thread stopper([source] { source->shutdown(); });
    stopper.join();
    EXPECT_EQ(source->read(&picture, &error), CameraRead::kError);
    EXPECT_EQ(error, kCameraShutDown);
    source->release();
}

// ---- A fake camera ------------------------------------------------------------------------

// What the fake camera does; the test sets it before the call starts.
struct FakeCameraPlan {
    std::vector<std::string> names{"Front", "Back"};
    std::vector<CameraSize> sizes{{640, 480}};
    // When nonzero, start returns this value as its error and leaves the output sizes untouched.
    uint32_t start_error = 0;
    int pictures = 30;        // delivered 1000 / 30 ms apart on the fake clock, then end of stream
    uint32_t read_error = 0;  // instead of the first picture
    bool block = false;       // the read waits for a picture that never comes
    std::vector<uint8_t> fill;  // the picture (BGRX, of the started size); empty: grey
};

// This plan is shared by every FakeSource and by FakeDevices. It is read on the camera thread, so
// tests set it before start(), and each fixture's SetUp resets it.
FakeCameraPlan g_plan;
// The fake clock runs in milliseconds and is installed with camera_set_clock. Each delivered
// picture moves it forward.
std::atomic<uint64_t> g_fake_now{0};
std::atomic<int> g_sources_alive{0};
// Sources opened and sources still alive are counted separately. camera_done requires at least one
// open, so a thread that has not opened its source yet is not taken as finished.
std::atomic<int> g_sources_opened{0};
std::atomic<bool> g_read_blocked{false};

uint64_t fake_clock() {
    return g_fake_now.load();
}

class FakeSource : public MediaSource {
  public:
    FakeSource() {
        ++g_sources_alive;
        ++g_sources_opened;
        // The pipe is never written to. If pipe fails, both ends are set to -1 so the destructor's
        // close calls fail without touching other descriptors.
        if (pipe(never_) != 0) never_[0] = never_[1] = -1;
    }
    ~FakeSource() override {
        close(never_[0]);
        close(never_[1]);
        --g_sources_alive;
    }
    std::vector<CameraSize> native_sizes(int32_t, int32_t) override { return g_plan.sizes; }
    uint32_t start(int32_t width, int32_t height, int32_t* out_width,
                   int32_t* out_height) override {
        if (g_plan.start_error) return g_plan.start_error;
        *out_width = width;
        *out_height = height;
        // Without a fill in the plan, the picture is grey: 0x80 in each of width * height * 4
        // bytes. A plan fill is used exactly as given, so it must already match the started size.
        picture_ = g_plan.fill.empty()
                       ? std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0x80)
                       : g_plan.fill;
        width_ = width;
        return 0;
    }
    CameraRead read(CameraPicture* picture, uint32_t* error) override {
        if (g_plan.block) {
            g_read_blocked = true;
            // Long enough to tell a woken read from one that gave up by itself.
            Wait w = wait(never_[0], 5000);
            if (w == Wait::kTimeOut) return CameraRead::kNoPicture;
            *error = kCameraShutDown;
            return CameraRead::kError;
        }
        if (g_plan.read_error) {
            *error = g_plan.read_error;
            return CameraRead::kError;
        }
        // After g_plan.pictures pictures, every further read reports end of stream.
        if (delivered_ >= g_plan.pictures) return CameraRead::kEndOfStream;
        // Pictures 0, 1, 2 and so on set the clock to 1000, 1033, 1066 ms, up to 1966 for picture
        // 29. So 30 pictures cover just under one second of fake time.
        g_fake_now = 1000 + static_cast<uint64_t>(delivered_++) * 1000 / 30;
        *picture = CameraPicture{picture_.data(), picture_.size(), width_ * 4};
        return CameraRead::kPicture;
    }

  private:
    int never_[2];
    std::vector<uint8_t> picture_;
    int32_t width_ = 0;
    int delivered_ = 0;
};

class FakeDevices : public CameraDevices {
  public:
    std::vector<std::string> names() override { return g_plan.names; }
    // An index outside the plan's names fails with kCameraBadIndex; any other index gets a new
    // FakeSource. g_sources_alive lets the tests check that each of these is destroyed again.
    MediaSource* open(int32_t index, uint32_t* error) override {
        if (index < 0 || static_cast<size_t>(index) >= g_plan.names.size()) {
            *error = kCameraBadIndex;
            return nullptr;
        }
        return new FakeSource;
    }
};

FakeDevices g_fake_devices;

class CameraListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        g_plan = FakeCameraPlan{};
        // The list functions enumerate cameras through this device table rather than the system's
        // cameras.
        camera_set_devices(&g_fake_devices);
    }
    void TearDown() override {
        camera_set_devices(nullptr);
        camera_set_v4l2_probe(nullptr);
        // By the end of each test, every source that was opened has been destroyed.
        EXPECT_EQ(g_sources_alive.load(), 0);
    }
    void set_camera(int32_t camera, int32_t width, int32_t height) {
        AppLock g(g_app.lock);
        g_app.settings.camera = camera;
        g_app.settings.width = width;
        g_app.settings.height = height;
    }
};

// A camera setting of 2 or -1 lies outside the two-name list, so the first entry is selected.
TEST_F(CameraListTest, CameraListSelectsTheSettingInsideTheList) {
    const struct {
        int32_t camera;
        int32_t selected;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}};
    for (const auto& c : cases) {
        set_camera(c.camera, 320, 240);
        int32_t selected = -5;
        EXPECT_EQ(fill_camera_list(&selected), (std::vector<std::string>{"Front", "Back"}));
        EXPECT_EQ(selected, c.selected) << "camera " << c.camera;
    }
}

std::vector<std::string> texts(const std::vector<ResolutionEntry>& list) {
    std::vector<std::string> out;
    for (const ResolutionEntry& e : list) out.push_back(e.text);
    return out;
}

// The duplicate 640 x 480 appears only once. 1920 x 1200 and 641 x 480 are left out, and the
// remaining sizes keep the order in which they were first listed.
TEST_F(CameraListTest, ResolutionListHasEachUsableSizeOnce) {
    g_plan.sizes = {{640, 480}, {1280, 720}, {640, 480}, {1920, 1200}, {641, 480}, {320, 240}};
    set_camera(0, 1280, 720);
    int32_t selected = -1;
    std::vector<ResolutionEntry> list = fill_resolution_list(0, &selected);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"640 x 480", "1280 x 720", "320 x 240"}));
    ASSERT_EQ(list.size(), 3u);
    // An entry's data packs the width into the low 16 bits and the height into the high ones: 1280
    // + 720 * 65536 = 47187200.
    EXPECT_EQ(list[1].data, 1280u + 720u * 65536u);
    EXPECT_EQ(selected, 1);

    set_camera(0, 800, 600);  // not offered: the first entry
    fill_resolution_list(0, &selected);
    EXPECT_EQ(selected, 0);
}

// Whenever nothing usable is listed, a single 320 x 240 entry is offered and selected. This
// includes a device index beyond the two names.
TEST_F(CameraListTest, NothingUsableGives320x240) {
    const struct {
        const char* name;
        std::vector<CameraSize> sizes;
        int32_t device;
    } cases[] = {{"no sizes", {}, 0},
                 {"only unusable ones", {{1920, 1200}, {639, 480}}, 1},
                 {"device outside the list", {{640, 480}}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_plan.sizes = c.sizes;
        set_camera(0, 320, 240);
        int32_t selected = -1;
        std::vector<ResolutionEntry> list = fill_resolution_list(c.device, &selected);
        ASSERT_EQ(texts(list), std::vector<std::string>{"320 x 240"});
        EXPECT_EQ(list[0].data, 320u + 240u * 65536u);
        EXPECT_EQ(selected, 0);
    }
}

// A device table in place of /dev and VIDIOC_QUERYCAP.
class FakeProbe : public V4l2Probe {
  public:
    // One fake /dev entry. The capability fields are handed back just as VIDIOC_QUERYCAP would
    // fill them.
    struct Node {
        const char* entry;
        bool answers;  // false: the node cannot be opened or asked
        uint32_t capabilities;
        uint32_t device_caps;
        const char* card;
    };
    std::vector<Node> nodes;

    std::vector<std::string> dev_entries() override {
        std::vector<std::string> out;
        for (const Node& n : nodes) out.push_back(n.entry);
        return out;
    }
    bool query_capability(const std::string& path, v4l2_capability* cap) override {
        for (const Node& n : nodes) {
            if (path != std::string("/dev/") + n.entry) continue;
            // A node that does not answer fails the same way as one that cannot be opened.
            if (!n.answers) return false;
            *cap = v4l2_capability{};
            // snprintf cuts the name to the card field's size and always terminates it. An empty
            // name stays empty.
            std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", n.card);
            cap->capabilities = n.capabilities;
            cap->device_caps = n.device_caps;
            return true;
        }
        return false;
    }
};

TEST_F(CameraListTest, Video4LinuxCaptureNodesInNumberOrderWithTheirCardNames) {
    constexpr uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // V4L2_CAP_DEVICE_CAPS means the device_caps field describes the node itself. Of these nodes,
    // only video0's device_caps include video capture.
    constexpr uint32_t kWithDeviceCaps = kCapture | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    FakeProbe probe;
    probe.nodes = {
        {"video10", true, kCapture, 0, "Ten"},
        {"video2", true, kCapture, 0, ""},  // no card name
        {"video1", true, kWithDeviceCaps, V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
         "Metadata node"},
        {"video0", true, kWithDeviceCaps, kCapture, "Integrated"},
        {"video3", true, V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, 0, "Output"},
        {"video4", true, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, 0, "No streaming"},
        {"video5", false, kCapture, 0, "Busy"},
        {"video", true, kCapture, 0, "No number"},
        {"video7a", true, kCapture, 0, "Not a number"},
        {"vbi0", true, kCapture, 0, "Teletext"},
        {"null", true, kCapture, 0, "Null"},
    };
    camera_set_v4l2_probe(&probe);
    camera_set_devices(nullptr);
    set_camera(2, 320, 240);
    int32_t selected = -1;
    // Nodes appear in number order 0, 2, 10, not text order. The nameless video2 is shown as
    // "Camera". Metadata-only, output, non-streaming and unanswering nodes are left out, as are
    // names that are not "video" followed by digits.
    EXPECT_EQ(fill_camera_list(&selected),
              (std::vector<std::string>{"Integrated", "Camera", "Ten"}));
    // Setting 2 is the third entry, video10, not /dev/video2.
    EXPECT_EQ(selected, 2);

    probe.nodes.clear();
    // An empty list still sets selected, to 0.
    EXPECT_TRUE(fill_camera_list(&selected).empty());
    EXPECT_EQ(selected, 0);
}

// ---- The camera thread in a video call ----------------------------------------------------

class CameraCallTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_plan = FakeCameraPlan{};
        // Every test starts the fake clock at 1000 ms, and the first picture keeps it there.
        g_fake_now = 1000;
        g_read_blocked = false;
        g_sources_opened = 0;
        g_fake_encoder_opens = true;
        g_fake_parameter_sets = true;
        g_fake_encoded_pictures = 0;
        camera_set_devices(&g_fake_devices);
        camera_set_clock(fake_clock);
        g_app.main_window = &sink_;
        {
            AppLock g(g_app.lock);
            g_app.settings.camera = 0;
            g_app.settings.width = 640;
            g_app.settings.height = 480;
            g_app.settings.fps = 15;
            g_app.settings.bitrate = 4000000;
        }
        // Both slots are emptied, so a picture left by an earlier test cannot satisfy the
        // frame_latest checks.
        frames_clear();
        media_set_timeouts(8000, 0, 0);
    }
    void TearDown() override {
        // The peer is closed first so that the session's blocked receive ends. Only then can the
        // join return, and our own channel is closed after that.
        if (peer_) channel_close(peer_);
        if (session_.joinable()) session_.join();
        if (call_ && call_->media) channel_close(call_->media);
        media_set_timeouts(0, 0, 0);
        camera_set_clock(nullptr);
        camera_set_devices(nullptr);
        g_app.main_window = nullptr;
        g_fake_encoder_opens = false;
        // Every codec and every source opened during the test must be closed by now.
        EXPECT_EQ(g_fake_open_codecs.load(), 0);
        EXPECT_EQ(g_sources_alive.load(), 0);
        TransportTest::TearDown();
    }

    // Starts a "video" session whose peer (identity B) stays with the test.
    void start() {
        // dial_b connects both ends on loopback. The peer's end stays with the test so it can read
        // what the session sends.
        SecureChannel* ours = nullptr;
        SecureChannel* peer = nullptr;
        dial_b(identity_b().id.c_str(), &ours, &peer);
        peer_ = peer;
        call_ = std::make_unique<CallState>();
        copy_text(call_->kind, sizeof call_->kind, "video");
        call_->media = ours;
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(peer_, nullptr);
        done_ = false;
        // The session runs on its own thread; done_ turns true only after media_session_run has
        // returned.
        session_ = std::thread([this] {
            media_session_run(call_.get());
            done_ = true;
        });
    }

    // The next message of a type other than keep-alive the peer receives; empty when none came.
    std::string next_media_packet() {
        for (;;) {
            uint32_t n = 0;
            char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
            // A closed or failed channel yields null, which becomes the empty string; the callers
            // check sizes or types, so that shows up there as a failure.
            if (!m) return {};
            std::string packet(m, n);
            free(m);
            // A lone zero byte is a keep-alive (type 0) and is skipped. Any longer message is
            // returned, even if it starts with zero.
            if (packet != std::string(1, '\0')) return packet;
        }
    }

    // The camera thread has finished: the source it opened is gone again.
    bool camera_done() {
        return wait_for([] { return g_sources_opened.load() > 0 && g_sources_alive.load() == 0; },
                        3000);
    }

    // The call goes on: a keep-alive from the peer still reaches the session, which keeps running.
    void expect_call_goes_on() {
        // received[0] counts the keep-alives the session takes in. A rise shows that the session
        // is still reading.
        const uint64_t before = g_media_counters.received[0].load();
        ASSERT_TRUE(channel_send_frame(peer_, "\0", 1));
        EXPECT_TRUE(wait_for([&] { return g_media_counters.received[0].load() > before; }, 3000));
        EXPECT_FALSE(done_.load());
    }

    bool session_ends_within(int timeout_ms) {
        if (!wait_for([this] { return done_.load(); }, timeout_ms)) return false;
        // The join happens only after done_ is set, so it cannot block for long.
        session_.join();
        return true;
    }

    void hang_up() {
        // Closing the peer's end is the hang-up. The session must notice it and return within 3 s.
        channel_close(peer_);
        peer_ = nullptr;
        EXPECT_TRUE(session_ends_within(3000));
    }

    FakeAudio audio_;  // the video sessions' sound device: never the real one
    RecordingSink sink_;
    SecureChannel* peer_ = nullptr;
    std::unique_ptr<CallState> call_;
    std::thread session_;
    std::atomic<bool> done_{false};
};

// A 640 x 480 picture: black on the left half, white on the right half.
std::vector<uint8_t> half_white_picture() {
    // Columns 320 to 639 are white in all four bytes, and the left half is black.
    std::vector<uint8_t> p(640 * 480 * 4);
    for (size_t i = 0; i < 640 * 480; ++i) std::memset(&p[i * 4], (i % 640) >= 320 ? 255 : 0, 4);
    return p;
}

TEST_F(CameraCallTest, PortraitStreamAndLandscapePreview) {
    g_plan.fill = half_white_picture();
    g_plan.pictures = 3;
    start();
    ASSERT_FALSE(HasFatalFailure());

    // Type 1: announced 480 wide and 640 high, then the parameter sets.
    std::string config = next_media_packet();
    // The 9-byte header is the type byte, then width and height of 4 bytes each. It is followed by
    // the fake encoder's 3-byte "SPS".
    ASSERT_EQ(config.size(), 9u + 3);
    EXPECT_EQ(config[0], 1);
    // The camera gives 640 x 480, but the stream is announced as 480 wide and 640 high, because
    // the rotation turns it upright.
    EXPECT_EQ(be32_at(config, 1), 480u);
    EXPECT_EQ(be32_at(config, 5), 640u);
    EXPECT_EQ(config.substr(9), "SPS");

    // Type 2: capture time in microseconds of the camera's clock, keyframe flag, access unit.
    std::string frame = next_media_packet();
    // The 13 header bytes are type 1 + time 8 + keyframe 4, followed by the fake's 7-byte access
    // unit.
    ASSERT_EQ(frame.size(), 13u + 7);
    EXPECT_EQ(frame[0], 2);
    // The first picture is taken at fake 1000 ms, and 1000 ms * 1000 = 1,000,000 µs. The remainder
    // check below shows the capture time is whole milliseconds.
    EXPECT_GE(be64_at(frame, 1), 1000u * 1000);
    EXPECT_EQ(be64_at(frame, 1) % 1000, 0u);
    EXPECT_EQ(be32_at(frame, 9), 1u);
    EXPECT_EQ(frame.substr(13), std::string("FRM\0\0\0\0", 7));
    std::string second = next_media_packet();
    ASSERT_EQ(second.size(), 20u);
    // Only the first frame is flagged as a keyframe.
    EXPECT_EQ(be32_at(second, 9), 0u);

    ASSERT_TRUE(camera_done());
    FakeEncoderRecord encoder = fake_encoder_record();
    EXPECT_EQ(encoder.width, 480);
    EXPECT_EQ(encoder.height, 640);
    EXPECT_EQ(encoder.fps, 15);
    EXPECT_EQ(encoder.bitrate, 4000000);
    EXPECT_FALSE(encoder.had_options);
    // The camera's right (white) half is the top of the portrait picture.
    ASSERT_EQ(encoder.last_i420.size(), 480u * 640 * 3 / 2);
    // Bytes 0 and 479 are the ends of the top luma row and must be bright; byte 480 * 639 starts
    // the bottom row and must be dark.
    EXPECT_GT(encoder.last_i420[0], 200);
    EXPECT_GT(encoder.last_i420[479], 200);
    EXPECT_LT(encoder.last_i420[480 * 639], 30);
    {
        // The preview in slot 1 keeps the camera's landscape picture, unrotated and byte for byte.
        // Slot 0 stays empty because the peer sends no video.
        const FramePtr preview = frame_latest(1);
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(preview->width, 640);
        EXPECT_EQ(preview->height, 480);
        EXPECT_EQ(preview->pixels, half_white_picture());
        EXPECT_EQ(frame_latest(0), nullptr);
        AppLock g(g_app.lock);
        // When the camera thread finishes, the call no longer refers to a camera.
        EXPECT_EQ(call_->camera, nullptr);
    }
    EXPECT_EQ(log_lines_with("CAMERA width=640 height=480 targetFPS=15 bitrate=4000000"), 1);
    // The camera's end of stream ends neither the call nor quietly anything else.
    EXPECT_EQ(log_lines_with("CAMERA_ERROR"), 0);
    EXPECT_TRUE(sink_.status_texts().empty());
    expect_call_goes_on();
    hang_up();
}

// The fake delivers 30 pictures over just under one fake second. A target rate of 15 or 10 keeps
// that many, while 60 can get no more than the 30 that arrive.
TEST_F(CameraCallTest, PacingThinsThirtyPicturesPerSecondToTheTargetRate) {
    const struct {
        int32_t fps;
        int sent;
    } cases[] = {{15, 15}, {30, 30}, {10, 10}, {60, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fps " << c.fps);
        {
            AppLock g(g_app.lock);
            g_app.settings.fps = c.fps;
        }
        g_fake_encoded_pictures = 0;
        g_sources_opened = 0;
        start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(camera_done());
        EXPECT_EQ(g_fake_encoded_pictures.load(), c.sent);
        EXPECT_TRUE(
            wait_for([&] { return g_media_counters.sent[2].load() == uint64_t(c.sent); }, 3000));
        hang_up();
        // The next case starts with a fresh CallState. hang_up has already joined the session that
        // used this one.
        call_.reset();
    }
}

struct FailureCase {
    const char* name;
    std::function<void()> arrange;
    const char* logged;
};

// This gives gtest the case name to print when it reports the parameter.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CameraFailureTest : public CameraCallTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// Each case arranges one failure. `logged` is the code text that must follow "CAMERA_ERROR " in
// the log.
const FailureCase kFailures[] = {
    {"DeviceIndexBeyondTheList",
     [] {
         AppLock g(g_app.lock);
         g_app.settings.camera = 2;
     },
     "HRESULT=0x80070057"},
    {"NoNativeSizeFits",
     [] {
         g_plan.sizes = {{1920, 1200}, {641, 480}};
     },
     "HRESULT=0xc00d36b4"},
    {"NoEncoder", [] { g_fake_encoder_opens = false; }, "HRESULT=0x80004005"},
    {"NoParameterSets", [] { g_fake_parameter_sets = false; }, "HRESULT=0x80004005"},
    {"DeviceWillNotStart", [] { g_plan.start_error = camera_error_from_errno(EBUSY); },
     "HRESULT=0x80070010"},
    {"ReadFails", [] { g_plan.read_error = camera_error_from_errno(ENODEV); },
     "HRESULT=0x80070013"},
};

TEST_P(CameraFailureTest, LogsTheCauseTellsTheUserOnceAndTheCallGoesOn) {
    GetParam().arrange();
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The thread reports after its clean-up: the source is gone by then.
    ASSERT_TRUE(wait_for([this] { return log_lines_with("CAMERA_ERROR") == 1; }, 3000));
    EXPECT_EQ(g_sources_alive.load(), 0);
    EXPECT_EQ(log_lines_with(std::string("CAMERA_ERROR ") + GetParam().logged), 1);
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{kCameraUnavailable});
    EXPECT_EQ(g_fake_encoded_pictures.load(), 0);
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(call_->camera, nullptr);
    }
    expect_call_goes_on();
    hang_up();
    // Hanging up adds no second notice: the user was told once.
    EXPECT_EQ(sink_.status_texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Camera, CameraFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Hanging up must wake a camera read that waits for a picture (camera_abort), and the read that
// fails because of it is no camera fault.
TEST_F(CameraCallTest, HangingUpWakesABlockedReadWithoutANotice) {
    // The camera's read blocks until it is woken, with no picture ever delivered.
    g_plan.block = true;
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The config packet is sent before the first read, so it arrives even while the read waits.
    ASSERT_EQ(next_media_packet()[0], 1);
    ASSERT_TRUE(wait_for([] { return g_read_blocked.load(); }, 3000));
    {
        AppLock g(g_app.lock);
        EXPECT_NE(call_->camera, nullptr);
    }
    auto begin = std::chrono::steady_clock::now();
    hang_up();
    // Two seconds is well under the read's 5 s timeout, so the session must have woken the read
    // rather than waited for it to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(g_sources_alive.load(), 0);
    EXPECT_EQ(log_lines_with("CAMERA_ERROR"), 0);
    EXPECT_TRUE(sink_.status_texts().empty());
    // Only the hang-up stopped the session, and it is logged once as closed.
    EXPECT_EQ(log_lines_with("MEDIA_STOP closed"), 1);
}

}  // namespace
