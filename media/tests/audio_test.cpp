// Call audio over a fake sound device: the capture thread's packets and the playback sink's
// length rules and drop rule.
#include "media/audio.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/testing/fakes.h"
#include "media/tests/fake_audio.h"

namespace {

std::vector<std::string> g_sent;
int g_send_fails_at = -1;  // index of the first send that fails, -1 for none

bool record_send(CallState*, const void* bytes, size_t length) {
    if (static_cast<int>(g_sent.size()) == g_send_fails_at) return false;
    g_sent.emplace_back(static_cast<const char*>(bytes), length);
    return true;
}

std::string audio_packet(size_t sample_bytes, char fill) {
    return std::string(1, '\x03') + std::string(sample_bytes, fill);
}

class AudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        g_app.main_window = &sink_;
        log_open(dir_.path().c_str());
        g_sent.clear();
        g_send_fails_at = -1;
    }
    void TearDown() override {
        log_close();
        g_app.main_window = nullptr;
        EXPECT_EQ(audio_.open_streams, 0);
    }
    std::string log_text() {
        std::ifstream in(dir_.path() + "/debug.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir_;
    RecordingSink sink_;
    FakeAudio audio_;
    CallState call_{};
};

// One recorded piece per read: its size and fill byte, and the microphone-muted flag the user
// sets just before it is taken (-1 leaves it).
struct Piece {
    size_t bytes;
    char fill;
    int mute;
};

TEST_F(AudioTest, CaptureSendsEveryPieceAndMutingOnlyZeroesIt) {
    const Piece pieces[] = {
        {640, 'a', -1}, {7, 'b', -1},  // an odd count loses its last byte
        {0, 'c', -1},                  // nothing recorded: nothing sent
        {640, 'd', 1},  {640, 'e', -1}, {2, 'f', -1}, {640, 'g', 0},
    };
    size_t next = 0;
    audio_.source = [&](uint8_t* piece, size_t capacity) -> long {
        EXPECT_EQ(capacity, kAudioPieceBytes);
        if (next == std::size(pieces)) {
            call_.ended = 1;
            return 0;
        }
        const Piece& p = pieces[next++];
        if (p.mute >= 0) call_.mic_muted = static_cast<uint32_t>(p.mute);
        std::memset(piece, p.fill, p.bytes);
        return static_cast<long>(p.bytes);
    };
    audio_capture_run(&call_, record_send);
    const std::vector<std::string> expected = {
        audio_packet(640, 'a'),  audio_packet(6, 'b'),  audio_packet(640, '\0'),
        audio_packet(640, '\0'), audio_packet(2, '\0'), audio_packet(640, 'g'),
    };
    EXPECT_EQ(g_sent, expected);
    EXPECT_TRUE(sink_.status_texts().empty());
}

// Muting changes what is sent, never how often: the same device timing gives the same count.
TEST_F(AudioTest, MutedCaptureKeepsThePacketRate) {
    for (uint32_t muted : {0u, 1u}) {
        SCOPED_TRACE(muted);
        g_sent.clear();
        call_.ended = 0;
        call_.mic_muted = muted;
        int reads = 0;
        audio_.source = [&](uint8_t* piece, size_t) -> long {
            // A piece every fifth poll, ten pieces in all.
            if (++reads % 5 != 0) return 0;
            if (reads > 50) {
                call_.ended = 1;
                return 0;
            }
            std::memset(piece, 0x55, kAudioPieceBytes);
            return kAudioPieceBytes;
        };
        audio_capture_run(&call_, record_send);
        ASSERT_EQ(g_sent.size(), 10u);
        for (const std::string& p : g_sent) {
            EXPECT_EQ(p, audio_packet(640, muted ? '\0' : '\x55'));
        }
    }
}

struct CaptureEnd {
    const char* name;
    int send_fails_at;
    int read_fails_at;
    size_t sent;
};

TEST_F(AudioTest, CaptureEndsSilentlyOnAFailedSendOrDeviceError) {
    const CaptureEnd cases[] = {
        {"send", 2, -1, 2},
        {"first send", 0, -1, 0},
        {"device", -1, 3, 3},
    };
    for (const CaptureEnd& c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        g_send_fails_at = c.send_fails_at;
        int reads = 0;
        audio_.source = [&](uint8_t* piece, size_t) -> long {
            if (reads++ == c.read_fails_at) return -1;
            std::memset(piece, 1, kAudioPieceBytes);
            return kAudioPieceBytes;
        };
        // The call never ends: only the failure can stop the thread.
        audio_capture_run(&call_, record_send);
        EXPECT_EQ(g_sent.size(), c.sent);
        EXPECT_EQ(audio_.open_streams, 0);
    }
    EXPECT_TRUE(sink_.status_texts().empty());
    EXPECT_EQ(log_text().find("MIC_ERROR"), std::string::npos);
}

TEST_F(AudioTest, NoMicrophoneLogsTheErrorAndTellsTheUser) {
    audio_.input_error = 6;
    audio_capture_run(&call_, record_send);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(sink_.status_texts(),
              std::vector<std::string>{"Microphone unavailable; check the system sound settings"});
    EXPECT_NE(log_text().find("MIC_ERROR pa_open=6"), std::string::npos);
}

struct LengthCase {
    uint32_t length;  // type byte included
    bool keeps_session;
    bool written;  // samples reach the device
};

TEST_F(AudioTest, PlaybackPacketLengths) {
    const LengthCase cases[] = {
        {1, true, false},     {3, true, true},      {641, true, true},   {4097, true, true},
        {4098, false, false}, {4099, false, false}, {642, false, false}, {2, false, false},
    };
    std::vector<uint8_t> packet(5000);
    packet[0] = 3;
    for (size_t i = 1; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        audio_.written.clear();
        PlaybackSink sink;
        ASSERT_TRUE(sink.open());
        EXPECT_EQ(sink.play(&call_, packet.data(), c.length), c.keeps_session);
        std::vector<std::string> expected;
        if (c.written) {
            expected.emplace_back(reinterpret_cast<const char*>(packet.data()) + 1, c.length - 1);
        }
        EXPECT_EQ(audio_.writes(), expected);
        sink.close();
    }
}

// Without a device every packet is ignored, even one that would end a session with a device.
TEST_F(AudioTest, PlaybackWithoutADeviceIgnoresEveryPacket) {
    audio_.output_error = 6;
    PlaybackSink sink;
    EXPECT_FALSE(sink.open());
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{"Audio playback device unavailable"});
    std::vector<uint8_t> packet(5000, 3);
    for (uint32_t length : {1u, 641u, 642u, 4099u}) {
        EXPECT_TRUE(sink.play(&call_, packet.data(), length)) << length;
    }
    PlaybackSink never_opened;  // a "view" stream
    EXPECT_TRUE(never_opened.play(&call_, packet.data(), 642));
    EXPECT_TRUE(audio_.writes().empty());
}

