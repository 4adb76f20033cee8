// Call signalling over real secure channels: identity_b plays the peer, dialling in on loopback
// for the requests it sends and answering on the real port 45871 (this test runs in its own
// network namespace) for the requests this client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_commands.h"
#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "core/workers.h"
#include "media/codec.h"
#include "media/stream.h"
#include "media/tests/fake_audio.h"
#include "storage/peer_store.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

const char kCallId[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
const std::string kToken(64, 'a');
const std::string kOtherToken(64, 'b');

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_now() {
    return g_now.load();
}

// identity_b answering on 127.0.0.1:45871: every connection gets one request read and the reply
// {"ok":true}; a "media" connection is kept open until close_media (the other end of a call's
// media stream). Connections are served side by side, as the client's listener serves them; with
// a call delay a "call" takes that long to be handled (as a peer probing its codec does).
class FakePeer {
  public:
    FakePeer(SSL_CTX* server, const std::string& own_id) : ctx_(server), own_id_(own_id) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kTcpPort);
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(listener_, 16) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePeer() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : handlers_) t.join();
        close(listener_);
        close_media();
    }
    bool bound() const { return bound_; }
    void set_call_delay(int ms) { call_delay_ms_ = ms; }
    // "call" requests read so far, handled or not.
    int calls_arrived() const { return calls_arrived_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    // The type of every request handled so far, in order.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            JsonReader reader;
            char type[32] = "";
            if (json_parse(&reader, r.c_str())) json_get_string(&reader, "type", type, sizeof type);
            out.emplace_back(type);
        }
        return out;
    }
    bool has_media() {
        std::lock_guard<std::mutex> g(m_);
        return media_ != nullptr;
    }
    void close_media() {
        std::lock_guard<std::mutex> g(m_);
        channel_close(media_);
        media_ = nullptr;
    }

  private:
    void serve() {
        while (!stop_) {
            int fd = accept_within(listener_, 50);
            if (fd >= 0) handlers_.emplace_back([this, fd] { handle(fd); });
        }
    }

    void handle(int fd) {
        SecureChannel* c =
            tls_handshake_using(ctx_, own_id_.c_str(), fd, TlsRole::kServer, nullptr);
        if (!c) return;
        uint32_t n = 0;
        char* text = channel_recv_frame(c, &n, kMaxJsonBytes);
        std::string request = text ? text : "";
        free(text);
        if (request.find("\"type\":\"call\"") != std::string::npos) {
            ++calls_arrived_;
            std::this_thread::sleep_for(std::chrono::milliseconds(call_delay_ms_.load()));
        }
        {
            // Recorded before the reply, which may be what the test waits for.
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back(request);
        }
        channel_send_text(c, "{\"ok\":true}");
        std::lock_guard<std::mutex> g(m_);
        if (request.find("\"type\":\"media\"") != std::string::npos && !media_) {
            media_ = c;
        } else {
            channel_close(c);
        }
    }

    SSL_CTX* ctx_;
    std::string own_id_;
    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> call_delay_ms_{0};
    std::atomic<int> calls_arrived_{0};
    std::thread thread_;
    std::vector<std::thread> handlers_;  // only the serving thread adds to it
    std::mutex m_;
    std::vector<std::string> requests_;
    SecureChannel* media_ = nullptr;
};

class CallsTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.path().c_str());
        copy_text(g_app.user_name, sizeof g_app.user_name, "Ann");
        g_app.main_window = &sink_;
        calls_set_clock(fake_now);
        codec_set_library_path(nullptr);
        peer_b_ = identity_b().id;
    }
    void TearDown() override {
        {
            AppLock g(g_app.lock);
            end_call_locked(g_app.active_call);
        }
        EXPECT_TRUE(workers_wait_idle(10000));
        g_app.main_window = nullptr;
        calls_set_clock(nullptr);
        codec_set_library_path(nullptr);
        TransportTest::TearDown();
    }

    // identity_b as a contact at 127.0.0.1, last heard from age_ms ago (not seen at all: -1).
    void add_peer_b(int64_t age_ms = 0, bool blocked = false) {
        ASSERT_GE(peer_upsert(peer_b_.c_str(), "Bee", "127.0.0.1", true), 0);
        AppLock g(g_app.lock);
        Peer* p = peer_find(peer_b_.c_str());
        p->last_seen = age_ms < 0 ? 0 : tick_ms() - static_cast<uint64_t>(age_ms);
        p->blocked = blocked ? 1 : 0;
    }

    // Puts a record into the current-call slot (which holds its one reference).
    CallState* install_call(bool outgoing, bool accepted, const char* kind = "audio") {
        CallState* call =
            call_make(kCallId, peer_b_.c_str(), "127.0.0.1", kToken.c_str(), kind, outgoing, 1);
        call->accepted = accepted ? 1 : 0;
        AppLock g(g_app.lock);
        g_app.active_call = call;
        return call;
    }

    CallState* current() {
        AppLock g(g_app.lock);
        return g_app.active_call;
    }

    // One request from identity_b, served by handle_call_request on our side of a real channel.
    // Returns the framed reply identity_b read ("<none>" when nothing came); *kept tells whether
    // the handler kept our side, which the caller then no longer owns.
    std::string serve(const std::string& type, const std::string& members, bool* kept = nullptr,
                      SecureChannel** client_out = nullptr) {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        SecureChannel* client = nullptr;
        std::thread dial([&] {
            client = tls_handshake_using(b_client_.get(), peer_b_.c_str(), connect_loopback(port),
                                         TlsRole::kClient, identity_a().id.c_str());
        });
        int fd = accept_within(listener, 5000);
        close(listener);
        SecureChannel* server = fd >= 0 ? channel_accept(fd) : nullptr;
        dial.join();
        if (!server || !client) {
            channel_close(server);
            channel_close(client);
            ADD_FAILURE() << "no channel";
            return "<none>";
        }
        std::string text = R"({"v":1,"type":")" + type + R"(","name":"Bee")" + members + "}";
        JsonReader request;
        EXPECT_TRUE(json_parse(&request, text.c_str()));
        bool k = handle_call_request(server, request, type.c_str());
        if (kept) *kept = k;
        if (!k) channel_close(server);
        uint32_t n = 0;
        char* reply = channel_recv_frame(client, &n, kMaxJsonBytes);
        std::string out = reply ? reply : "<none>";
        free(reply);
        if (client_out)
            *client_out = client;
        else
            channel_close(client);
        return out;
    }

    static std::string members(const char* id, const std::string& kind, const std::string& token) {
        std::string m = std::string(R"(,"id":")") + id + "\"";
        if (!kind.empty()) m += R"(,"kind":")" + kind + "\"";
        if (!token.empty()) m += R"(,"token":")" + token + "\"";
        return m;
    }

    RecordingSink sink_;
    FakeAudio audio_;  // media sessions here never open the real sound devices
    std::string peer_b_;
};

enum class Before { kNothing, kIncoming, kIncomingAccepted, kOutgoing, kOutgoingAccepted };

struct RefusalCase {
    const char* what;
    Before before;
    const char* type;
    const char* kind;
    std::string token;
    bool codec_missing;
    const char* error;
};

