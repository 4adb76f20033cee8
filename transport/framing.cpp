// Length-prefixed frames and raw streams over a secure channel.

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "transport/channel.h"
#include "transport/tls_internal.h"

namespace {

// Reads of at least this size bypass the plaintext buffer and decrypt straight into the caller's
// memory, so bulk data is copied once.
constexpr long kDirectReadBytes = 16384;

// Frames up to one record's worth of bytes go out in a single send.
constexpr size_t kCorkedFrameBytes = 16384;

}  // namespace

bool channel_send_frame(SecureChannel* channel, const void* bytes, size_t length) {
    if (!channel || !bytes || length < 1 || length > kMaxFrameBytes) return false;
    const uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    std::lock_guard<std::mutex> g(channel->send_lock);
    // A connection whose end the reader already saw keeps a send per record: the peer's reset
    // after the first is what makes the second, and so the whole frame, fail.
    if (length > kCorkedFrameBytes || channel->socket_failed.load() != 0) {
        return channel_write_records(channel, prefix, sizeof prefix) &&
               channel_write_records(channel, bytes, length);
    }
    // The length and a short frame are two records in one send: a send each cost a packet and a
    // wake-up on both sides for every request and reply.
    channel_cork(channel);
    bool written = channel_write_records(channel, prefix, sizeof prefix) &&
                   channel_write_records(channel, bytes, length);
    return channel_uncork(channel) && written;
}

bool channel_send_text(SecureChannel* channel, const char* text) {
    if (!text) return false;
    size_t n = strnlen(text, kMaxJsonBytes + 1);
    if (n > kMaxJsonBytes) return false;
    return channel_send_frame(channel, text, n);
}

bool channel_send_raw(SecureChannel* channel, const void* bytes, size_t length) {
    if (!channel || (!bytes && length)) return false;
    std::lock_guard<std::mutex> g(channel->send_lock);
    return channel_write_records(channel, bytes, length);
}

bool channel_recv_exact(SecureChannel* channel, void* buffer, long count) {
    if (count <= 0) return true;
    if (!channel || !buffer) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        if (channel->plain_offset < channel->plain_length) {
            long n = channel->plain_length - channel->plain_offset;
            if (n > count) n = count;
            memcpy(out, channel->plain + channel->plain_offset, static_cast<size_t>(n));
            channel->plain_offset += static_cast<int32_t>(n);
            out += n;
            count -= n;
            continue;
        }
        if (count >= kDirectReadBytes) {
            long n = channel_read_some(channel, out, static_cast<size_t>(count));
            if (n <= 0) return false;
            out += n;
            count -= n;
            continue;
        }
        long n = channel_read_some(channel, channel->plain, kChannelPlainCap);
        if (n <= 0) return false;
        channel->plain_offset = 0;
        channel->plain_length = static_cast<int32_t>(n);
    }
    return true;
}

char* channel_recv_frame(SecureChannel* channel, uint32_t* out_length, uint32_t max_length) {
    if (!channel || !out_length) return nullptr;
    *out_length = 0;
    uint8_t prefix[4];
    if (!channel_recv_exact(channel, prefix, sizeof prefix)) return nullptr;
    uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                 (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    if (max_length > kMaxFrameBytes) max_length = kMaxFrameBytes;
    if (n == 0 || n > max_length) return nullptr;
    auto* buf = static_cast<char*>(malloc(size_t{n} + 1));
    if (!buf) return nullptr;
    if (!channel_recv_exact(channel, buf, static_cast<long>(n))) {
        free(buf);
        return nullptr;
    }
    buf[n] = '\0';
    *out_length = n;
    return buf;
}
