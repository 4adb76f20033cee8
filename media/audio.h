#pragma once
// Call audio: 16-bit PCM, mono, 16 kHz, in 20 ms pieces as type-3 media packets. The capture
// thread turns the default source into packets; the playback sink plays received packets on the
// default sink. The sound server sits behind a small device interface so that tests can stand in.

#include <cstddef>
#include <cstdint>
#include <memory>

struct CallState;

constexpr uint32_t kAudioRate = 16000;          // samples per second, one channel
constexpr size_t kAudioPieceBytes = 640;        // 320 samples = 20 ms
constexpr size_t kPlaybackBuffers = 12;         // the playback ring
constexpr size_t kPlaybackBufferBytes = 4096;   // sample bytes one received packet may carry
constexpr uint32_t kMaxAudioPacket = 1 + 4096;  // type byte and samples
// Playback drops incoming packets once the queue stood above the server's steady level by more
// than the margin for the whole hold (counted in audio written), until it is back within. The
// server's figures are up to a piece old, so the queue already reads up to a piece high.
constexpr uint64_t kPlaybackBacklogMargin = kAudioPieceBytes;  // 20 ms
constexpr uint64_t kPlaybackBacklogHold = 16000;               // 500 ms

// A recording stream on the default source.
class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // Takes one recorded piece (at most capacity bytes) without waiting: its byte count, 0 while
    // none is complete, -1 when the stream failed.
    virtual long read(uint8_t* piece, size_t capacity) = 0;
};

// A playback stream on the default sink.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
    // Hands samples to the server without waiting; the server plays them in the order written.
    // While the device has not started, what goes beyond the server's start threshold is
    // discarded. False when the stream failed.
    virtual bool write(const uint8_t* bytes, size_t length) = 0;
    // Bytes written and not yet played (0 while the server has not said).
    virtual uint64_t queued() = 0;
    // What queued() stays near while playing without a backlog: the server's start threshold and
    // the device's own latency (0 when unknown).
    virtual uint64_t steady() = 0;
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // Null on failure, with the sound server's error code in *error.
    virtual std::unique_ptr<AudioInput> open_input(int* error) = 0;
    virtual std::unique_ptr<AudioOutput> open_output(int* error) = 0;
};

// The PulseAudio backend (the default).
AudioBackend* pulse_audio_backend();
// Tests put a fake in place; null restores PulseAudio. Set before a stream starts.
void audio_set_backend(AudioBackend* backend);

// Sends one media message; media_send in the client, a recorder in tests.
using AudioSendFn = bool (*)(CallState* call, const void* bytes, size_t length);

// Capture thread entry for kinds "audio" and "video": records until the call's ended flag is set
// or a send fails. Without a microphone it logs "MIC_ERROR", posts a status text and returns.
void audio_capture_thread(CallState* call);
void audio_capture_run(CallState* call, AudioSendFn send);

// The receive side, touched only by the media session's receive loop.
class PlaybackSink {
  public:
    // Opens the default sink; on failure posts "Audio playback device unavailable" and stays
    // closed, so that received sound is ignored.
    bool open();
    // Plays one type-3 packet of length bytes (type byte included). False for a malformed packet
    // (even length or above kMaxAudioPacket), which ends the session; a closed sink ignores all.
    bool play(const CallState* call, const uint8_t* packet, uint32_t length);
    void close();
    bool is_open() const { return output_ != nullptr; }

  private:
    std::unique_ptr<AudioOutput> output_;
    // Each ring entry is busy until the server has played up to its end; position in bytes
    // written since open.
    uint64_t end_[kPlaybackBuffers] = {};
    uint64_t written_ = 0;
    size_t cursor_ = 0;
    // Bytes written in a row while the queue stood above its limit.
    uint64_t over_limit_ = 0;
};
