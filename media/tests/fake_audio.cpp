/*
 * Implements the FakeAudio open calls and two stream classes that hold a raw pointer back to the
 * device, so the device must outlive every stream. Each open counts the attempt and reports the
 * configured error, returning null when that error is set. Otherwise it raises open_streams, which
 * the stream's destructor lowers again, so open_streams is the number of live streams. Playback
 * fields are read and changed under the device's mutex.
 */
#include "media/tests/fake_audio.h"

namespace {

class FakeInput : public AudioInput {
  public:
    explicit FakeInput(FakeAudio* device) : device_(device) {}
    ~FakeInput() override {
        std::lock_guard<std::mutex> g(device_->m);
        --device_->open_streams;
    }
    long read(uint8_t* piece, size_t capacity) override {
        // Calls source without holding m, so a source may lock m itself.
        return device_->source ? device_->source(piece, capacity) : 0;
    }

  private:
    FakeAudio* device_;
};

class FakeOutput : public AudioOutput {
  public:
    explicit FakeOutput(FakeAudio* device) : device_(device) {}
    ~FakeOutput() override {
        std::lock_guard<std::mutex> g(device_->m);
        --device_->open_streams;
    }
    bool write(const uint8_t* bytes, size_t length) override {
        std::lock_guard<std::mutex> g(device_->m);
        device_->written.emplace_back(reinterpret_cast<const char*>(bytes), length);
        device_->written_bytes += length;
        return true;
    }
    uint64_t queued() override {
        std::lock_guard<std::mutex> g(device_->m);
        // With plays_at_once the queue is always 0. Otherwise 300 bytes written and 100 played
        // report 200.
        if (device_->plays_at_once) device_->played_bytes = device_->written_bytes;
        return device_->written_bytes - device_->played_bytes;
    }
    uint64_t steady() override {
        std::lock_guard<std::mutex> g(device_->m);
        return device_->steady_bytes;
    }

  private:
    FakeAudio* device_;
};

}  // namespace

std::unique_ptr<AudioInput> FakeAudio::open_input(int* error) {
    std::lock_guard<std::mutex> g(m);
    ++input_opens;
    *error = input_error;
    if (input_error) return nullptr;
    ++open_streams;
    return std::make_unique<FakeInput>(this);
}

std::unique_ptr<AudioOutput> FakeAudio::open_output(int* error) {
    std::lock_guard<std::mutex> g(m);
    ++output_opens;
    *error = output_error;
    if (output_error) return nullptr;
    ++open_streams;
    return std::make_unique<FakeOutput>(this);
}
