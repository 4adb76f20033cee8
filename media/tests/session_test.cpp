// The media session over a real TLS channel pair on loopback: this process is identity A running
// the session, and identity B plays the peer that sends the media packets.
#include "media/session.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/util.h"
#include "media/camera.h"
#include "media/tests/fake_audio.h"
#include "media/tests/fake_codec.h"
#include "media/tests/session_util.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

std::string config_packet(uint32_t width, uint32_t height, const std::string& parameter_sets) {
    return std::string(1, '\x01') + be32(width) + be32(height) + parameter_sets;
}

std::string frame_packet(const std::string& access_unit) {
    return std::string(1, '\x02') + std::string(8, '\x07') + be32(1) + access_unit;
}

std::string audio_packet(size_t length) {
    return std::string(1, '\x03') + std::string(length - 1, '\x11');
}

class MediaSessionTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_fake_decoder_opens = true;
        g_fake_decode_calls = 0;
        // Video calls start the camera thread: never a real camera from a test.
        camera_set_devices(camera_test_pattern_devices());
        frames_clear();
        // Long enough that a stream ending early in a test was ended by its packets.
        media_set_timeouts(8000, 0, 0);
    }
    void TearDown() override {
        if (peer_) channel_close(peer_);
        if (session_.joinable()) session_.join();
        if (call_ && call_->media) channel_close(call_->media);
        media_set_timeouts(0, 0, 0);
        EXPECT_EQ(g_fake_open_codecs.load(), 0);
        EXPECT_EQ(audio_.open_streams, 0);
        TransportTest::TearDown();
    }

    // A ready channel pair: ours (identity A) goes into a new call of the kind, the peer's
    // (identity B) stays with the test.
    void connect(const char* kind) {
        SecureChannel* ours = nullptr;
        SecureChannel* peer = nullptr;
        dial_b(identity_b().id.c_str(), &ours, &peer);
        peer_ = peer;
        call_ = std::make_unique<CallState>();
        copy_text(call_->kind, sizeof call_->kind, kind);
        call_->media = ours;
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(peer_, nullptr);
    }

    void start(const char* kind) {
        connect(kind);
        if (HasFatalFailure()) return;
        done_ = false;
        session_ = std::thread([this] {
            media_session_run(call_.get());
            done_ = true;
        });
        ASSERT_TRUE(wait_for([this] { return log_lines_with("MEDIA_START") > 0; }, 3000));
    }

    bool peer_send(const std::string& packet) {
        return channel_send_frame(peer_, packet.data(), packet.size());
    }

    bool session_ends_within(int timeout_ms) {
        if (!wait_for([this] { return done_.load(); }, timeout_ms)) return false;
        session_.join();
        return true;
    }

    // What every finished session leaves: the call ended, its channel closed and cleared.
    void expect_torn_down() {
        EXPECT_EQ(call_->ended.load(), 1u);
        {
            AppLock g(g_app.lock);
            EXPECT_EQ(call_->media, nullptr);
        }
        EXPECT_EQ(log_lines_with("MEDIA_STOP closed"), 1);
    }

    // Hangs up from the peer's side and expects the session to follow.
    void peer_hangs_up() {
        channel_close(peer_);
        peer_ = nullptr;
        EXPECT_TRUE(session_ends_within(3000));
        expect_torn_down();
    }

    int32_t slot_width(int slot) {
        const FramePtr p = frame_latest(slot);
        return p ? p->width : 0;
    }

    FakeAudio audio_;  // the sessions' sound device
    SecureChannel* peer_ = nullptr;
    std::unique_ptr<CallState> call_;
    std::thread session_;
    std::atomic<bool> done_{false};
};

struct PacketCase {
    const char* name;
    const char* kind;
    bool decoder_opens;
    std::string packet;
    bool ends;
    int decodes;          // calls into the decoder
    int32_t slot0_width;  // width of the remote picture afterwards
};

