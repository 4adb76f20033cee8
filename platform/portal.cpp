/*
 * Talks to the desktop portal over the user's session bus through sd-bus. A portal request returns
 * at once with a request object path, and the real answer comes later as a Response signal on that
 * path. wait_response subscribes to the path the portal is expected to use, makes the call, moves
 * the subscription if the reply names another path, then pumps the bus until the signal arrives or
 * time runs out. request wraps the call around a fresh handle token, and read_results copies the
 * session handle, restore token, devices and first stream into PortalResults. The bus_option_*
 * helpers append one {sv} entry each.
 */
#include "platform/portal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/util.h"

namespace {

// sd-bus returns negative errno values, so -r gives strerror a positive code, for example -ENOENT
// becomes ENOENT.
std::string error_text(const char* what, int r) {
    return std::string(what) + ": " + std::strerror(-r);
}

// What the Response handler leaves for the waiting request.
struct Answer {
    bool arrived = false;
    sd_bus_message* message = nullptr;  // referenced, until handed on
    ~Answer() { sd_bus_message_unref(message); }
};

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Answer* a = static_cast<Answer*>(userdata);
    // Only the first Response is kept; a later one on the same path is ignored and takes no
    // further reference.
    if (!a->arrived) {
        a->arrived = true;
        // A reference is taken so the message outlives the callback; the destructor drops it
        // unless wait_response has taken it over.
        a->message = sd_bus_message_ref(m);
    }
    return 0;
}

struct SlotCloser {
    sd_bus_slot* slot = nullptr;
    // Dropping the slot on scope exit also removes its signal match.
    ~SlotCloser() { sd_bus_slot_unref(slot); }
};

// Request and session tokens: the request paths are made of them, so no two may meet in one
// process.
std::atomic<uint32_t> g_tokens{0};

