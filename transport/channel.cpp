// Secure channels: the socket glue under OpenSSL, the handshake, dialling, the live-channel list.
//
// The TLS session sits on a socket BIO of our own that never blocks (MSG_DONTWAIT): when OpenSSL
// wants more bytes or buffer space, the calling thread lets go of the channel's ssl_lock and
// waits on the socket itself, honouring the socket's receive and send time-outs. That keeps one
// reader and several senders on one channel safe (an SSL object is never entered by two threads
// at once) without a sender ever stalling behind a blocked receive.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/app_state.h"
#include "core/log.h"
#include "core/util.h"
#include "transport/channel.h"
#include "transport/tls_internal.h"

namespace {

constexpr uint32_t kDefaultConnectMs = 4000;
constexpr uint32_t kDefaultIoMs = 12000;

std::atomic<uint32_t> g_connect_ms{kDefaultConnectMs};
std::atomic<uint32_t> g_io_ms{kDefaultIoMs};

SecureChannel* g_live GUARDED_BY(g_app.lock) = nullptr;  // newest first

// ---- the socket BIO -------------------------------------------------------------------------

int bio_write(BIO* bio, const char* data, int length) {
    auto* ch = static_cast<SecureChannel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (ch->corked) {
        ch->corked_out.insert(ch->corked_out.end(), data, data + length);
        return length;
    }
    for (;;) {
        ssize_t n =
            send(ch->socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        ch->last_socket_error = errno;
        ch->socket_failed = 2;
        return -1;
    }
}

int bio_read(BIO* bio, char* out, int length) {
    auto* ch = static_cast<SecureChannel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = recv(ch->socket, out, static_cast<size_t>(length), MSG_DONTWAIT);
        if (n > 0) {
            ch->bytes_in += n;
            return static_cast<int>(n);
        }
        if (n == 0) {
            ch->socket_failed = 1;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
            return -1;
        }
        ch->last_socket_error = errno;
        ch->socket_failed = 1;
        return -1;
    }
}

int bio_puts(BIO* bio, const char* text) {
    return bio_write(bio, text, static_cast<int>(strlen(text)));
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    // Writes go straight to the socket, so there is never anything to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "deru socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// A record header of a handshake message after the handshake finished is a renegotiation (either
// side may start one in TLS 1.2); the channel refuses to go on.
void watch_records(int write_p, int, int content_type, const void* buf, size_t length, SSL*,
                   void* arg) {
    auto* ch = static_cast<SecureChannel*>(arg);
    if (write_p || content_type != SSL3_RT_HEADER || length < 1 || !ch->ready) return;
    if (static_cast<const unsigned char*>(buf)[0] == SSL3_RT_HANDSHAKE) ch->renegotiation = 1;
}

// ---- waiting on the socket ------------------------------------------------------------------

// Blocks until the socket has bytes, within its receive time-out. A peek honours SO_RCVTIMEO
// exactly (including a caller's own value) and returns at once after a shutdown.
bool wait_readable(SecureChannel* ch) {
    for (;;) {
        char c;
        ssize_t n = recv(ch->socket, &c, 1, MSG_PEEK);
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        ch->last_socket_error = n == 0 ? 0 : errno;
        ch->socket_failed = 1;
        return false;
    }
}

int socket_timeout_ms(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return -1;
    long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000;
    return ms <= 0 ? -1 : static_cast<int>(ms);
}

// Blocks until the socket takes more bytes, within its send time-out.
bool wait_writable(SecureChannel* ch) {
    int timeout = socket_timeout_ms(ch->socket, SO_SNDTIMEO);
    uint64_t deadline = tick_ms() + static_cast<uint64_t>(timeout < 0 ? 0 : timeout);
    for (;;) {
        pollfd p{ch->socket, POLLOUT, 0};
        int r = poll(&p, 1, timeout);
        if (r > 0) return true;  // also on an error or hang-up: the next send reports it
        if (r < 0 && errno == EINTR) {
            if (timeout >= 0) {
                uint64_t now = tick_ms();
                timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            continue;
        }
        ch->last_socket_error = r == 0 ? ETIMEDOUT : errno;
        ch->socket_failed = 2;
        return false;
    }
}

void set_io_options(int fd) {
    uint32_t ms = g_io_ms.load();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SecureChannel* handshake_failed(SecureChannel* ch, TlsRole role, int step, const char* where,
                                unsigned long status) {
    log_event("TLS_HANDSHAKE", "role=%s step=%d where=%s status=0x%08lx input=%d socket=%d",
              role == TlsRole::kServer ? "server" : "client", step, where, status,
              static_cast<int>(ch->bytes_in.load()), static_cast<int>(ch->last_socket_error));
    ERR_clear_error();
    channel_destroy(ch);
    return nullptr;
}

}  // namespace

// ---- handshake ------------------------------------------------------------------------------

SecureChannel* tls_handshake_using(SSL_CTX* ctx, const char* own_id, int socket, TlsRole role,
                                   const char* expected_id) {
    auto* ch = new (std::nothrow) SecureChannel;
    if (!ch) {
        shutdown(socket, SHUT_RDWR);
        close(socket);
        return nullptr;
    }
    ch->socket = socket;
    copy_text(ch->expected_id, sizeof ch->expected_id, expected_id);
    copy_text(ch->own_id, sizeof ch->own_id, own_id);
    {
        AppLock g(g_app.lock);
        ch->next = g_live;
        g_live = ch;
    }
    if (!g_app.running.load()) {
        channel_destroy(ch);
        return nullptr;
    }
    set_io_options(socket);

    int step = 0;
    const BIO_METHOD* method = socket_bio_method();
    SSL* ssl = ctx && method ? SSL_new(ctx) : nullptr;
    if (!ssl) return handshake_failed(ch, role, step, "sspi", ERR_peek_last_error());
    ch->ssl = ssl;
    ch->context_valid = 1;
    BIO* bio = BIO_new(method);
    if (!bio) return handshake_failed(ch, role, step, "sspi", ERR_peek_last_error());
    BIO_set_data(bio, ch);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, ch);
    SSL_set_msg_callback(ssl, watch_records);
    SSL_set_msg_callback_arg(ssl, ch);
    if (role == TlsRole::kServer) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }

    for (;;) {
        ++step;
        int r;
        int err;
        unsigned long status;
        {
            std::lock_guard<std::mutex> g(ch->ssl_lock);
            ERR_clear_error();
            r = SSL_do_handshake(ssl);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            status = ERR_peek_last_error();
        }
        if (r == 1) break;
        if (err == SSL_ERROR_WANT_READ) {
            if (wait_readable(ch)) continue;
            return handshake_failed(ch, role, step, "recv", status);
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            if (wait_writable(ch)) continue;
            return handshake_failed(ch, role, step, "send", status);
        }
        if (SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION)
            return handshake_failed(ch, role, step, "sspi", 0);
        const char* where = ch->socket_failed == 1   ? "recv"
                            : ch->socket_failed == 2 ? "send"
                                                     : "sspi";
        return handshake_failed(ch, role, step, where,
                                status ? status : static_cast<unsigned long>(err));
    }

    // The rules ran in the verify step; make sure they did and that they saw this certificate.
    char id[65];
    X509* peer = SSL_get0_peer_certificate(ssl);
    bool same = peer && peer == ch->checked_cert;
    if (!ch->peer_checked || !peer ||
        (!same && (!cert_peer_id(peer, id) || strcmp(id, ch->peer_id) != 0)) ||
        SSL_version(ssl) != TLS1_2_VERSION) {
        log_event("TLS_IDENTITY", "certificate rejected / fingerprint mismatch");
        return handshake_failed(ch, role, step, "sspi", 0);
    }
    {
        std::lock_guard<std::mutex> g(ch->ssl_lock);
        ch->ready = 1;
    }
    return ch;
}

SecureChannel* tls_handshake(int socket, TlsRole role, const char* expected_id) {
    SSL_CTX* ctx = tls_context_ref(role);
    // The own PeerId is written once by tls_init before any network thread exists.
    SecureChannel* ch = tls_handshake_using(ctx, g_app.own_id, socket, role, expected_id);
    SSL_CTX_free(ctx);  // the session holds its own reference
    return ch;
}

SecureChannel* channel_accept(int socket) {
    return tls_handshake(socket, TlsRole::kServer, nullptr);
}

SecureChannel* channel_connect_port(const char* ip, uint16_t port, const char* expected_id) {
    if (!ip) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ok && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ok = errno == EINPROGRESS || errno == EINTR;
        if (ok) {
            pollfd p{fd, POLLOUT, 0};
            int timeout = static_cast<int>(g_connect_ms.load());
            uint64_t deadline = tick_ms() + static_cast<uint64_t>(timeout);
            int r;
            while ((r = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
                uint64_t now = tick_ms();
                timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            int error = 0;
            socklen_t len = sizeof error;
            ok = r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ok = ok && fcntl(fd, F_SETFL, flags) == 0;
    if (!ok) {
        close(fd);
        return nullptr;
    }
    return tls_handshake(fd, TlsRole::kClient, expected_id);
}

SecureChannel* channel_connect(const char* ip, const char* expected_id) {
    return channel_connect_port(ip, static_cast<uint16_t>(kTcpPort), expected_id);
}

// ---- life cycle -----------------------------------------------------------------------------

void channel_destroy(SecureChannel* channel) {
    if (!channel) return;
    {
        AppLock g(g_app.lock);
        for (SecureChannel** p = &g_live; *p; p = &(*p)->next) {
            if (*p == channel) {
                *p = channel->next;
                break;
            }
        }
    }
    // Out of the list, the socket is no longer reachable by channels_shutdown_all, so closing it
    // cannot meet a reused descriptor there; the shutdown sends the connection's end, which is
    // network work every other thread would wait for under the lock.
    if (channel->socket >= 0) {
        shutdown(channel->socket, SHUT_RDWR);
        close(channel->socket);
        channel->socket = -1;
    }
    if (channel->context_valid && channel->ssl) SSL_free(channel->ssl);
    X509_free(channel->checked_cert);
    delete channel;
}

void channel_close(SecureChannel* channel) {
    channel_destroy(channel);
}

void channels_shutdown_all() {
    AppLock g(g_app.lock);
    for (SecureChannel* ch = g_live; ch; ch = ch->next) {
        if (ch->socket >= 0) shutdown(ch->socket, SHUT_RDWR);
    }
}

int channels_live_count() {
    AppLock g(g_app.lock);
    int n = 0;
    for (SecureChannel* ch = g_live; ch; ch = ch->next) ++n;
    return n;
}

void transport_set_timeouts(uint32_t connect_ms, uint32_t io_ms) {
    g_connect_ms = connect_ms ? connect_ms : kDefaultConnectMs;
    g_io_ms = io_ms ? io_ms : kDefaultIoMs;
}

// ---- records --------------------------------------------------------------------------------

bool channel_write_records(SecureChannel* ch, const void* bytes, size_t length) {
    if (length == 0) return true;
    for (;;) {
        int r;
        int err;
        size_t written = 0;
        {
            std::lock_guard<std::mutex> g(ch->ssl_lock);
            ERR_clear_error();
            // A retry after WANT_WRITE repeats the same call; OpenSSL resumes where it stopped.
            r = SSL_write_ex(ch->ssl, bytes, length, &written);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ch->ssl, r);
        }
        if (r == 1) return true;
        if (err != SSL_ERROR_WANT_WRITE || !wait_writable(ch)) {
            ERR_clear_error();
            return false;
        }
    }
}

void channel_cork(SecureChannel* ch) {
    std::lock_guard<std::mutex> g(ch->ssl_lock);
    ch->corked = true;
}

bool channel_uncork(SecureChannel* ch) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(ch->ssl_lock);
            std::vector<uint8_t>& out = ch->corked_out;
            size_t done = 0;
            bool failed = false;
            while (done < out.size()) {
                ssize_t n = send(ch->socket, out.data() + done, out.size() - done,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                    if (failed) {
                        ch->last_socket_error = errno;
                        ch->socket_failed = 2;
                    }
                    break;
                }
            }
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
            // Still corked while bytes wait: anything written meanwhile must follow them.
            if (out.empty() || failed) {
                ch->corked = false;
                out.clear();
                return !failed;
            }
        }
        if (!wait_writable(ch)) {
            std::lock_guard<std::mutex> g(ch->ssl_lock);
            ch->corked = false;
            ch->corked_out.clear();
            return false;
        }
    }
}

long channel_read_some(SecureChannel* ch, void* buffer, size_t cap) {
    for (;;) {
        int r;
        int err;
        bool dead;
        size_t got = 0;
        {
            std::lock_guard<std::mutex> g(ch->ssl_lock);
            ERR_clear_error();
            r = SSL_read_ex(ch->ssl, buffer, cap, &got);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ch->ssl, r);
            dead = ch->renegotiation != 0;
        }
        if (dead) break;
        if (r == 1) return static_cast<long>(got);
        if (err == SSL_ERROR_WANT_READ && wait_readable(ch)) continue;
        if (err == SSL_ERROR_WANT_WRITE && wait_writable(ch)) continue;
        break;
    }
    ERR_clear_error();
    return -1;
}
