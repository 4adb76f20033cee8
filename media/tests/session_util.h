#pragma once
// What the media session tests share besides the fakes: a polling wait for a condition that
// another thread brings about, and the big-endian integers of media packets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Polls done every 5 ms; false when it did not become true within timeout_ms.
inline bool wait_for(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The four bytes of v, most significant first.
inline std::string be32(uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
}
