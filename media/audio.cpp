// Call audio on PulseAudio: the capture thread (default source -> type-3 packets) and the
// playback sink (type-3 packets -> default sink) with its ring of 12 entries and drop rule.
#include "media/audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "calls/call_state.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/log.h"
#include "media/stream.h"

namespace {

// The capture side takes at most this many pieces per pass before it sleeps again, so that it
// sees the ended flag even when the server has a backlog.
constexpr int kCapturePiecesPerPass = 6;
constexpr auto kCapturePoll = std::chrono::milliseconds(4);
// Without these the server buffers about 2 s in each direction.
constexpr uint32_t kPlaybackTargetBytes = 60 * 32;  // 60 ms at 32,000 bytes per second
constexpr uint32_t kCaptureFragmentBytes = kAudioPieceBytes;

// The server's report of whether a stream plays lags by up to one piece; a stream that holds
// this much beyond its start threshold and still does not play is waiting for its device.
constexpr int64_t kStartSlackBytes = 2 * kAudioPieceBytes;

const pa_sample_spec kSampleSpec = {PA_SAMPLE_S16LE, kAudioRate, 1};
const uint8_t kSilence[kPlaybackBufferBytes] = {};

std::atomic<AudioBackend*> g_backend{nullptr};

class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

void wake_context_waiter(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void wake_stream_waiter(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// One server connection carrying one stream, like the simple API's, but the stream carries the
// properties that route it through the echo canceller (the simple API cannot set stream
// properties, and the PULSE_PROP environment would reach every program this client starts), and
// no call waits for the server once the stream runs.
class PulseStream {
  public:
    ~PulseStream() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // 0, or the server's error code.
    int open(bool playback) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return PA_ERR_INTERNAL;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ORLIX Deru");
        if (!context_) return PA_ERR_INTERNAL;
        pa_context_set_state_callback(context_, wake_context_waiter, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            return pa_context_errno(context_);
        }
        if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;
        LoopLock lock(loop_);
        for (;;) {
            pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return pa_context_errno(context_);
            pa_threaded_mainloop_wait(loop_);
        }

        pa_proplist* props = pa_proplist_new();
        if (!props) return PA_ERR_INTERNAL;
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_proplist_sets(props, PA_PROP_FILTER_WANT, "echo-cancel");
        stream_ = pa_stream_new_with_proplist(context_, playback ? "Call playback" : "Call capture",
                                              &kSampleSpec, nullptr, props);
        pa_proplist_free(props);
        if (!stream_) return pa_context_errno(context_);
        pa_stream_set_state_callback(stream_, wake_stream_waiter, loop_);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int result;
        if (playback) {
            attr.tlength = kPlaybackTargetBytes;
            // No interpolated timing: its estimate stands still until the server reports the
            // stream as started and reads 0 for the first seconds, just while a backlog piles
            // up. queued() asks for the server's figures instead.
            result = pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                                nullptr, nullptr);
        } else {
            attr.fragsize = kCaptureFragmentBytes;
            result = pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY);
        }
        if (result < 0) return pa_context_errno(context_);
        for (;;) {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return pa_context_errno(context_);
            pa_threaded_mainloop_wait(loop_);
        }
        return 0;
    }

  protected:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

class PulseInput : public AudioInput, public PulseStream {
  public:
    long read(uint8_t* piece, size_t capacity) override {
        const size_t want = std::min(capacity, kAudioPieceBytes);
        LoopLock lock(loop_);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return -1;
        // The server delivers fragments of its own size; a fragment only partly taken stays
        // peeked (offset_) until the next piece has taken the rest.
        while (filled_ < want) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream_, &data, &length) < 0) return -1;
            if (length == 0) return 0;
            const size_t take = std::min(length - offset_, want - filled_);
            if (!data) {
                // A hole in the record buffer carries no samples.
                offset_ = length;
            } else {
                std::memcpy(pending_ + filled_, static_cast<const uint8_t*>(data) + offset_, take);
                filled_ += take;
                offset_ += take;
            }
            if (offset_ == length) {
                pa_stream_drop(stream_);
                offset_ = 0;
            }
        }
        std::memcpy(piece, pending_, want);
        filled_ = 0;
        return static_cast<long>(want);
    }

  private:
    uint8_t pending_[kAudioPieceBytes] = {};
    size_t filled_ = 0;
    size_t offset_ = 0;
};

