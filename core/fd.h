#pragma once
// Owning holders for the resources the core hands around: a file descriptor, a malloc'd text and
// a stdio stream. Each closes or frees what it holds when it goes out of scope.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

// Owns one file descriptor (-1: none).
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the returned descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close succeeded: on some file systems a failed close is
    // the only sign that written data was lost.
    bool close_checked() {
        if (fd_ < 0) return true;
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

  private:
    int fd_;
};

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
// A NUL-terminated text allocated with malloc (the C-style results of json_quote, build_request,
// channel_recv_frame, ...).
using HeapText = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