// Reads the "size" of a stream's properties (the a{sv} next in m), skipping the rest.
int read_stream_properties(sd_bus_message* m, PortalResults* out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering returns 0 at the end of the array, so a normal loop ends with r == 0 and then
    // leaves the array.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // The "size" variant is read as two ints into width and height; every other key is
        // skipped.
        if (std::strcmp(key, "size") == 0)
            r = sd_bus_message_read(m, "v", "(ii)", &out->width, &out->height);
        else
            r = sd_bus_message_skip(m, "v");
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The first stream of a "streams" value a(ua{sv}) (inside the variant); the others are skipped.
int read_streams(sd_bus_message* m, PortalResults* out) {
    int r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        uint32_t node = 0;
        if ((r = sd_bus_message_read(m, "u", &node)) < 0) return r;
        // Only the first stream's node and properties are stored; has_stream makes every later
        // stream be skipped whole.
        if (!out->has_stream) {
            out->has_stream = true;
            out->node = node;
            r = read_stream_properties(m, out);
        } else {
            r = sd_bus_message_skip(m, "a{sv}");
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The results a{sv} of a Response: the entries the sessions use, the others skipped.
int read_results(sd_bus_message* m, PortalResults* out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* text = nullptr;
        if (std::strcmp(key, "session_handle") == 0) {
            // A string by the documentation; some portals send an object path.
            char type = 0;
            const char* contents = nullptr;
            if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
            // Both accepted types read as a C string. Any other type is skipped, which leaves
            // session_handle empty, and create_session then reports that no session came back.
            if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
                r = sd_bus_message_read(m, "v", contents, &text);
                if (r >= 0 && text) out->session_handle = text;
            } else {
                r = sd_bus_message_skip(m, "v");
            }
        } else if (std::strcmp(key, "restore_token") == 0) {
            r = sd_bus_message_read(m, "v", "s", &text);
            if (r >= 0 && text) out->restore_token = text;
        } else if (std::strcmp(key, "devices") == 0) {
            r = sd_bus_message_read(m, "v", "u", &out->devices);
        } else if (std::strcmp(key, "streams") == 0) {
            // The variant is entered here because read_streams expects to start at the array
            // inside it; it is left again once the streams are read.
            if ((r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})")) >= 0) {
                r = read_streams(m, out);
                if (r >= 0) r = sd_bus_message_exit_container(m);
            }
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

PortalBus::~PortalBus() {
    sd_bus_flush_close_unref(bus_);
}

bool PortalBus::open(std::string* reason) {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        // The pointer is reset so that dispatch and close_session find no bus.
        bus_ = nullptr;
        *reason = error_text("no session bus", r);
        return false;
    }
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus_, &unique);
    if (r < 0 || !unique || unique[0] != ':') {
        *reason = error_text("no name on the session bus", r < 0 ? r : -EINVAL);
        return false;
    }
    // The unique name without its ':' and with '.' turned into '_' is the sender part of portal
    // request paths, for example ":1.42" becomes "1_42".
    sender_ = unique + 1;
    for (char& c : sender_) {
        if (c == '.') c = '_';
    }
    return true;
}

std::string PortalBus::next_token() {
    // The process id and an atomic counter together keep tokens apart between processes and
    // between calls, for example "deru1234_7".
    return "deru" + std::to_string(getpid()) + "_" + std::to_string(++g_tokens);
}

bool PortalBus::request(const char* interface, const char* member, const std::string& session,
                        bool with_parent, const PortalOptions& options, uint32_t timeout_ms,
                        PortalResults* results, std::string* reason) {
    const std::string handle_token = next_token();
    BusMessage call;
    int r = sd_bus_message_new_method_call(bus_, call.out(), kPortalService, kPortalPath, interface,
                                           member);
    // A session object path comes first when one is given (CreateSession passes none), then an
    // empty parent window string when with_parent is set.
    if (r >= 0 && !session.empty())
        r = sd_bus_message_append_basic(call.get(), 'o', session.c_str());
    if (r >= 0 && with_parent) r = sd_bus_message_append_basic(call.get(), 's', "");
    // The options array holds handle_token first, then the caller's entries; any append that fails
    // marks the call as not built.
    const bool built = r >= 0 && sd_bus_message_open_container(call.get(), 'a', "{sv}") >= 0 &&
                       bus_option_string(call.get(), "handle_token", handle_token.c_str()) &&
                       (!options || options(call.get())) &&
                       sd_bus_message_close_container(call.get()) >= 0;
    if (!built) {
        *reason = std::string(member) + ": building the call failed";
        return false;
    }
    BusMessage response;
    if (!wait_response(member, call.get(), timeout_ms, handle_token, &response, reason))
        return false;
    uint32_t code = 2;
    r = sd_bus_message_read(response.get(), "u", &code);
    if (r < 0) {
        *reason = error_text("reading the answer", r);
        return false;
    }
    // By the portal's Response convention, 0 is success, 1 means the user cancelled and any other
    // code means the portal ended the request.
    if (code != 0) {
        *reason =
            std::string(member) + (code == 1 ? ": refused by the user" : ": ended by the portal");
        return false;
    }
    *results = PortalResults{};
    r = read_results(response.get(), results);
    if (r < 0) {
        *reason = error_text((std::string(member) + ": unreadable answer").c_str(), r);
        return false;
    }
    return true;
}

bool PortalBus::create_session(const char* interface, std::string* session, std::string* reason) {
    PortalResults results;
    // The session token is separate from the handle token; the portal derives the session's object
    // path from it.
    const std::string session_token = next_token();
    if (!request(
            interface, "CreateSession", std::string(), false,
            [&](sd_bus_message* m) {
                return bus_option_string(m, "session_handle_token", session_token.c_str());
            },
            kPortalCallMs, &results, reason))
        return false;
    // A success code with no usable session handle still counts as a failure.
    if (results.session_handle.empty()) {
        *reason = "CreateSession: no session in the answer";
        return false;
    }
    *session = results.session_handle;
    return true;
}

bool PortalBus::wait_response(const char* member, sd_bus_message* call, uint32_t timeout_ms,
                              const std::string& handle_token, BusMessage* response,
                              std::string* reason) {
    // The expected request path is built from the sender name and the handle token.
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + handle_token;
    // Watched before the call, so that an answer given at once is not missed.
    Answer answer;
    SlotCloser slot;
    int r = sd_bus_match_signal(bus_, &slot.slot, nullptr, path.c_str(),
                                "org.freedesktop.portal.Request", "Response", on_response, &answer);
    if (r < 0) {
        *reason = error_text("watching the answer", r);
        return false;
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C only
    BusMessage reply;
    // The timeout is widened to 64 bits before scaling to microseconds, so 4294967 ms times 1000
    // cannot overflow 32 bits.
    r = sd_bus_call(bus_, call, uint64_t{timeout_ms} * 1000, &error, reply.out());
    if (r < 0) {
        *reason =
            std::string(member) + " failed: " + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return false;
    }
    const char* handle = nullptr;
    // The reply carries the request path the portal really uses; when it differs from the expected
    // one, the watch moves there.
    if (sd_bus_message_read(reply.get(), "o", &handle) >= 0 && handle && path != handle) {
        // A portal older than handle tokens names a request path of its own.
        path = handle;
        // The old match is dropped before the new one is stored in the same slot, and both feed
        // the same Answer.
        sd_bus_slot_unref(slot.slot);
        slot.slot = nullptr;
        r = sd_bus_match_signal(bus_, &slot.slot, nullptr, path.c_str(),
                                "org.freedesktop.portal.Request", "Response", on_response, &answer);
        if (r < 0) {
            *reason = error_text("watching the answer", r);
            return false;
        }
    }
    // The wait starts after the call has returned, so the total time can reach the call's timeout
    // plus this one.
    const uint64_t deadline = tick_ms() + timeout_ms;
    while (!answer.arrived) {
        const uint64_t now = tick_ms();
        if (now >= deadline) {
            *reason = std::string(member) + ": no answer from the portal";
            return false;
        }
        // A positive result means more may be queued, so the loop processes again at once. At 0 it
        // sleeps for the time left, converted to microseconds.
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            *reason = error_text("the session bus", r);
            return false;
        }
        if (r == 0) sd_bus_wait(bus_, (deadline - now) * 1000);
    }
    // The reference passes to response; clearing answer.message keeps Answer's destructor from
    // dropping it.
    response->reset(answer.message);
    answer.message = nullptr;
    return true;
}

bool PortalBus::open_pipewire_remote(const std::string& session, UniqueFd* fd,
                                     std::string* reason) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C only
    BusMessage reply;
    int r =
        sd_bus_call_method(bus_, kPortalService, kPortalPath, kPortalScreenCast,
                           "OpenPipeWireRemote", &error, reply.out(), "oa{sv}", session.c_str(), 0);
    int carried = -1;
    if (r >= 0) r = sd_bus_message_read_basic(reply.get(), 'h', &carried);
    if (r < 0) {
        *reason = std::string("OpenPipeWireRemote failed: ") +
                  (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return false;
    }
    // The message owns the descriptor it carries; the copy outlives it.
    fd->reset(fcntl(carried, F_DUPFD_CLOEXEC, 3));
    if (!fd->valid()) {
        *reason = error_text("OpenPipeWireRemote: no descriptor", -errno);
        return false;
    }
    return true;
}

void PortalBus::close_session(const std::string& session) {
    if (!bus_ || session.empty()) return;
    // Close is sent and its result is ignored.
    sd_bus_call_method(bus_, kPortalService, session.c_str(), "org.freedesktop.portal.Session",
                       "Close", nullptr, nullptr, "");
}

bool PortalBus::property_u32(const char* interface, const char* name, uint32_t* value) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C only
    int r = sd_bus_get_property_trivial(bus_, kPortalService, kPortalPath, interface, name, &error,
                                        'u', value);
    sd_bus_error_free(&error);
    return r >= 0;
}

