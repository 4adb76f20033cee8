// The PulseAudio backend against a private daemon this test starts (a null sink and a sine
// source, reached through a socket in a temporary folder): the streams open on the default
// devices with small buffers and the phone properties, capture delivers 20 ms pieces of the sine,
// what is played reaches the sink, and a burst at the start of playback does not stay queued.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/testing/fakes.h"
#include "media/audio.h"

namespace {

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The playback stream's "Buffer Latency" from "pactl list sink-inputs" (what the server holds for
// it and has not handed to the device), in microseconds; -1 when not listed.
long buffer_latency(const std::string& listing) {
    static const std::regex buffered("Buffer Latency: ([0-9]+) usec");
    std::smatch m;
    if (!std::regex_search(listing, m, buffered)) return -1;
    return std::stol(m[1]);
}

// The latency a device was configured for (from "pactl list sinks" or "sources"), in
// microseconds: the server sets it from what its streams ask for. -1 when not listed.
long configured_latency(const std::string& listing, const std::string& device) {
    size_t at = listing.find("Name: " + device + "\n");
    if (at == std::string::npos) return -1;
    static const std::regex configured("configured ([0-9]+) usec");
    std::smatch m;
    std::string rest = listing.substr(at);
    if (!std::regex_search(rest, m, configured)) return -1;
    return std::stol(m[1]);
}

int peak(const uint8_t* pcm, size_t bytes) {
    int largest = 0;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        int16_t s = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8));
        largest = std::max(largest, std::abs(static_cast<int>(s)));
    }
    return largest;
}

class PulseDaemonTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string base = dir_->path();
        const std::string socket = base + "/native";
        {
            std::ofstream script(base + "/test.pa");
            script << "load-module module-native-protocol-unix socket=" << socket
                   << " auth-anonymous=1\n"
                   << "load-module module-null-sink sink_name=deru_null rate=16000 channels=1\n"
                   << "load-module module-sine-source source_name=deru_sine rate=16000 "
                      "frequency=440\n"
                   << "set-default-sink deru_null\n"
                   << "set-default-source deru_sine\n";
        }
        // The daemon and every client of this process find each other through these alone.
        setenv("HOME", base.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", base.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        pid_ = fork();
        if (pid_ == 0) {
            // A test run that dies must not leave the daemon behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            FILE* log = freopen((base + "/daemon.log").c_str(), "w", stdout);
            if (log) dup2(fileno(stdout), STDERR_FILENO);
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--use-pid-file=no", "--system=false", "-F", (base + "/test.pa").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            struct stat st;
            if (stat(socket.c_str(), &st) == 0) {
                up_ = true;
                break;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        audio_set_backend(nullptr);
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!up_) GTEST_SKIP() << "the PulseAudio daemon did not start";
    }

    static std::string pactl(const std::string& args) { return run_output("pactl " + args); }

    static TempDir* dir_;
    static pid_t pid_;
    static bool up_;
};

TempDir* PulseDaemonTest::dir_ = nullptr;
pid_t PulseDaemonTest::pid_ = -1;
bool PulseDaemonTest::up_ = false;

// Polls like the capture thread until count pieces arrived; their peak sample, or -1.
int capture_pieces(AudioInput* input, int count, int* pieces) {
    uint8_t piece[kAudioPieceBytes];
    int largest = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    *pieces = 0;
    while (*pieces < count && std::chrono::steady_clock::now() < deadline) {
        long n = input->read(piece, sizeof piece);
        if (n < 0) return -1;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            continue;
        }
        EXPECT_EQ(n, static_cast<long>(kAudioPieceBytes));
        largest = std::max(largest, peak(piece, static_cast<size_t>(n)));
        ++*pieces;
    }
    return largest;
}