class PulseOutput : public AudioOutput, public PulseStream {
  public:
    bool write(const uint8_t* bytes, size_t length) override {
        LoopLock lock(loop_);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
        // While the device takes nothing from this stream (a sink still playing what it had
        // rendered ahead before the stream joined, or one waking up), everything written waits
        // and would later delay the whole call. Beyond what the server needs to start (and a
        // slack for its lagging report), newer pieces are discarded instead.
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
        if (timing && attr && !timing->playing && !timing->write_index_corrupt &&
            timing->write_index - timing->read_index >=
                static_cast<int64_t>(attr->prebuf + kStartSlackBytes)) {
            return true;
        }
        // Writing past the requested amount never waits: the server keeps it in the stream's
        // buffer, and the ring above bounds how much that can be.
        return pa_stream_write(stream_, bytes, length, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    }

    uint64_t queued() override {
        LoopLock lock(loop_);
        // The figures come from the server's last timing report; asking for the next one on
        // every look keeps them one piece old at most (one round trip to a local server).
        if (pa_operation* o = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
            pa_operation_unref(o);
        }
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return 0;
        // What the stream's buffer holds, and while it plays, what the device holds of it.
        // (pa_stream_get_latency answers another question: how long a sample written now would
        // wait, which includes the device's latency even when nothing of ours is left.)
        uint64_t bytes = timing->write_index > timing->read_index
                             ? static_cast<uint64_t>(timing->write_index - timing->read_index)
                             : 0;
        if (timing->playing) bytes += pa_usec_to_bytes(timing->sink_usec, &kSampleSpec);
        return bytes;
    }

    uint64_t steady() override {
        LoopLock lock(loop_);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (!attr || !timing) return 0;
        return attr->prebuf + pa_usec_to_bytes(timing->configured_sink_usec, &kSampleSpec);
    }
};

class PulseBackend : public AudioBackend {
  public:
    std::unique_ptr<AudioInput> open_input(int* error) override {
        auto input = std::make_unique<PulseInput>();
        *error = input->open(false);
        if (*error) return nullptr;
        return input;
    }
    std::unique_ptr<AudioOutput> open_output(int* error) override {
        auto output = std::make_unique<PulseOutput>();
        *error = output->open(true);
        if (*error) return nullptr;
        return output;
    }
};

AudioBackend* backend() {
    AudioBackend* b = g_backend.load();
    return b ? b : pulse_audio_backend();
}

}  // namespace

AudioBackend* pulse_audio_backend() {
    static PulseBackend pulse;
    return &pulse;
}

void audio_set_backend(AudioBackend* b) {
    g_backend = b;
}

void audio_capture_thread(CallState* call) {
    audio_capture_run(call, media_send);
}

void audio_capture_run(CallState* call, AudioSendFn send) {
    int error = 0;
    std::unique_ptr<AudioInput> input = backend()->open_input(&error);
    if (!input) {
        log_event("MIC_ERROR", "pa_open=%d", error);
        post_status("Microphone unavailable; check the system sound settings");
        return;
    }
    uint8_t packet[1 + kAudioPieceBytes];
    packet[0] = kPacketAudio;
    while (g_app.running.load() && !call->ended.load()) {
        for (int i = 0; i < kCapturePiecesPerPass; ++i) {
            long n = input->read(packet + 1, kAudioPieceBytes);
            if (n < 0) return;  // the source went away: the call goes on without outgoing sound
            if (n == 0) break;
            const size_t bytes = std::min(static_cast<size_t>(n), kAudioPieceBytes) & ~size_t{1};
            // Muting sends silence rather than nothing, so the far end hears the same rate.
            if (call->mic_muted.load()) std::memset(packet + 1, 0, bytes);
            if (bytes > 0 && !send(call, packet, bytes + 1)) return;
        }
        std::this_thread::sleep_for(kCapturePoll);
    }
}

bool PlaybackSink::open() {
    int error = 0;
    output_ = backend()->open_output(&error);
    std::fill(std::begin(end_), std::end(end_), 0);
    written_ = 0;
    cursor_ = 0;
    over_limit_ = 0;
    if (!output_) {
        post_status("Audio playback device unavailable");
        return false;
    }
    return true;
}

bool PlaybackSink::play(const CallState* call, const uint8_t* packet, uint32_t length) {
    if (!output_) return true;
    if (length > kMaxAudioPacket || length % 2 == 0) return false;
    // An entry is busy until the server has played everything up to its end.
    const uint64_t queued = output_->queued();
    // The queue drains only as fast as it fills, so audio that piled up (a device that started
    // late, a burst after a stall) would delay every later piece for the rest of the call. Once
    // the queue stood above the server's steady level by more than the margin for a while,
    // arriving packets are dropped until it is back within: the excess goes once, and what
    // plays next is current. A queue above the limit only now and then is left alone.
    const bool over_limit = queued > output_->steady() + kPlaybackBacklogMargin;
    if (!over_limit) {
        over_limit_ = 0;
    } else if (over_limit_ >= kPlaybackBacklogHold) {
        return true;  // dropped, the cursor stays
    }
    const uint64_t played = written_ > queued ? written_ - queued : 0;
    size_t slot = kPlaybackBuffers;
    for (size_t i = 0; i < kPlaybackBuffers; ++i) {
        size_t k = (cursor_ + i) % kPlaybackBuffers;
        if (end_[k] <= played) {
            slot = k;
            break;
        }
    }
    if (slot == kPlaybackBuffers) return true;  // all busy: dropped, the cursor stays
    // An entry that handed nothing to the server is free again at once.
    end_[slot] = 0;
    const size_t bytes = length - 1;
    if (bytes > 0) {
        const uint8_t* samples = call->speaker_muted.load() ? kSilence : packet + 1;
        if (output_->write(samples, bytes)) {
            written_ += bytes;
            end_[slot] = written_;
            if (over_limit) over_limit_ += bytes;
        }
    }
    cursor_ = (slot + 1) % kPlaybackBuffers;
    return true;
}

void PlaybackSink::close() {
    output_.reset();
}
