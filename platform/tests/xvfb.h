#pragma once
// A private X server for the tests and benchmarks that need a real display: Xvfb on a free
// display number of its own choosing, stopped when the object goes. It leaves DISPLAY alone.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>

class Xvfb {
  public:
    // Starts Xvfb with one screen of width x height pixels at depth bits; display() stays empty
    // when it cannot run.
    Xvfb(int width, int height, int depth = 24);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }                       // the server, -1 without one

  private:
    pid_t pid_ = -1;
    int reader_ = -1;
    std::string display_;
};

// The keycode that gives keysym at level 0 in the server's keyboard map; 0 when none does.
uint8_t xvfb_keycode(xcb_connection_t* c, uint32_t keysym);

// Points $DISPLAY at display for its lifetime and then restores it (or unsets it when it was not
// set): the backends under test connect to whatever $DISPLAY names.
class ScopedDisplay {
  public:
    explicit ScopedDisplay(const std::string& display);
    ~ScopedDisplay();
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

  private:
    std::string saved_;
    bool had_ = false;
};