const PacketCase kPacketCases[] = {
    {"ConfigWidth1921", "video", true, config_packet(1921, 480, "sps"), true, 0, 0},
    {"ConfigWidth0", "video", true, config_packet(0, 480, "sps"), true, 0, 0},
    {"ConfigHeight1921", "video", true, config_packet(640, 1921, "sps"), true, 0, 0},
    {"ConfigOfExactly9Bytes", "video", true, config_packet(1921, 0, ""), false, 0, 0},
    {"ConfigPrimesTheDecoderAndDropsItsPicture", "video", true,
     config_packet(1920, 1920, fake_picture(2, 2, 1)), false, 1, 0},
    {"FrameOfExactly13Bytes", "video", true, frame_packet(""), false, 0, 0},
    {"FramePictureGoesToSlot0", "video", true, frame_packet(fake_picture(4, 2, 9)), false, 1, 4},
    {"FrameThatDoesNotDecode", "video", true, frame_packet("junk"), false, 1, 0},
    {"ViewStreamsDecode", "view", true, frame_packet(fake_picture(6, 2, 9)), false, 1, 6},
    {"AudioCallIgnoresABadConfig", "audio", true, config_packet(1921, 480, "sps"), false, 0, 0},
    {"AudioCallIgnoresPictures", "audio", true, frame_packet(fake_picture(4, 2, 9)), false, 0, 0},
    {"NoDecoderIgnoresABadConfig", "video", false, config_packet(1921, 480, "sps"), false, 0, 0},
    {"AudioPacket", "video", true, std::string("\x03\x01\x02", 3), false, 0, 0},
    {"AudioPacketOf4097Bytes", "audio", true, audio_packet(4097), false, 0, 0},
    {"AudioPacketOf4098BytesEnds", "audio", true, audio_packet(4098), true, 0, 0},
    {"AudioPacketOf642BytesEnds", "video", true, audio_packet(642), true, 0, 0},
    {"ViewIgnoresAMalformedAudioPacket", "view", true, audio_packet(642), false, 0, 0},
    {"KeepAlive", "video", true, std::string(1, '\0'), false, 0, 0},
    {"Type4", "video", true, std::string("\x04\x00", 2), true, 0, 0},
    {"Type255", "video", true, std::string(1, '\xff'), true, 0, 0},
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

class MediaPacketTest : public MediaSessionTest,
                        public ::testing::WithParamInterface<PacketCase> {};

// The packet is followed by a keep-alive: a stream that reads the keep-alive survived the packet.
TEST_P(MediaPacketTest, EndsTheStreamOrIsHandled) {
    const PacketCase& c = GetParam();
    g_fake_decoder_opens = c.decoder_opens;
    start(c.kind);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(c.packet));
    peer_send(std::string(1, '\0'));
    if (c.ends) {
        EXPECT_TRUE(session_ends_within(3000));
        EXPECT_EQ(g_media_counters.received[0].load(), 0u);
        expect_torn_down();
        return;
    }
    EXPECT_TRUE(wait_for([] { return g_media_counters.received[0].load() >= 1; }, 3000));
    EXPECT_FALSE(done_.load());
    EXPECT_EQ(g_fake_decode_calls.load(), c.decodes);
    EXPECT_EQ(slot_width(0), c.slot0_width);
    peer_hangs_up();
}

INSTANTIATE_TEST_SUITE_P(Packets, MediaPacketTest, ::testing::ValuesIn(kPacketCases),
                         [](const ::testing::TestParamInfo<PacketCase>& info) {
                             return std::string(info.param.name);
                         });

// The microphone's pieces go out as type-3 packets and the peer's reach the speaker.
TEST_F(MediaSessionTest, AudioFlowsBothWays) {
    std::atomic<int> pieces{0};
    audio_.source = [&](uint8_t* piece, size_t capacity) -> long {
        if (pieces >= 3) return 0;
        ++pieces;
        std::memset(piece, 0x22, capacity);
        return static_cast<long>(capacity);
    };
    start("audio");
    ASSERT_FALSE(HasFatalFailure());
    int received = 0;
    while (received < 3) {
        uint32_t n = 0;
        char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
        ASSERT_NE(m, nullptr);
        if (m[0] == 3) {
            EXPECT_EQ(std::string(m, n), std::string(1, '\x03') + std::string(640, '\x22'));
            ++received;
        }
        free(m);
    }
    ASSERT_TRUE(peer_send(audio_packet(641)));
    EXPECT_TRUE(wait_for([this] { return audio_.writes().size() == 1; }, 3000));
    EXPECT_EQ(audio_.writes(), std::vector<std::string>{std::string(640, '\x11')});
    peer_hangs_up();
}