TEST_F(CallsTest, EveryRefusalIsAnsweredLoggedAndLeavesTheCallAlone) {
    const std::string upper(64, 'A');
    const RefusalCase cases[] = {
        {"second call", Before::kIncoming, "call", "audio", kOtherToken, false, "Busy"},
        {"second call to caller", Before::kOutgoing, "call", "video", kOtherToken, false, "Busy"},
        {"view", Before::kNothing, "call", "view", kToken, false, "CAMERA_NOT_ARMED"},
        {"unknown kind", Before::kNothing, "call", "chat", kToken, false, "Bad call"},
        {"short token", Before::kNothing, "call", "audio", kToken.substr(1), false, "Bad call"},
        {"upper-case token", Before::kNothing, "call", "audio", upper, false, "Bad call"},
        {"no token", Before::kNothing, "call", "audio", "", false, "Bad call"},
        {"video without codec", Before::kNothing, "call", "video", kToken, true,
         "Video codec unavailable"},
        {"screen without codec", Before::kNothing, "call", "screen", kToken, true,
         "Video codec unavailable"},
        {"accept, no call", Before::kNothing, "accept", "audio", kToken, false, "No matching call"},
        {"accept, wrong token", Before::kOutgoing, "accept", "audio", kOtherToken, false,
         "No matching call"},
        {"media, wrong token", Before::kIncomingAccepted, "media", "", kOtherToken, false,
         "No matching call"},
        {"accept of an incoming call", Before::kIncoming, "accept", "audio", kToken, false,
         "Call already accepted"},
        {"second accept", Before::kOutgoingAccepted, "accept", "audio", kToken, false,
         "Call already accepted"},
        {"media before the user accepted", Before::kIncoming, "media", "", kToken, false,
         "Media not authorized"},
        {"media to the caller", Before::kOutgoingAccepted, "media", "", kToken, false,
         "Media not authorized"},
        {"other type", Before::kNothing, "ring", "", kToken, false, "Unknown operation"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        CallState* before = nullptr;
        if (c.before != Before::kNothing) {
            bool outgoing = c.before == Before::kOutgoing || c.before == Before::kOutgoingAccepted;
            bool accepted =
                c.before == Before::kIncomingAccepted || c.before == Before::kOutgoingAccepted;
            before = install_call(outgoing, accepted);
            call_retain(before);
        }
        codec_set_library_path(c.codec_missing ? dir_.file("no-such-codec.so").c_str() : nullptr);
        int refreshes = sink_.refresh_count();
        bool kept = true;
        EXPECT_EQ(serve(c.type, members(kCallId, c.kind, c.token), &kept),
                  std::string(R"({"ok":false,"error":")") + c.error + "\"}");
        EXPECT_FALSE(kept);
        EXPECT_GT(sink_.refresh_count(), refreshes);
        EXPECT_EQ(log_lines_with(std::string(" CALL_REFUSED ") + c.error), 1) << log_text();
        EXPECT_EQ(current(), before);
        if (before) {
            EXPECT_EQ(before->ended.load(), 0u);
            EXPECT_EQ(before->media, nullptr);
            end_call(before);
            EXPECT_EQ(before->refs.load(), 1);
            call_release(before);
        }
        // "Busy" and "Bad call" come up more than once: each case starts from an empty log.
        log_close();
        unlink(dir_.file("debug.log").c_str());
        log_open(dir_.path().c_str());
    }
    EXPECT_TRUE(sink_.status_texts().empty());
}

TEST_F(CallsTest, IncomingCallRingsWithTheRequestsIdTokenAndKind) {
    add_peer_b();
    EXPECT_EQ(serve("call", members(kCallId, "video", kToken)), R"({"ok":true})");
    CallState* call = current();
    ASSERT_NE(call, nullptr);
    AppLock g(g_app.lock);
    EXPECT_STREQ(call->id, kCallId);
    EXPECT_STREQ(call->peer, peer_b_.c_str());
    EXPECT_STREQ(call->peer_ip, "127.0.0.1");
    EXPECT_STREQ(call->token, kToken.c_str());
    EXPECT_STREQ(call->kind, "video");
    EXPECT_EQ(call->outgoing, 0u);
    EXPECT_EQ(call->accepted, 0u);
    EXPECT_EQ(call->created, g_now.load());
    EXPECT_EQ(call->refs.load(), 1);
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{"Incoming video call"});
}

