// Cameras through Video4Linux: the /dev/video* nodes that capture video (metadata and output nodes
// are skipped), their native sizes, and capture through libv4l2, whose libv4lconvert turns any
// native format into 24-bit BGR; the source widens that to the 32-bit BGRX the camera path takes.
#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/fd.h"
#include "media/camera.h"

namespace {

// The native types the size choice looks at, as many as the other builds read.
constexpr size_t kMaxNativeSizes = 256;
// Four mmap buffers are requested, but the driver may grant a different count; start maps however
// many it grants and fails only when it grants none.
constexpr uint32_t kBufferCount = 4;

// A capture node's device path and its card name, which is "Camera" when the driver leaves the
// card field empty.
struct Node {
    std::string path;
    std::string name;
};

// Retries while a signal interrupts the call (EINTR), so a signal during a blocking request is not
// reported as a failure; errno from the last attempt stays for the caller.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = v4l2_ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The system's side of the device list: the entries of /dev and VIDIOC_QUERYCAP on a node.
class SystemProbe : public V4l2Probe {
  public:
    // Every name readdir returns, "." and ".." included, or an empty list when /dev cannot be
    // opened; picking out the video nodes is left to video_node_paths.
    std::vector<std::string> dev_entries() override {
        std::vector<std::string> names;
        if (DIR* dir = opendir("/dev")) {
            while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
            closedir(dir);
        }
        return names;
    }
    // Uses plain open and ioctl rather than libv4l2, non-blocking so a busy device does not stall
    // the listing; UniqueFd closes the descriptor on every return.
    bool query_capability(const std::string& path, v4l2_capability* cap) override {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        return fd.valid() && ioctl(fd.get(), VIDIOC_QUERYCAP, cap) == 0;
    }
};

SystemProbe g_system_probe;
// Null means the system probe; atomic so a probe swapped in on one thread is seen by a listing on
// another.
std::atomic<V4l2Probe*> g_probe{nullptr};

V4l2Probe* probe() {
    V4l2Probe* p = g_probe.load();
    return p ? p : &g_system_probe;
}

// "video0", "video1", ..., "video10" in number order.
std::vector<std::string> video_node_paths() {
    // Only names of "video" followed by nothing but digits are kept: "video" alone and "video0a"
    // are skipped.
    std::vector<std::pair<unsigned long, std::string>> found;
    for (const std::string& name : probe()->dev_entries()) {
        const char* digits = name.c_str() + 5;
        if (name.compare(0, 5, "video") != 0 || !*digits ||
            std::strspn(digits, "0123456789") != std::strlen(digits))
            continue;
        found.emplace_back(std::strtoul(digits, nullptr, 10), "/dev/" + name);
    }
    // Pairs sort by number first, so video2 (2) precedes video10 (10), which plain string order
    // would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
}

// The nodes that deliver video pictures; a camera usually has a second node for metadata only.
std::vector<Node> capture_nodes() {
    std::vector<Node> nodes;
    for (const std::string& path : video_node_paths()) {
        v4l2_capability cap{};
        if (!probe()->query_capability(path, &cap)) continue;
        // device_caps describes this node alone when V4L2_CAP_DEVICE_CAPS is set; a metadata node
        // lacks VIDEO_CAPTURE there and is skipped.
        const uint32_t caps =
            (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        // The card field is a fixed array that need not end in a NUL, so strnlen bounds the name
        // by its size.
        std::string name(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        nodes.push_back({path, name.empty() ? "Camera" : name});
    }
    return nodes;
}

// Sizes can be listed at any time; start sets the format, maps the buffers and streams, and read
// is only useful after start succeeds. The destructor undoes whatever start got through, even when
// it failed partway.
class V4l2Source : public MediaSource {
  public:
    explicit V4l2Source(int fd) : fd_(fd) {}
    // STREAMOFF only if streaming began; a REQBUFS with a count of zero (req is zeroed) releases
    // the driver's buffers, and only after every mapping is unmapped.
    ~V4l2Source() override {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (const Mapping& m : mappings_) v4l2_munmap(m.start, m.length);
        if (!mappings_.empty()) {
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            xioctl(fd_, VIDIOC_REQBUFS, &req);
        }
        v4l2_close(fd_);
    }

    std::vector<CameraSize> native_sizes(int32_t want_width, int32_t want_height) override {
        std::vector<CameraSize> sizes;
        v4l2_fmtdesc format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Formats are walked by index until the ioctl fails past the last one, with at most
        // kMaxNativeSizes entries in all.
        for (; sizes.size() < kMaxNativeSizes && xioctl(fd_, VIDIOC_ENUM_FMT, &format) == 0;
             ++format.index) {
            // Formats libv4l2 adds by conversion repeat the sizes of the native ones.
            if (format.flags & V4L2_FMT_FLAG_EMULATED) continue;
            v4l2_frmsizeenum size{};
            size.pixel_format = format.pixelformat;
            for (;
                 sizes.size() < kMaxNativeSizes && xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) == 0;
                 ++size.index) {
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    add_size(&sizes, size.discrete.width, size.discrete.height);
                    continue;
                }
                // A stepwise or continuous range is clamped to 65535 per field and expanded by
                // add_camera_size_range around the wanted size, then added up to the same cap.
                const v4l2_frmsize_stepwise& s = size.stepwise;
                std::vector<CameraSize> range;
                add_camera_size_range(&range, {clamp(s.min_width), clamp(s.min_height)},
                                      {clamp(s.max_width), clamp(s.max_height)},
                                      {clamp(s.step_width), clamp(s.step_height)}, want_width,
                                      want_height);
                for (const CameraSize& r : range)
                    if (sizes.size() < kMaxNativeSizes) sizes.push_back(r);
                break;  // a range is the format's only entry
            }
        }
        return sizes;
    }

    // Asks libv4l2 for BGR24 at the requested size; the driver may adjust the size, and the size
    // it settles on is what the outputs report.
    uint32_t start(int32_t width, int32_t height, int32_t* out_width,
                   int32_t* out_height) override {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = static_cast<uint32_t>(width);
        fmt.fmt.pix.height = static_cast<uint32_t>(height);
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return camera_error_from_errno(errno);
        // Anything but BGR24, or a side outside 1 ... 4096, means the conversion could not give a
        // usable picture.
        if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24 || fmt.fmt.pix.width < 1 ||
            fmt.fmt.pix.height < 1 || fmt.fmt.pix.width > 4096 || fmt.fmt.pix.height > 4096)
            return kCameraNoFormat;
        width_ = static_cast<int32_t>(fmt.fmt.pix.width);
        height_ = static_cast<int32_t>(fmt.fmt.pix.height);
        // bytesperline may be zero or include padding; a row is at least width * 3, e.g. 640 wide
        // with bytesperline 0 gives 1920.
        row_bytes_ = std::max<size_t>(fmt.fmt.pix.bytesperline, static_cast<size_t>(width_) * 3);

        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return camera_error_from_errno(errno);
        // A granted count of zero is treated as out of memory.
        if (req.count < 1) return camera_error_from_errno(ENOMEM);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return camera_error_from_errno(errno);
            void* start = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                    buf.m.offset);
            if (start == MAP_FAILED) return camera_error_from_errno(errno);
            // The mapping is recorded before QBUF so the destructor unmaps it even if queueing
            // fails.
            mappings_.push_back({start, buf.length});
            if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return camera_error_from_errno(errno);
        }
        // The BGRX picture read hands out: width * height * 4 bytes, at most 4096 * 4096 * 4 = 64
        // MiB.
        pixels_.reset(new (std::nothrow)
                          uint8_t[static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4]);
        if (!pixels_) return kCameraOutOfMemory;
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return camera_error_from_errno(errno);
        streaming_ = true;
        *out_width = width_;
        *out_height = height_;
        return 0;
    }

    CameraRead read(CameraPicture* picture, uint32_t* error) override {
        if (!streaming_) {
            *error = kCameraFail;
            return CameraRead::kError;
        }
        // With a timeout of -1, kTimeOut yields no picture rather than an error; shut-down and
        // failure end reading.
        switch (wait(fd_, -1)) {
            case Wait::kShutDown:
                *error = kCameraShutDown;
                return CameraRead::kError;
            case Wait::kFailed:
                // A camera pulled out reports an error on its descriptor.
                *error = camera_error_from_errno(ENODEV);
                return CameraRead::kError;
            case Wait::kTimeOut:
                return CameraRead::kNoPicture;
            case Wait::kReady:
                break;
        }
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
            // libv4l2 also answers EAGAIN for a picture it could not convert.
            if (errno == EAGAIN) return CameraRead::kNoPicture;
            *error = camera_error_from_errno(errno);
            return CameraRead::kError;
        }
        // The last row needs only width * 3 bytes, not a full row_bytes: 640 x 480 with row_bytes
        // 2048 needs 2048 * 479 + 1920 = 982912 bytes used.
        bool whole = buf.index < mappings_.size() &&
                     buf.bytesused >= row_bytes_ * static_cast<size_t>(height_ - 1) +
                                          static_cast<size_t>(width_) * 3 &&
                     !(buf.flags & V4L2_BUF_FLAG_ERROR);
        if (whole) widen(static_cast<const uint8_t*>(mappings_[buf.index].start));
        // The buffer is copied before it is requeued, because once queued the driver may refill
        // it; it is requeued even when incomplete so it stays in rotation.
        if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) {
            *error = camera_error_from_errno(errno);
            return CameraRead::kError;
        }
        if (!whole) return CameraRead::kNoPicture;
        // The picture points into pixels_, which the next whole picture overwrites.
        picture->data = pixels_.get();
        picture->length = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
        picture->stride = width_ * 4;
        return CameraRead::kPicture;
    }

  private:
    struct Mapping {
        void* start;
        size_t length;
    };

    // Capping at 65535 keeps the int32 cast from turning a huge value such as 0xFFFFFFFF negative.
    static int32_t clamp(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, 65535)); }

    static void add_size(std::vector<CameraSize>* sizes, uint32_t width, uint32_t height) {
        // Sizes outside 1 ... 4096 do not count at all.
        if (width >= 1 && height >= 1 && width <= 4096 && height <= 4096)
            sizes->push_back({static_cast<int32_t>(width), static_cast<int32_t>(height)});
    }

    // Copies each BGR triple and sets the fourth byte to 0xFF; input rows advance by row_bytes_,
    // skipping any padding, output rows are packed at width * 4.
    void widen(const uint8_t* bgr) {
        uint8_t* out = pixels_.get();
        for (int32_t y = 0; y < height_; ++y) {
            const uint8_t* in = bgr + static_cast<size_t>(y) * row_bytes_;
            for (int32_t x = 0; x < width_; ++x, in += 3, out += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 0xFF;
            }
        }
    }

    int fd_;
    bool streaming_ = false;
    int32_t width_ = 0;
    int32_t height_ = 0;
    size_t row_bytes_ = 0;
    std::vector<Mapping> mappings_;
    std::unique_ptr<uint8_t[]> pixels_;
};

