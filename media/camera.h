#pragma once
// Camera capture of video calls: the device list, one capture source per call behind a small
// interface (V4L2, the test pattern, or a test's fake), and the camera thread that thins, rotates,
// converts, encodes and sends the pictures and shows the local preview.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/fd.h"

struct CallState;
struct v4l2_capability;

// Result codes of the camera path, logged as "CAMERA_ERROR HRESULT=0x%08lx". They keep the numbers
// the other builds log for the same causes; a failed system call logs 0x8007xxxx with the errno in
// the low 16 bits.
constexpr uint32_t kCameraBadIndex = 0x80070057;     // device index outside the list
constexpr uint32_t kCameraNoFormat = 0xC00D36B4;     // no native size fits
constexpr uint32_t kCameraFail = 0x80004005;         // no encoder, or no parameter sets
constexpr uint32_t kCameraOutOfMemory = 0x8007000E;  // a buffer could not be allocated
constexpr uint32_t kCameraShutDown = 0xC00D3E85;     // a read after the source was shut down
uint32_t camera_error_from_errno(int error);

// The notice a video call shows once when its camera cannot be used.
constexpr const char* kCameraUnavailable =
    "Camera unavailable; call continues without outgoing video";

struct CameraSize {
    int32_t width;
    int32_t height;
};

// One picture of a capture source: rows of at least width * 4 bytes of BGRX, |stride| bytes apart,
// in a buffer of length bytes at data; a negative stride means the buffer holds the rows bottom-up
// (the top row last). Valid until the source's next read.
struct CameraPicture {
    const uint8_t* data;
    size_t length;
    int32_t stride;
};

enum class CameraRead { kPicture, kNoPicture, kEndOfStream, kError };

// An open capture device. It is reference counted because a call's teardown (camera_abort) shuts
// it down from another thread while the camera thread may still be inside read.
struct MediaSource {
    MediaSource();
    virtual ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    // The sizes the device delivers natively, in the device's order (index 0 first). Ranges of
    // sizes are offered as a few sizes within them, among them (want_width, want_height) when it
    // lies inside.
    virtual std::vector<CameraSize> native_sizes(int32_t want_width, int32_t want_height) = 0;
    // Starts capture at a native size; *out_width and *out_height get the size the pictures have.
    // 0, or a result code.
    virtual uint32_t start(int32_t width, int32_t height, int32_t* out_width,
                           int32_t* out_height) = 0;
    // Waits for the next picture. kError sets *error; after shutdown every read ends with an
    // error at once.
    virtual CameraRead read(CameraPicture* picture, uint32_t* error) = 0;

    // Any thread: wakes a read that waits and makes every later read fail.
    void shutdown();
    bool is_shut_down() const { return shut_down_.load(); }
    void add_ref() { refs_.fetch_add(1); }
    void release();  // deletes the source with the last reference

  protected:
    enum class Wait { kReady, kTimeOut, kShutDown, kFailed };
    // Waits until fd (-1: none) is readable, the source is shut down, or timeout_ms passed (-1:
    // no limit).
    Wait wait(int fd, int timeout_ms);

  private:
    UniqueFd wake_;  // an eventfd that shutdown signals
    std::atomic<bool> shut_down_{false};
    std::atomic<int32_t> refs_{1};
};

// The capture devices in their stable order; the setting "camera" indexes this list.
struct CameraDevices {
    virtual ~CameraDevices() = default;
    virtual std::vector<std::string> names() = 0;
    // Opens a device (one reference for the caller); null with *error on failure, kCameraBadIndex
    // for an index outside the list.
    virtual MediaSource* open(int32_t index, uint32_t* error) = 0;
};

// The Video4Linux devices that capture video, in /dev/video* order.
CameraDevices* camera_v4l2_devices();

// What the Video4Linux device list asks the system, so that tests can stand in a device table.
struct V4l2Probe {
    virtual ~V4l2Probe() = default;
    // The entry names of /dev, in any order.
    virtual std::vector<std::string> dev_entries() = 0;
    // VIDIOC_QUERYCAP of the node at path; false when it cannot be opened or asked.
    virtual bool query_capability(const std::string& path, v4l2_capability* cap) = 0;
};
// Borrowed; null restores the system.
void camera_set_v4l2_probe(V4l2Probe* probe);
// One device, "Test pattern": moving colour bars with a picture counter, 30 pictures per second,
// at any even size of 16 ... 1920 x 16 ... 1080.
CameraDevices* camera_test_pattern_devices();
// The devices calls and the settings window use (borrowed; null restores V4L2).
void camera_set_devices(CameraDevices* devices);
CameraDevices* camera_devices();

// Tests pace the camera thread with their own millisecond clock (null restores tick_ms).
void camera_set_clock(uint64_t (*clock)());

// Thread entry of a "video" call's camera (started and joined by the media session).
void camera_thread(CallState* call) EXCLUDES(g_app.lock);

// The settings window's lists. Camera names in device order, *selected the "camera" setting when
// it lies inside the list, else 0.
std::vector<std::string> fill_camera_list(int32_t* selected) EXCLUDES(g_app.lock);
// The sizes of one camera as "W x H" texts, each once, with data width + height * 65536; never
// empty ("320 x 240" when the camera offers nothing usable). *selected is the entry of the
// "width" and "height" settings, else 0.
struct ResolutionEntry {
    std::string text;
    uint32_t data;
};
std::vector<ResolutionEntry> fill_resolution_list(int32_t device, int32_t* selected)
    EXCLUDES(g_app.lock);

// The pieces of the camera path, exposed for the tests and the benchmark.
// The index of the native size nearest to the wanted one (|dw| + |dh|, the earlier on ties) among
// the sizes of at most 1920 x 1080 with even sides; -1 when none qualifies.
int choose_capture_size(const std::vector<CameraSize>& sizes, int32_t want_width,
                        int32_t want_height);
// The sizes a camera with a range of sizes (minimum, maximum, step) offers: the ends, the wanted
// size and the sizes cameras commonly have, those that lie on the range's steps, smallest first.
void add_camera_size_range(std::vector<CameraSize>* out, const CameraSize& min,
                           const CameraSize& max, const CameraSize& step, int32_t want_width,
                           int32_t want_height);
// Copies height rows of width * 4 bytes from a picture into dst, top-down.
void copy_picture(const CameraPicture& picture, int32_t width, int32_t height, uint8_t* dst);
// Turns a BGRA picture a quarter counter-clockwise into dst (height wide, width high): the pixel
// at row y, column x lands at row width - 1 - x, column y.
void rotate_quarter_ccw(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst);
// The test pattern's picture: colour bars shifted by the picture number, which is printed in the
// top-left corner.
void draw_test_pattern(uint8_t* bgrx, int32_t width, int32_t height, uint32_t counter);
