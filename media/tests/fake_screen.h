#pragma once
// Stand-ins for the X display in screen tests: an input that records every event (and, through
// the sleep it hands out, every pause) as a line of text, and a capture that serves a picture the
// test paints.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "media/screen.h"
#include "platform/screen.h"

// Lines: "move X Y", "cursor X Y", "left down", "right up", "wheel N" / "hwheel N",
// "key VK down|up [ext]", "sleep MS".
class RecordingInput : public ScreenInput {
  public:
    RecordingInput(int32_t width = 1920, int32_t height = 1080) : width_(width), height_(height) {}
    void move(int32_t x, int32_t y) override { add("move " + num(x) + " " + num(y)); }
    void set_cursor(int32_t x, int32_t y) override { add("cursor " + num(x) + " " + num(y)); }
    void size(int32_t* width, int32_t* height) override {
        *width = width_;
        *height = height_;
    }
    void button(PointerButton which, bool down) override {
        add(std::string(which == PointerButton::kLeft ? "left" : "right") +
            (down ? " down" : " up"));
    }
    void wheel(int32_t amount, bool horizontal) override {
        add((horizontal ? "hwheel " : "wheel ") + num(amount));
    }
    void key(uint32_t vk, bool down, bool extended) override {
        add("key " + num(static_cast<int64_t>(vk)) + (down ? " down" : " up") +
            (extended ? " ext" : ""));
    }
    void sleep(uint32_t ms) { add("sleep " + num(ms)); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }

  private:
    static std::string num(int64_t v) { return std::to_string(v); }
    void add(std::string line) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(std::move(line));
    }
    int32_t width_, height_;
    std::mutex m_;
    std::vector<std::string> events_;
};

// A primary output of a fixed size whose picture the test sets (BGRX, rows top-down, with a
// little padding after each row as displays have).
class FakeCapture : public ScreenCapture {
  public:
    FakeCapture(int32_t width, int32_t height)
        : width_(width),
          height_(height),
          stride_(width * 4 + 16),
          pixels_(static_cast<size_t>(stride_) * static_cast<size_t>(height), 0) {}
    void size(int32_t* width, int32_t* height) override {
        *width = width_;
        *height = height_;
    }
    bool grab(ScreenImage* image) override {
        std::lock_guard<std::mutex> g(m_);
        ++grabs_;
        if (closes_after_ >= 0 && grabs_ > closes_after_) return false;
        *image = ScreenImage{pixels_.data(), stride_};
        return true;
    }
    // From the grab after the first n on, the desktop has ended the capture for reason.
    void close_after(int n, std::string reason) {
        std::lock_guard<std::mutex> g(m_);
        closes_after_ = n;
        close_reason_ = std::move(reason);
    }
    bool closed(std::string* reason) override {
        std::lock_guard<std::mutex> g(m_);
        if (closes_after_ < 0 || grabs_ <= closes_after_) return false;
        *reason = close_reason_;
        return true;
    }
    void set_pixel(int32_t x, int32_t y, uint32_t bgrx) {
        std::lock_guard<std::mutex> g(m_);
        uint8_t* p = pixels_.data() + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bgrx >> (8 * i));
    }
    int grabs() {
        std::lock_guard<std::mutex> g(m_);
        return grabs_;
    }

  private:
    int32_t width_, height_, stride_;
    std::mutex m_;
    std::vector<uint8_t> pixels_;
    int grabs_ = 0;
    int closes_after_ = -1;
    std::string close_reason_;
};