// A "hangup" is answered ok whatever it names; only the sender's own current call ends.
TEST_F(CallsTest, HangupEndsOnlyTheSendersMatchingCall) {
    struct Case {
        const char* what;
        bool call_exists;
        const char* id;
        bool ends;
    } cases[] = {
        {"no call", false, kCallId, false},
        {"other id", true, "11111111-2222-3333-4444-555555555555", false},
        {"matching", true, kCallId, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallState* call = c.call_exists ? install_call(false, false) : nullptr;
        if (call) call_retain(call);
        EXPECT_EQ(serve("hangup", members(c.id, "", "")), R"({"ok":true})");
        if (!call) {
            EXPECT_EQ(current(), nullptr);
            continue;
        }
        EXPECT_EQ(current() == nullptr, c.ends);
        EXPECT_EQ(call->ended.load() != 0, c.ends);
        end_call(call);
        EXPECT_EQ(call->refs.load(), 1);  // only the test's own reference is left
        call_release(call);
    }
}

// Refuses every worker start; the first refusal also hangs the current call up, as the user or
// the ring time-out may do while "accept" or "media" is being served.
bool refuse_start_and_hang_up(WorkerFn, void*) {
    static thread_local bool inside = false;
    if (!inside) {
        inside = true;
        hang_up();  // its own worker is refused too
        inside = false;
    }
    return false;
}

// When the worker for "accept" or "media" could not start, the reference taken for it was
// dropped before the call was ended: after a hang-up at that moment, end_call met a freed record.
TEST_F(CallsTest, AWorkerThatCannotStartEndsTheCallItWasFor) {
    const struct {
        const char* type;
        bool outgoing;
        bool accepted;
    } cases[] = {{"accept", true, false}, {"media", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        install_call(c.outgoing, c.accepted);  // the slot's reference is the only other one
        g_worker_start_hook.store(refuse_start_and_hang_up);
        bool kept = true;
        EXPECT_EQ(serve(c.type, members(kCallId, "audio", kToken), &kept), R"({"ok":true})");
        g_worker_start_hook.store(nullptr);
        EXPECT_FALSE(kept);
        EXPECT_EQ(current(), nullptr);
    }
}

TEST_F(CallsTest, HangingUpWithoutACallDoesNothing) {
    EXPECT_FALSE(hang_up());
    std::string out;
    EXPECT_FALSE(command_hangup(&out));
    EXPECT_EQ(out, "no call");
    EXPECT_TRUE(workers_wait_idle(1000));
}

// An unanswered call, outgoing or incoming, is hung up on the first check after 45000 ms; one
// whose media is up never is.
TEST_F(CallsTest, RingTimeoutHangsUpAfter45Seconds) {
    add_peer_b();
    struct Case {
        const char* what;
        bool outgoing;
        bool media;
        uint64_t age;
        bool ends;
    } cases[] = {
        {"outgoing at 45000", true, false, 45000, false},
        {"outgoing at 45001", true, false, 45001, true},
        {"incoming at 45000", false, false, 45000, false},
        {"incoming at 45001", false, false, 45001, true},
        {"in media", true, true, 1000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallState* call = install_call(c.outgoing, c.media);
        call->media_connected = c.media ? 1 : 0;
        call_retain(call);
        g_now += c.age;
        check_ring_timeout();
        EXPECT_EQ(current() == nullptr, c.ends);
        EXPECT_EQ(call->ended.load() != 0, c.ends);
        end_call(call);
        // The hang-up worker holds its reference until it told the peer (here: nobody listens).
        EXPECT_TRUE(workers_wait_idle(10000));
        EXPECT_EQ(call->refs.load(), 1);
        call_release(call);
    }
}

TEST_F(CallsTest, PlacingACallToAnUnreachableContactSendsNothing) {
    FakePeer b(b_server_.get(), peer_b_);
    ASSERT_TRUE(b.bound());
    struct Case {
        const char* what;
        bool known;
        int64_t age;
        bool blocked;
    } cases[] = {
        {"unknown", false, 0, false},
        {"never seen", true, -1, false},
        {"seen 16001 ms ago", true, 16001, false},
        {"blocked", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.known) add_peer_b(c.age, c.blocked);
        const char* error = nullptr;
        char id[40] = "x";
        EXPECT_FALSE(place_call(peer_b_.c_str(), "audio", id, &error));
        EXPECT_STREQ(error, "Contact is offline or blocked");
        EXPECT_STREQ(id, "");
        EXPECT_EQ(current(), nullptr);
    }
    EXPECT_TRUE(workers_wait_idle(1000));
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>(4, "Contact is offline or blocked"));
    EXPECT_TRUE(b.requests().empty());
}

TEST_F(CallsTest, WithoutTheCodecOnlyAudioCallsArePlaced) {
    FakePeer b(b_server_.get(), peer_b_);
    ASSERT_TRUE(b.bound());
    add_peer_b();
    codec_set_library_path(dir_.file("no-such-codec.so").c_str());
    for (const char* kind : {"video", "view", "screen"}) {
        const char* error = nullptr;
        EXPECT_FALSE(place_call(peer_b_.c_str(), kind, nullptr, &error)) << kind;
        EXPECT_STREQ(error, "OpenH264 library is missing or incompatible");
    }
    EXPECT_EQ(current(), nullptr);
    char id[40];
    EXPECT_TRUE(place_call(peer_b_.c_str(), "audio", id, nullptr));
    EXPECT_TRUE(is_guid_text(id));
    ASSERT_TRUE(workers_wait_idle(10000));
    ASSERT_EQ(b.requests().size(), 1u);
    JsonReader r;
    std::string request = b.requests()[0];
    ASSERT_TRUE(json_parse(&r, request.c_str()));
    char type[16], kind[16], got_id[40], token[65];
    json_get_string(&r, "type", type, sizeof type);
    json_get_string(&r, "kind", kind, sizeof kind);
    json_get_string(&r, "id", got_id, sizeof got_id);
    json_get_string(&r, "token", token, sizeof token);
    EXPECT_STREQ(type, "call");
    EXPECT_STREQ(kind, "audio");
    EXPECT_STREQ(got_id, id);
    EXPECT_TRUE(is_hex_id(token, 64));
    // Ringing at the peer; a second call is refused while this one lasts.
    ASSERT_NE(current(), nullptr);
    const char* error = nullptr;
    EXPECT_FALSE(place_call(peer_b_.c_str(), "audio", nullptr, &error));
    EXPECT_STREQ(error, "Another call is active");
    EXPECT_EQ(sink_.status_texts(),
              (std::vector<std::string>{"OpenH264 library is missing or incompatible",
                                        "OpenH264 library is missing or incompatible",
                                        "OpenH264 library is missing or incompatible",
                                        "Another call is active"}));
}

// "call" and a quick "hangup" went out on workers of their own: a hang-up while the peer was
// still handling the call reached it first, and the peer then rang 45 s for a call already over.
TEST_F(CallsTest, AQuickHangUpReachesThePeerAfterItsCall) {
    FakePeer b(b_server_.get(), peer_b_);
    ASSERT_TRUE(b.bound());
    b.set_call_delay(300);
    add_peer_b();
    ASSERT_TRUE(place_call(peer_b_.c_str(), "audio", nullptr, nullptr));
    for (int i = 0; i < 1000 && b.calls_arrived() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(b.calls_arrived(), 1);
    ASSERT_TRUE(hang_up());
    ASSERT_TRUE(workers_wait_idle(10000));
    EXPECT_EQ(b.types(), (std::vector<std::string>{"call", "hangup"}));
    EXPECT_TRUE(sink_.status_texts().empty());
}

TEST_F(CallsTest, ARefusedCallEndsWithItsText) {
    add_peer_b();
    // The port takes the connection into its backlog and never answers, so that the call lasts
    // until the test holds it (a refused connection can end it before this thread looks); closing
    // the port then resets the connection.
    UniqueFd port(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(port.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kTcpPort);
    ASSERT_EQ(bind(port.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(port.get(), 4), 0);
    CallState* call = nullptr;
    ASSERT_TRUE(place_call(peer_b_.c_str(), "audio", nullptr, nullptr));
    {
        AppLock g(g_app.lock);
        call = g_app.active_call;
        ASSERT_NE(call, nullptr);
        call_retain(call);
    }
    port.reset();
    ASSERT_TRUE(workers_wait_idle(10000));
    EXPECT_EQ(current(), nullptr);
    EXPECT_NE(call->ended.load(), 0u);
    EXPECT_EQ(call->refs.load(), 1);
    call_release(call);
    EXPECT_EQ(sink_.status_texts(), std::vector<std::string>{"Call refused or connection failed"});
}

TEST_F(CallsTest, CallStatusShowsTheCurrentCallAndMutes) {
    std::string out;
    ASSERT_TRUE(command_call_status(&out));
    EXPECT_EQ(out, "{\"call\":null}\n");
    CallState* call = install_call(true, true, "video");
    out.clear();
    ASSERT_TRUE(command_mute(false, "on", &out));
    ASSERT_TRUE(command_mute(true, "off", &out));
    EXPECT_EQ(call->mic_muted.load(), 1u);
    EXPECT_EQ(call->speaker_muted.load(), 0u);
    out.clear();
    ASSERT_TRUE(command_call_status(&out));
    JsonReader r;
    ASSERT_TRUE(json_parse(&r, out.c_str())) << out;
    char id[40], kind[16];
    json_get_string(&r, "id", id, sizeof id);
    json_get_string(&r, "kind", kind, sizeof kind);
    EXPECT_STREQ(id, kCallId);
    EXPECT_STREQ(kind, "video");
    EXPECT_TRUE(json_get_true(&r, "outgoing"));
    EXPECT_TRUE(json_get_true(&r, "accepted"));
    EXPECT_FALSE(json_get_true(&r, "media"));
    out.clear();
    EXPECT_FALSE(command_mute(false, "maybe", &out));
    out.clear();
    EXPECT_FALSE(command_call(peer_b_.c_str(), "chat", &out));
    EXPECT_EQ(out, "KIND must be audio, video, view or screen");
}

// The control command's arguments, checked before anything is sent; without a screen call of
// ours nothing can be sent at all. (Sending through a running session: media_screen_tests and the
// namespace test.)
TEST_F(CallsTest, ControlCommandChecksItsArguments) {
    const char* kUsage = "usage: --control ACTION X Y";
    const char* kNoCall = "no screen call of ours to control";
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "usage: --control ACTION ..."},
        {{"jump", "0.5", "0.5"},
         "ACTION must be tap, down, move, up, rdown, rup, wheel, hwheel, key or syskey"},
        {{"down", "0.5"}, kUsage},
        {{"rup", "0.5", "left"}, kUsage},
        {{"move", "nan", "0.5"}, kUsage},
        {{"up", "0.5", "0.5", "1"}, kUsage},
        {{"tap"}, "usage: --control tap X Y"},
        {{"wheel", "0.5", "0.5"}, "usage: --control wheel|hwheel X Y DELTA"},
        {{"hwheel", "0.5", "0.5", "9999999999"}, "usage: --control wheel|hwheel X Y DELTA"},
        {{"key", "65", "sideways"}, "usage: --control key VK [down|up]"},
        {{"key", "-1"}, "usage: --control key VK [down|up]"},
        {{"syskey"}, "usage: --control syskey CODE"},
        {{"tap", "0.5", "0.5"}, kNoCall},
        {{"rdown", "1", "0"}, kNoCall},
        {{"wheel", "0.5", "0.5", "-120"}, kNoCall},
        {{"key", "0x41"}, kNoCall},
        {{"key", "65", "up"}, kNoCall},
        {{"syskey", "2"}, kNoCall},
    };
    install_call(true, true, "screen");  // a screen call, but no session runs for it
    for (const auto& c : cases) {
        std::string out;
        EXPECT_FALSE(command_control(c.args, &out));
        EXPECT_EQ(out, c.reason) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST_F(CallsTest, RemotePixelReadsTheRemotePicture) {
    std::string out;
    EXPECT_FALSE(command_remote_pixel("0.5", "0.5", &out));
    EXPECT_EQ(out, "no remote picture");
    std::vector<uint8_t> picture(4 * 2 * 4, 0);
    for (int i = 0; i < 3; ++i) picture[(1 * 4 + 3) * 4 + i] = static_cast<uint8_t>(10 + i);
    publish_frame(picture.data(), 4, 2, 0);
    out.clear();
    ASSERT_TRUE(command_remote_pixel("1", "0.9", &out)) << out;
    EXPECT_EQ(out, R"({"width":4,"height":2,"blue":10,"green":11,"red":12})"
                   "\n");
    out.clear();
    EXPECT_FALSE(command_remote_pixel("0.5", "1.5", &out));
    EXPECT_EQ(out, "usage: --remote-pixel X Y (fractions of the picture, 0 ... 1)");
    frames_clear();
}

// The caller's whole road for "screen": "call", the peer's "accept", the media connection with
// "media" and the token, the screen session as viewer, and the end of the call when the peer
// closes the stream.
TEST_F(CallsTest, CallerDialsTheMediaConnectionAfterTheAccept) {
    FakePeer b(b_server_.get(), peer_b_);
    ASSERT_TRUE(b.bound());
    add_peer_b();
    char id[40];
    ASSERT_TRUE(place_call(peer_b_.c_str(), "screen", id, nullptr));
    CallState* call = current();
    ASSERT_NE(call, nullptr);
    call_retain(call);
    ASSERT_TRUE(workers_wait_idle(10000));
    std::string token;
    {
        AppLock g(g_app.lock);
        token = call->token;
    }
    EXPECT_EQ(serve("accept", members(id, "screen", token)), R"({"ok":true})");
    // The media dialer now runs the viewer's session on the connection the peer keeps open.
    for (int i = 0; i < 1000 && !b.has_media(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(b.has_media());
    for (int i = 0; i < 1000 && log_lines_with("MEDIA_START kind=screen outgoing=1") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log_lines_with("MEDIA_START kind=screen outgoing=1"), 1);
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(call->media_connected, 1u);
        EXPECT_EQ(g_app.active_call, call);
    }
    ASSERT_EQ(b.types(), (std::vector<std::string>{"call", "media"}));
    std::string media = b.requests()[1];
    EXPECT_NE(media.find(std::string(R"("id":")") + id + R"(","token":")" + token + "\""),
              std::string::npos)
        << media;
    b.close_media();  // the sharer goes away: the session ends, and with it the call
    ASSERT_TRUE(workers_wait_idle(10000));
    EXPECT_EQ(log_lines_with("MEDIA_STOP closed"), 1);
    EXPECT_NE(call->ended.load(), 0u);
    EXPECT_EQ(call->media, nullptr);
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(call->refs.load(), 1);
    call_release(call);
    EXPECT_TRUE(sink_.status_texts().empty());
}

// Needs the media session (media/session.cpp): both sides of an audio call up to the stream and
// down again when the peer closes it.
TEST_F(CallsTest, CalleeHandsTheMediaConnectionToTheSession) {
    FakePeer b(b_server_.get(), peer_b_);
    ASSERT_TRUE(b.bound());
    add_peer_b();
    EXPECT_EQ(serve("call", members(kCallId, "audio", kToken)), R"({"ok":true})");
    CallState* call = current();
    ASSERT_NE(call, nullptr);
    call_retain(call);
    EXPECT_EQ(serve("media", members(kCallId, "", kToken)),
              R"({"ok":false,"error":"Media not authorized"})");
    // Answer names the call it shows: a ringing call with another id is not accepted for it.
    char kind[16] = "x";
    EXPECT_FALSE(accept_call("66666666-7777-8888-9999-000000000000", kind));
    EXPECT_STREQ(kind, "");
    EXPECT_EQ(call->accepted, 0u);
    ASSERT_TRUE(accept_call(kCallId, kind));
    EXPECT_STREQ(kind, "audio");
    EXPECT_FALSE(accept_call(nullptr, nullptr));
    ASSERT_TRUE(workers_wait_idle(10000));
    EXPECT_EQ(b.types(), std::vector<std::string>{"accept"});
    bool kept = false;
    SecureChannel* client = nullptr;
    EXPECT_EQ(serve("media", members(kCallId, "", kToken), &kept, &client), R"({"ok":true})");
    EXPECT_TRUE(kept);
    EXPECT_EQ(serve("media", members(kCallId, "", kToken)),
              R"({"ok":false,"error":"Media not authorized"})");
    {
        AppLock g(g_app.lock);
        EXPECT_EQ(call->media_connected, 1u);
        EXPECT_EQ(g_app.active_call, call);
    }
    channel_close(client);  // the caller goes away: the session ends, and with it the call
    ASSERT_TRUE(workers_wait_idle(10000));
    EXPECT_EQ(current(), nullptr);
    EXPECT_NE(call->ended.load(), 0u);
    EXPECT_EQ(call->media, nullptr);
    EXPECT_EQ(call->refs.load(), 1);
    call_release(call);
}

}  // namespace