TEST_F(MediaSessionTest, ViewStreamOpensNoSoundDevice) {
    start("view");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(audio_packet(641)));
    ASSERT_TRUE(peer_send(std::string(1, '\0')));
    EXPECT_TRUE(wait_for([] { return g_media_counters.received[0].load() >= 1; }, 3000));
    peer_hangs_up();
    EXPECT_EQ(audio_.input_opens, 0);
    EXPECT_EQ(audio_.output_opens, 0);
}

TEST_F(MediaSessionTest, SocketTimeOuts) {
    media_set_timeouts(0, 0, 0);
    start("audio");
    ASSERT_FALSE(HasFatalFailure());
    int fd = call_->media->socket;
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 15000);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 4000);
    peer_hangs_up();
}

// The peer runs the same keep-alive thread; nothing else crosses the stream.
TEST_F(MediaSessionTest, KeepAlivesAloneKeepTheStream) {
    media_set_timeouts(300, 50, 0);
    start("video");
    ASSERT_FALSE(HasFatalFailure());
    CallState peer_call{};
    peer_call.media = peer_;
    std::thread peer_keepalive(media_keepalive, &peer_call);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(done_.load());
    EXPECT_GE(g_media_counters.received[0].load(), 10u);
    peer_call.ended = 1;
    peer_keepalive.join();
    // Silent from now on: the stream ends after its time-out.
    EXPECT_TRUE(session_ends_within(3000));
    expect_torn_down();
}

TEST_F(MediaSessionTest, SilenceEndsTheStreamAfterTheTimeOut) {
    media_set_timeouts(300, 50, 0);
    start("audio");
    ASSERT_FALSE(HasFatalFailure());
    auto begin = std::chrono::steady_clock::now();
    // The peer only listens, and hears the session's keep-alives meanwhile.
    int keepalives = 0;
    for (;;) {
        uint32_t n = 0;
        char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
        if (!m) break;
        if (n == 1 && m[0] == 0) ++keepalives;
        free(m);
    }
    EXPECT_TRUE(session_ends_within(3000));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - begin)
                       .count();
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 2500);
    EXPECT_GE(keepalives, 3);
    expect_torn_down();
}

TEST_F(MediaSessionTest, VideoRxReportsThePicturesOfEachPeriod) {
    media_set_timeouts(8000, 0, 500);
    start("video");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_send(frame_packet(fake_picture(2, 2, 1))));
    ASSERT_TRUE(peer_send(frame_packet(fake_picture(2, 2, 2))));
    ASSERT_TRUE(peer_send(frame_packet("junk")));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(peer_send(std::string(1, '\0')));
    EXPECT_TRUE(wait_for([this] { return log_lines_with("VIDEO_RX frames5s=2") == 1; }, 3000));
    EXPECT_EQ(g_media_counters.frames_5s.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(peer_send(std::string(1, '\0')));
    EXPECT_TRUE(wait_for([this] { return log_lines_with("VIDEO_RX frames5s=0") == 1; }, 3000));
    EXPECT_EQ(g_media_counters.frames_5s.load(), 0);
    EXPECT_EQ(g_media_counters.received[2].load(), 3u);
    peer_hangs_up();
}

TEST_F(MediaSessionTest, AnEndedCallOnlyClosesItsChannel) {
    connect("video");
    ASSERT_FALSE(HasFatalFailure());
    call_->ended = 1;
    media_session_run(call_.get());
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(call_->media, nullptr);
    }
    EXPECT_EQ(log_lines_with("MEDIA_START"), 0);
    CallState no_channel{};
    copy_text(no_channel.kind, sizeof no_channel.kind, "video");
    media_session_run(&no_channel);
    EXPECT_EQ(log_lines_with("MEDIA_START"), 0);
}

TEST_F(MediaSessionTest, FailedSendEndsTheCallAndShutsTheSocket) {
    connect("audio");
    ASSERT_FALSE(HasFatalFailure());
    const uint8_t keepalive = 0;
    ASSERT_TRUE(media_send(call_.get(), &keepalive, 1));
    int fd = call_->media->socket;
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT), -1);  // nothing to read, still open
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_FALSE(media_send(call_.get(), &keepalive, 1));
    EXPECT_EQ(call_->ended.load(), 1u);
    // The read side is shut as well: a blocked receive would have returned.
    EXPECT_EQ(recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT), 0);
    channel_close(call_->media);
    call_->media = nullptr;
}

