#pragma once
// A sound device for tests: capture pieces come from a function the test gives, playback writes
// are recorded, and the test says how much of them the device has played.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/audio.h"

class FakeAudio : public AudioBackend {
  public:
    FakeAudio() { audio_set_backend(this); }
    ~FakeAudio() override { audio_set_backend(nullptr); }

    std::unique_ptr<AudioInput> open_input(int* error) override;
    std::unique_ptr<AudioOutput> open_output(int* error) override;

    // Open failures: the error code reported, 0 for a device that opens.
    int input_error = 0;
    int output_error = 0;
    // Called for every read of the capture stream; null reads nothing.
    std::function<long(uint8_t* piece, size_t capacity)> source;

    std::mutex m;
    int input_opens = 0;
    int output_opens = 0;
    int open_streams = 0;
    std::vector<std::string> written;  // every playback write, in order
    uint64_t written_bytes = 0;
    // Bytes the device has played; with plays_at_once it keeps up with every write.
    uint64_t played_bytes = 0;
    bool plays_at_once = true;
    // What the device reports as its steady queue (its start threshold and latency).
    uint64_t steady_bytes = 0;

    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> g(m);
        return written;
    }
};
