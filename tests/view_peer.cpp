// A peer of our own for the multi-process call tests: it plays the far end of a "view" call,
// which our client can place but never answers itself, and streams a moving H.264 test picture
// made by the codec library, so that the test can see a client decode a real stream.
//
//   view_peer --client IP [--seconds N] [--wait N] [--name NAME]
//
// It makes a throw-away identity in a temporary folder, announces itself to IP every 2 s,
// answers the client's "call" (kind "view") with ok, sends "accept" back, takes the client's
// "media" connection on its own listener (port 45871 of its namespace), and streams for N
// seconds (type 1 once, then type 2 at about 10 pictures per second, keep-alives every 2 s).
// Progress goes to standard output; the exit code is 0 only when the whole exchange happened and
// the stream ran until its time was up (or the client closed it after at least one picture).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/util.h"
#include "media/codec.h"
#include "media/session.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "transport/channel.h"
#include "transport/tls.h"

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr int32_t kFps = 10;
constexpr int32_t kBitrate = 400000;
constexpr uint64_t kAnnounceMs = 2000;
constexpr uint64_t kKeepAliveMs = 2000;

struct Options {
    const char* client = nullptr;
    const char* name = "viewpeer";
    int seconds = 10;
    int wait = 30;  // for each step of the signalling
};

// The temporary HOME, key store and data folder; removed when the program ends.
struct TempRoot {
    std::string path;
    ~TempRoot() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--client") {
            o->client = argv[i + 1];
        } else if (key == "--name") {
            o->name = argv[i + 1];
        } else if (key == "--seconds") {
            o->seconds = atoi(argv[i + 1]);
        } else if (key == "--wait") {
            o->wait = atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o->client && o->seconds > 0 && o->wait > 0;
}

// An identity of its own: the key store and data folder live under a fresh temporary folder.
bool make_identity(TempRoot* root, const char* name) {
    char templ[] = "/tmp/view-peer-XXXXXX";
    if (!mkdtemp(templ)) return false;
    root->path = templ;
    std::string data = root->path + "/data";
    if (mkdir(data.c_str(), 0700) != 0) return false;
    setenv("HOME", root->path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root->path + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", root->path.c_str(), 1);
    unsetenv("PROGRAMDATA");
    app_state_init();
    {
        AppLock g(g_app.lock);
        copy_text(g_app.data_folder, sizeof g_app.data_folder, data.c_str());
        copy_text(g_app.user_name, sizeof g_app.user_name, name);
    }
    return tls_init();
}

// Announces the identity to the client every 2 s until stop is set.
void announcer(const char* client, const char* name, std::atomic<bool>* stop) {
    char cert[1200];
    char payload[kDatagramMax + 1];
    if (!own_cert_base64(cert, sizeof cert)) return;
    int length = format_datagram(payload, sizeof payload, g_app.own_id, name, "", cert);
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUdpPort);
    if (length < 0 || !sock.valid() || inet_pton(AF_INET, client, &to.sin_addr) != 1) return;
    while (!stop->load()) {
        sendto(sock.get(), payload, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
        for (uint64_t waited = 0; waited < kAnnounceMs && !stop->load(); waited += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

int open_listener() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd.get(), kListenBacklog) != 0) {
        return -1;
    }
    return fd.release();
}

// One request received on the listener: its channel (kept open for the reply), type, id and
// token, and the address it came from.
struct Incoming {
    ChannelPtr channel;
    char type[32] = "";
    char kind[16] = "";
    char id[40] = "";
    char token[65] = "";
    char ip[64] = "";
    char peer[65] = "";  // the PeerId the channel authenticated
};

// Waits up to wait_ms for a connection whose request is of type want; any other request is
// refused and closed. False on time-out.
bool next_request(int listener, const char* want, uint64_t wait_ms, Incoming* in) {
    const uint64_t deadline = tick_ms() + wait_ms;
    while (tick_ms() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        in->channel.reset(channel_accept(fd));
        if (!in->channel) continue;
        uint32_t length = 0;
        HeapText text(channel_recv_frame(in->channel.get(), &length, kMaxJsonBytes));
        JsonReader reader;
        if (!text || !json_parse(&reader, text.get())) continue;
        json_get_string(&reader, "type", in->type, sizeof in->type);
        json_get_string(&reader, "kind", in->kind, sizeof in->kind);
        json_get_string(&reader, "id", in->id, sizeof in->id);
        json_get_string(&reader, "token", in->token, sizeof in->token);
        inet_ntop(AF_INET, &from.sin_addr, in->ip, sizeof in->ip);
        copy_text(in->peer, sizeof in->peer, in->channel->peer_id);
        if (strcmp(in->type, want) == 0) return true;
        printf("view_peer: refused a \"%s\" request\n", in->type);
        channel_send_text(in->channel.get(), "{\"ok\":false,\"error\":\"Unknown operation\"}");
    }
    return false;
}

// A test picture that changes every frame: a diagonal gradient with a bright square sliding
// across it, so that every picture differs from the last and the encoder has work to do.
void draw_picture(int n, std::vector<uint8_t>* bgra) {
    const int square = 48;
    const int sx = (n * 8) % (kWidth - square);
    const int sy = (n * 5) % (kHeight - square);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = bgra->data() + (static_cast<size_t>(y) * kWidth + x) * 4;
            bool in_square = x >= sx && x < sx + square && y >= sy && y < sy + square;
            p[0] = in_square ? 255 : static_cast<uint8_t>(x + n);
            p[1] = in_square ? 255 : static_cast<uint8_t>(y * 2);
            p[2] = in_square ? 255 : static_cast<uint8_t>((x + y) / 2);
            p[3] = 255;
        }
    }
}