TEST_F(MediaSessionTest, NothingIsSentForAnEndedCallOrWithoutChannel) {
    connect("audio");
    ASSERT_FALSE(HasFatalFailure());
    const uint8_t keepalive = 0;
    uint64_t sent = g_media_counters.sent[0].load();
    call_->ended = 1;
    EXPECT_FALSE(media_send(call_.get(), &keepalive, 1));
    CallState no_channel{};
    EXPECT_FALSE(media_send(&no_channel, &keepalive, 1));
    EXPECT_EQ(g_media_counters.sent[0].load(), sent);
    // The refused send did not shut the socket: the stream is still usable both ways.
    call_->ended = 0;
    EXPECT_TRUE(media_send(call_.get(), &keepalive, 1));
    uint32_t n = 0;
    char* m = channel_recv_frame(peer_, &n, kMaxMediaMessage);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n, 1u);
    free(m);
    channel_close(call_->media);
    call_->media = nullptr;
}

// A send failing on any media thread (here the keep-alive) ends the whole session.
TEST_F(MediaSessionTest, AFailedKeepAliveEndsTheSession) {
    media_set_timeouts(8000, 50, 0);
    start("video");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shutdown(call_->media->socket, SHUT_WR), 0);
    EXPECT_TRUE(session_ends_within(2000));
    expect_torn_down();
}

struct PublishStep {
    int slot;
    int32_t width;
    int32_t height;
    int32_t slot_width;  // the slot's size afterwards
    int32_t slot_height;
};

// The slots take pictures of allowed sizes only. (The pans that a new remote size resets belong
// to the call window now; its tests check them.)
TEST(PublishFrame, SlotsTakePicturesOfAllowedSizes) {
    frames_clear();
    const PublishStep steps[] = {
        {0, 4, 4, 4, 4}, {0, 4, 4, 4, 4}, {1, 8, 8, 8, 8},
        {1, 2, 6, 2, 6}, {0, 4, 6, 4, 6}, {0, 1921, 4, 4, 6},     // outside 1 ... 1920
        {0, 4, 0, 4, 6}, {1, 0, 4, 2, 6}, {0, 1920, 1, 1920, 1},  // the largest side
    };
    uint8_t fill = 1;
    for (const PublishStep& s : steps) {
        SCOPED_TRACE(testing::Message() << "slot " << s.slot << " " << s.width << "x" << s.height);
        std::vector<uint8_t> pixels(static_cast<size_t>(std::max(s.width, 1)) *
                                        static_cast<size_t>(std::max(s.height, 1)) * 4,
                                    ++fill);
        publish_frame(pixels.data(), s.width, s.height, s.slot);
        const FramePtr slot = frame_latest(s.slot);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->width, s.slot_width);
        EXPECT_EQ(slot->height, s.slot_height);
        ASSERT_EQ(slot->pixels.size(), static_cast<size_t>(s.slot_width) * s.slot_height * 4);
        if (s.width == s.slot_width && s.height == s.slot_height) {
            EXPECT_EQ(slot->pixels, pixels);
        }
    }
}

// A picture a reader holds is never written again, however many follow it: the slot hands over
// references and writes each new picture into a buffer nobody else holds.
TEST(PublishFrame, AHeldPictureStaysAsItWasWhileNewOnesArrive) {
    frames_clear();
    const uint32_t cleared = frame_serial(0);
    std::vector<uint8_t> pixels(16 * 16 * 4, 1);
    publish_frame(pixels.data(), 16, 16, 0);
    const FramePtr held = frame_latest(0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->serial, cleared + 1);
    for (uint8_t fill = 2; fill < 12; ++fill) {
        std::fill(pixels.begin(), pixels.end(), fill);
        publish_frame(pixels.data(), 16, 16, 0);
        const FramePtr latest = frame_latest(0);
        ASSERT_NE(latest, nullptr);
        EXPECT_EQ(latest->pixels, pixels);
        EXPECT_EQ(latest->serial, frame_serial(0));
    }
    EXPECT_EQ(held->pixels, std::vector<uint8_t>(16 * 16 * 4, 1));
    EXPECT_EQ(frame_serial(0), cleared + 11);
    frames_clear();
    EXPECT_EQ(frame_latest(0), nullptr);
    EXPECT_EQ(held->pixels[0], 1);  // still the reader's
}

}  // namespace
