#include "app/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "calls/calls.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/discovery.h"
#include "protocol/dispatch.h"
#include "protocol/doctor.h"
#include "protocol/periodic.h"
#include "transport/channel.h"

namespace {

// The three network threads run until their end condition: accept_loop until the listener fails,
// discovery_receiver until the UDP socket fails or is shut down, periodic_worker within 200 ms
// after running becomes 0. To end them, net_stop (and a failing net_start) sets the socket fields
// of g_app to -1 and shuts the sockets down; the descriptors are closed only after the threads
// were waited for. A loop must therefore also end when its socket field no longer holds the
// descriptor it started with: a shut-down UDP socket returns 0 at once, like an empty datagram.

constexpr uint32_t kThreadWaitMs = 6000;
constexpr uint32_t kWorkersWaitMs = 20000;

// A network thread and the event it sets when its function returned, so that stop can wait
// with a time-out and leave a stuck thread behind instead of joining it forever.
struct NetThread {
    std::thread thread;
    std::shared_ptr<ManualResetEvent> done;
};

NetThread g_threads[3];  // accept, discovery receiver, periodic
std::atomic<bool> g_up{false};

bool start_thread(NetThread* t, void (*fn)()) {
    auto done = std::make_shared<ManualResetEvent>(false);
    try {
        t->thread = std::thread([fn, done] {
            fn();
            done->set();
        });
    } catch (const std::system_error&) {
        return false;
    }
    t->done = std::move(done);
    return true;
}

// True when the thread ended within timeout_ms (or never ran).
bool wait_thread(NetThread* t, uint32_t timeout_ms) {
    if (!t->thread.joinable()) return true;
    bool ended = t->done->wait_for(timeout_ms);
    if (ended)
        t->thread.join();
    else
        t->thread.detach();
    t->done.reset();
    return ended;
}

// Takes both sockets out of AppState and shuts them down. The network loops notice the field
// change or the failing call and end; the descriptors are closed by the caller only after the
// threads were waited for, so that a loop never calls into a descriptor number that a later
// open reused.
void take_and_wake_sockets(int* tcp, int* udp) {
    *tcp = g_app.tcp_listener.exchange(-1);
    *udp = g_app.udp_socket.exchange(-1);
    // On Linux closing a descriptor does not wake a thread blocked on it; shutdown does.
    if (*tcp >= 0) shutdown(*tcp, SHUT_RDWR);
    if (*udp >= 0) shutdown(*udp, SHUT_RDWR);
}

void close_sockets(int tcp, int udp) {
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
}

bool fail(const char* step) {
    log_event("NET_ERROR", "%s errno=%d", step, errno);
    return false;
}

bool bind_any(int fd, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool open_sockets() {
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_app.tcp_listener = tcp;
    g_app.udp_socket = udp;
    if (tcp < 0 || udp < 0) return fail("socket");

    // On Linux SO_REUSEADDR lets no other socket bind the port while we listen on it, so the
    // listener stays exclusive; without it a restart fails for about a minute after any
    // connection we closed first, because the port's TIME_WAIT entries block the bind.
    int one = 1;
    if (setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("tcp SO_REUSEADDR");
    if (setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log_event("NET_ERROR", "udp SO_REUSEADDR errno=%d", errno);
    if (setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        log_event("NET_ERROR", "udp SO_BROADCAST errno=%d", errno);
    // The receiving interface and each datagram's destination tell which network went quiet and
    // whether a peer's broadcast still reaches us.
    if (setsockopt(udp, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
        log_event("NET_ERROR", "udp IP_PKTINFO errno=%d", errno);

    if (!bind_any(tcp, kTcpPort)) return fail("tcp bind port=45871");
    if (listen(tcp, kListenBacklog) != 0) return fail("tcp listen");
    if (!bind_any(udp, kUdpPort)) return fail("udp bind port=45872");
    return true;
}

}  // namespace

bool net_start() {
    if (g_up.load() || g_threads[0].thread.joinable()) return false;
    // For tests and benchmarks only: the older announcement rule (unicast to every known peer
    // each cycle, no subnet sweep), to measure against and to play an older client.
    const char* unicast_all = getenv("DERU_DISCOVERY_UNICAST_ALL");
    discovery_set_unicast_all(unicast_all && strcmp(unicast_all, "1") == 0);
    bool ok = open_sockets();
    if (ok) {
        void (*const fns[3])() = {accept_loop, discovery_receiver, periodic_worker};
        for (int i = 0; i < 3 && ok; ++i)
            if (!start_thread(&g_threads[i], fns[i])) ok = fail("thread start");
    }
    if (!ok) {
        // Undo: nothing may keep listening without an accept loop behind it.
        int tcp, udp;
        take_and_wake_sockets(&tcp, &udp);
        for (NetThread& t : g_threads) wait_thread(&t, kThreadWaitMs);
        close_sockets(tcp, udp);
        return false;
    }
    g_up = true;
    doctor_note_listening(tick_ms());
    return true;
}

bool net_stop() {
    g_up = false;
    doctor_note_listening(0);
    g_app.running = 0;
    // Ends the current call here; with running at 0 the worker that would tell the peer is
    // refused, so nothing more is sent.
    hang_up();
    int tcp, udp;
    take_and_wake_sockets(&tcp, &udp);
    // Workers blocked in a receive on a secure connection return once its socket is shut down.
    channels_shutdown_all();
    bool all = true;
    for (NetThread& t : g_threads)
        if (!wait_thread(&t, kThreadWaitMs)) all = false;
    close_sockets(tcp, udp);
    if (!workers_wait_idle(kWorkersWaitMs)) all = false;
    return all;
}

bool net_is_up() {
    return g_up.load();
}