TEST_F(AudioTest, PlaybackDropsWhileAllTwelveBuffersAreQueued) {
    audio_.plays_at_once = false;
    PlaybackSink sink;
    ASSERT_TRUE(sink.open());
    std::vector<uint8_t> packet(641, 9);
    packet[0] = 3;
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(sink.play(&call_, packet.data(), 641));
    EXPECT_TRUE(sink.play(&call_, packet.data(), 641));  // dropped, not an error
    EXPECT_EQ(audio_.writes().size(), 12u);
    {
        std::lock_guard<std::mutex> g(audio_.m);
        audio_.played_bytes = 2 * 640;  // the device hands back the two oldest
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink.play(&call_, packet.data(), 641));
    EXPECT_EQ(audio_.writes().size(), 14u);
    // One more buffer comes back. A packet without samples takes it but leaves it free, so the
    // next packet still finds it.
    {
        std::lock_guard<std::mutex> g(audio_.m);
        audio_.played_bytes = 3 * 640;
    }
    EXPECT_TRUE(sink.play(&call_, packet.data(), 1));
    EXPECT_TRUE(sink.play(&call_, packet.data(), 641));
    EXPECT_EQ(audio_.writes().size(), 15u);
    EXPECT_TRUE(sink.play(&call_, packet.data(), 641));
    EXPECT_EQ(audio_.writes().size(), 15u);
    sink.close();
}

// Each step the pieces due arrive, then the device plays one piece: the queue only drains as fast
// as it fills, so what piled up before the device started stays unless the sink discards it.
struct BacklogCase {
    const char* name;
    uint64_t steady_pieces;  // what the device keeps queued by itself
    int stall_pieces;        // arrived on top of that before the device started playing
    int burst;               // pieces arriving together, every burst steps
    int dropped;
};

TEST_F(AudioTest, PlaybackDiscardsABacklogOnceInsteadOfKeepingItForTheCall) {
    // Pins the fault that audio which piled up while playback started stayed queued, and so
    // delayed every later piece, for the whole call.
    const BacklogCase cases[] = {
        {"slow start", 2, 8, 1, 7},  // down to the margin above the steady level, then no more
        {"slow start within the margin", 2, 1, 1, 0},
        {"device with a long latency of its own", 10, 0, 1, 0},
        {"bursts above the limit that drain by themselves", 2, 0, 7, 0},
    };
    std::vector<uint8_t> packet(1 + kAudioPieceBytes, 9);
    packet[0] = 3;
    for (const BacklogCase& c : cases) {
        SCOPED_TRACE(c.name);
        audio_.plays_at_once = false;
        audio_.written.clear();
        audio_.written_bytes = 0;
        audio_.played_bytes = 0;
        audio_.steady_bytes = c.steady_pieces * kAudioPieceBytes;
        PlaybackSink sink;
        ASSERT_TRUE(sink.open());
        int arrived = 0;
        for (uint64_t i = 0; i < c.steady_pieces + c.stall_pieces; ++i, ++arrived) {
            EXPECT_TRUE(sink.play(&call_, packet.data(), static_cast<uint32_t>(packet.size())));
        }
        for (int step = 0; step < 150; ++step) {  // 3 s
            if (step % c.burst == 0) {
                for (int i = 0; i < c.burst; ++i, ++arrived) {
                    EXPECT_TRUE(
                        sink.play(&call_, packet.data(), static_cast<uint32_t>(packet.size())));
                }
            }
            std::lock_guard<std::mutex> g(audio_.m);
            audio_.played_bytes =
                std::min(audio_.played_bytes + kAudioPieceBytes, audio_.written_bytes);
        }
        EXPECT_EQ(arrived - static_cast<int>(audio_.writes().size()), c.dropped);
        sink.close();
    }
}

TEST_F(AudioTest, MutedSpeakerPlaysSilenceOfTheSameLength) {
    PlaybackSink sink;
    ASSERT_TRUE(sink.open());
    std::vector<uint8_t> packet(641, 9);
    packet[0] = 3;
    call_.speaker_muted = 1;
    EXPECT_TRUE(sink.play(&call_, packet.data(), 641));
    EXPECT_TRUE(sink.play(&call_, packet.data(), 5));
    call_.speaker_muted = 0;
    EXPECT_TRUE(sink.play(&call_, packet.data(), 5));
    const std::vector<std::string> expected = {std::string(640, '\0'), std::string(4, '\0'),
                                               std::string(4, '\x09')};
    EXPECT_EQ(audio_.writes(), expected);
    sink.close();
}

}  // namespace