class V4l2Devices : public CameraDevices {
  public:
    std::vector<std::string> names() override {
        std::vector<std::string> names;
        for (Node& node : capture_nodes()) names.push_back(std::move(node.name));
        return names;
    }

    // The nodes are listed again here, so the index refers to the current order, which can differ
    // from an earlier names() call if cameras come or go.
    MediaSource* open(int32_t index, uint32_t* error) override {
        std::vector<Node> nodes = capture_nodes();
        if (index < 0 || static_cast<size_t>(index) >= nodes.size()) {
            *error = kCameraBadIndex;
            return nullptr;
        }
        int fd = v4l2_open(nodes[static_cast<size_t>(index)].path.c_str(),
                           O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = camera_error_from_errno(errno);
            return nullptr;
        }
        // The source owns the descriptor and closes it on destruction; if allocation fails it is
        // closed here and null returned with the error set.
        MediaSource* source = new (std::nothrow) V4l2Source(fd);
        if (!source) {
            v4l2_close(fd);
            *error = kCameraOutOfMemory;
        }
        return source;
    }
};

}  // namespace

// Passing null restores the system probe.
void camera_set_v4l2_probe(V4l2Probe* probe) {
    g_probe.store(probe);
}

CameraDevices* camera_v4l2_devices() {
    // A single instance for the process, created on first use.
    static V4l2Devices devices;
    return &devices;
}