// Reads (and drops) the client's packets until the stream breaks; closed tells the sender.
void drain(SecureChannel* channel, std::atomic<bool>* closed) {
    for (;;) {
        uint32_t length = 0;
        char* message = channel_recv_frame(channel, &length, kMaxMediaMessage);
        if (!message) break;
        free(message);
    }
    closed->store(true);
}

// Streams until seconds have passed or the client goes away. Returns the pictures sent.
int stream(SecureChannel* channel, int seconds) {
    VideoCodec* encoder = codec_open(true, kWidth, kHeight, kFps, kBitrate, nullptr);
    if (!encoder) {
        printf("view_peer: no encoder\n");
        return 0;
    }
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    std::vector<uint8_t> packet;
    int sent = 0;
    std::atomic<bool> closed{false};
    std::thread reader(drain, channel, &closed);
    if (codec_encode_parameter_sets(encoder, &bytes, &length)) {
        packet.assign(9, 0);
        packet[0] = kPacketVideoConfig;
        put_be32(&packet[1], kWidth);
        put_be32(&packet[5], kHeight);
        packet.insert(packet.end(), bytes, bytes + length);
        if (!channel_send_frame(channel, packet.data(), packet.size())) closed = true;
    }
    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> i420(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    const uint64_t start = tick_ms();
    const uint64_t end = start + static_cast<uint64_t>(seconds) * 1000;
    uint64_t next_keepalive = start;
    for (int n = 0; !closed.load() && tick_ms() < end; ++n) {
        uint64_t now = tick_ms();
        if (now >= next_keepalive) {
            const uint8_t keepalive = kPacketKeepAlive;
            if (!channel_send_frame(channel, &keepalive, 1)) break;
            next_keepalive = now + kKeepAliveMs;
        }
        draw_picture(n, &bgra);
        bgra_to_i420(bgra.data(), kWidth, kHeight, i420.data());
        bool keyframe = false;
        if (codec_encode_frame(encoder, i420.data(), &bytes, &length, &keyframe)) {
            packet.assign(13, 0);
            packet[0] = kPacketVideoFrame;
            put_be64(&packet[1], now * 1000);
            put_be32(&packet[9], keyframe ? 1 : 0);
            packet.insert(packet.end(), bytes, bytes + length);
            if (!channel_send_frame(channel, packet.data(), packet.size())) break;
            ++sent;
        }
        uint64_t due = start + static_cast<uint64_t>(n + 1) * 1000 / kFps;
        uint64_t after = tick_ms();
        if (due > after) std::this_thread::sleep_for(std::chrono::milliseconds(due - after));
    }
    codec_close(encoder);
    // Ends the stream for the client too, and wakes the reader.
    shutdown(channel->socket, SHUT_RDWR);
    reader.join();
    return sent;
}

int run(const Options& o) {
    TempRoot root;
    if (!make_identity(&root, o.name)) {
        printf("view_peer: no identity\n");
        return 1;
    }
    UniqueFd listener(open_listener());
    if (!listener.valid()) {
        printf("view_peer: cannot listen on %d\n", kTcpPort);
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread announce(announcer, o.client, o.name, &stop);
    struct Stopper {
        std::atomic<bool>* stop;
        std::thread* thread;
        ~Stopper() {
            stop->store(true);
            thread->join();
        }
    } stopper{&stop, &announce};
    printf("view_peer: ready %s\n", g_app.own_id);

    const uint64_t wait_ms = static_cast<uint64_t>(o.wait) * 1000;
    Incoming call;
    if (!next_request(listener.get(), "call", wait_ms, &call)) {
        printf("view_peer: no call came\n");
        return 1;
    }
    if (strcmp(call.kind, "view") != 0 || !is_hex_id(call.token, 64)) {
        channel_send_text(call.channel.get(), "{\"ok\":false,\"error\":\"Bad call\"}");
        printf("view_peer: refused a call of kind \"%s\"\n", call.kind);
        return 1;
    }
    channel_send_text(call.channel.get(), "{\"ok\":true}");
    call.channel.reset();
    printf("view_peer: call %s from %s\n", call.id, call.ip);

    // The callee's answer goes out on a connection of its own, pinned to the caller's identity.
    char body[256];
    format_text(body, sizeof body, "\"id\":\"%s\",\"kind\":\"view\",\"token\":\"%s\"", call.id,
                call.token);
    {
        ChannelPtr channel(channel_connect(call.ip, call.peer));
        HeapText request(channel ? build_request("accept", body) : nullptr);
        HeapText reply(request ? request_exchange(channel.get(), request.get()) : nullptr);
        if (!reply) {
            printf("view_peer: \"accept\" was not taken\n");
            return 1;
        }
    }
    printf("view_peer: accepted\n");

    Incoming media;
    if (!next_request(listener.get(), "media", wait_ms, &media)) {
        printf("view_peer: no media connection came\n");
        return 1;
    }
    if (strcmp(media.peer, call.peer) != 0 || strcmp(media.id, call.id) != 0 ||
        strcmp(media.token, call.token) != 0) {
        channel_send_text(media.channel.get(), "{\"ok\":false,\"error\":\"No matching call\"}");
        printf("view_peer: a \"media\" request for another call\n");
        return 1;
    }
    if (!channel_send_text(media.channel.get(), "{\"ok\":true}")) return 1;
    printf("view_peer: streaming\n");
    int pictures = stream(media.channel.get(), o.seconds);
    printf("view_peer: sent %d pictures\n", pictures);
    return pictures > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) {
        fprintf(stderr, "usage: view_peer --client IP [--seconds N] [--wait N] [--name NAME]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(o);
}