void PortalBus::dispatch() {
    if (!bus_) return;  // a capture of another session's stream opens no bus of its own
    // Runs every queued message without waiting, until sd_bus_process reports nothing left.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
}

namespace {

// Opens the dict entry, writes the key and opens the variant; option_end closes the variant and
// then the entry, so a helper that succeeds leaves the message back at the array level.
bool option_begin(sd_bus_message* m, const char* key, const char* type) {
    return sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
           sd_bus_message_append_basic(m, 's', key) >= 0 &&
           sd_bus_message_open_container(m, 'v', type) >= 0;
}
bool option_end(sd_bus_message* m) {
    return sd_bus_message_close_container(m) >= 0 && sd_bus_message_close_container(m) >= 0;
}

}  // namespace

bool bus_option_string(sd_bus_message* m, const char* key, const char* value) {
    return option_begin(m, key, "s") && sd_bus_message_append_basic(m, 's', value) >= 0 &&
           option_end(m);
}

bool bus_option_u32(sd_bus_message* m, const char* key, uint32_t value) {
    return option_begin(m, key, "u") && sd_bus_message_append_basic(m, 'u', &value) >= 0 &&
           option_end(m);
}

bool bus_option_bool(sd_bus_message* m, const char* key, bool value) {
    // sd-bus takes a D-Bus boolean as an int, so the bool is widened first.
    int v = value ? 1 : 0;
    return option_begin(m, key, "b") && sd_bus_message_append_basic(m, 'b', &v) >= 0 &&
           option_end(m);
}