TEST_F(PulseDaemonTest, CaptureDeliversTwentyMillisecondPiecesOfTheDefaultSource) {
    int error = -1;
    std::unique_ptr<AudioInput> input = pulse_audio_backend()->open_input(&error);
    ASSERT_NE(input, nullptr) << "error " << error;
    EXPECT_EQ(error, 0);

    const std::string listing = pactl("list source-outputs");
    EXPECT_NE(listing.find("media.role = \"phone\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("filter.want = \"echo-cancel\""), std::string::npos);
    EXPECT_NE(listing.find("s16le 1ch 16000Hz"), std::string::npos);
    // The sine source keeps a fixed latency and renders ahead of time, so neither the fragment
    // size asked for nor the pace of the pieces shows here; the playback test checks the buffer
    // request on the null sink, which follows its streams.
    int pieces = 0;
    int largest = capture_pieces(input.get(), 25, &pieces);
    EXPECT_EQ(pieces, 25);
    EXPECT_GT(largest, 1000);  // the sine, not silence
}

TEST_F(PulseDaemonTest, PlaybackReachesTheDefaultSink) {
    int error = -1;
    std::unique_ptr<AudioOutput> output = pulse_audio_backend()->open_output(&error);
    ASSERT_NE(output, nullptr) << "error " << error;

    const std::string listing = pactl("list sink-inputs");
    EXPECT_NE(listing.find("media.role = \"phone\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("filter.want = \"echo-cancel\""), std::string::npos);
    EXPECT_NE(listing.find("s16le 1ch 16000Hz"), std::string::npos);

    // Listen on the sink's monitor (the capture stream opens the default source).
    pactl("set-default-source deru_null.monitor");
    std::unique_ptr<AudioInput> monitor = pulse_audio_backend()->open_input(&error);
    pactl("set-default-source deru_sine");
    ASSERT_NE(monitor, nullptr) << "error " << error;

    // A loud square wave, played at the call's pace.
    uint8_t piece[kAudioPieceBytes];
    for (size_t i = 0; i < sizeof piece; i += 2) {
        int16_t s = (i / 2) % 40 < 20 ? 12000 : -12000;
        piece[i] = static_cast<uint8_t>(s & 0xff);
        piece[i + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
    }
    uint64_t most_queued = 0;
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(output->write(piece, sizeof piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        most_queued = std::max(most_queued, output->queued());
    }
    // Asked for 60 ms of server buffer; the server's default would be about 2 s.
    long latency = configured_latency(pactl("list sinks"), "deru_null");
    EXPECT_GE(latency, 0);
    EXPECT_LE(latency, 60000);
    // At the call's pace nothing piles up.
    EXPECT_LT(most_queued, 200u * 32);

    int pieces = 0;
    int largest = capture_pieces(monitor.get(), 25, &pieces);
    EXPECT_EQ(pieces, 25);
    EXPECT_GT(largest, 6000);
    // Everything written drains.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (output->queued() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(output->queued(), 0u);
}

TEST_F(PulseDaemonTest, PlaybackAfterAStalledStartDoesNotKeepTheBacklog) {
    // Pins the fault that audio piling up while playback started (here the idle null sink still
    // plays what it had rendered ahead) stayed queued in the server for the whole call.
    PlaybackSink sink;
    ASSERT_TRUE(sink.open());
    CallState call{};
    uint8_t packet[1 + kAudioPieceBytes] = {3};
    // 200 ms arrive at once, then pieces at the call's pace for 3 s.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sink.play(&call, packet, sizeof packet));
    auto next = std::chrono::steady_clock::now();
    long least = -1;
    for (int i = 0; i < 150; ++i) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        ASSERT_TRUE(sink.play(&call, packet, sizeof packet));
        // The last half second: the lowest of a few looks, as a piece may just have arrived.
        if (i >= 125 && i % 5 == 0) {
            long buffered = buffer_latency(pactl("list sink-inputs"));
            ASSERT_GE(buffered, 0);
            least = least < 0 ? buffered : std::min(least, buffered);
        }
    }
    // What the server needs to start plus the sink's margin, far below the 200 ms of the stall.
    EXPECT_LE(least, 100000);
    sink.close();
}

}  // namespace
