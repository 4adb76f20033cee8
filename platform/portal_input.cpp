// The RemoteDesktop backend of screen input, through sd-bus. Every portal request answers twice:
// the method returns a request object at once, and the outcome comes later as that object's
// Response signal (after the user's choice, for Start). The signal is subscribed before the call,
// on the path the request will get (its sender and handle token), so that a quick answer is not
// missed. The Notify methods are called synchronously, as the X11 path waits for its server: when
// a call returns the compositor has the event, in order with the replay's pauses.
#include "platform/portal_input.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/fd.h"
#include "core/log.h"
#include "platform/vk_keysym.h"

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";

// Device types of SelectDevices, source types and cursor modes of SelectSources.
constexpr uint32_t kDeviceKeyboard = 1;
constexpr uint32_t kDevicePointer = 2;
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2;
// Kept until the user revokes it (RemoteDesktop version 2 and later).
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kPersistSinceVersion = 2;
// Scroll axes of NotifyPointerAxisDiscrete; key and button states.
constexpr uint32_t kAxisVertical = 0;
constexpr uint32_t kAxisHorizontal = 1;
constexpr uint32_t kPressed = 1;
constexpr uint32_t kReleased = 0;

// How long a request may take to answer: Start waits for the user at the portal's dialog. The
// plain method calls answer at once or not at all.
constexpr uint64_t kRequestWaitUs = 120ull * 1000 * 1000;
constexpr uint64_t kCallTimeoutUs = 5ull * 1000 * 1000;

std::atomic<uint32_t> g_token_count{0};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error freed when it goes.
struct BusError {
    sd_bus_error e{};  // SD_BUS_ERROR_NULL, whose compound literal is not C++
    BusError() = default;
    ~BusError() { sd_bus_error_free(&e); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    std::string text(const char* what, int r) const {
        return std::string(what) + ": " +
               (sd_bus_error_is_set(&e) ? e.message ? e.message : e.name : strerror(-r));
    }
};

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// What the portal's Response signal carried.
struct Results {
    std::string session_handle;
    std::string restore_token;
    uint32_t devices = 0;
    bool has_stream = false;
    uint32_t node = 0;
    int32_t width = 0, height = 0;
};

// Reads the "size" of a stream's properties (a{sv} entered as the next item), skipping the rest.
int read_stream_properties(sd_bus_message* m, Results* out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if (strcmp(key, "size") == 0)
            r = sd_bus_message_read(m, "v", "(ii)", &out->width, &out->height);
        else
            r = sd_bus_message_skip(m, "v");
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The first stream of a "streams" value a(ua{sv}) (the variant entered); the others are skipped.
int read_streams(sd_bus_message* m, Results* out) {
    int r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        uint32_t node = 0;
        if ((r = sd_bus_message_read(m, "u", &node)) < 0) return r;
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

// The results a{sv} of a Response: the members the session needs, the others skipped.
int read_results(sd_bus_message* m, Results* out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* text = nullptr;
        if (strcmp(key, "session_handle") == 0) {
            // A string by the documentation; some portals send an object path.
            char type = 0;
            const char* contents = nullptr;
            if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
            if (contents && (strcmp(contents, "s") == 0 || strcmp(contents, "o") == 0)) {
                r = sd_bus_message_read(m, "v", contents, &text);
                if (r >= 0 && text) out->session_handle = text;
            } else {
                r = sd_bus_message_skip(m, "v");
            }
        } else if (strcmp(key, "restore_token") == 0) {
            r = sd_bus_message_read(m, "v", "s", &text);
            if (r >= 0 && text) out->restore_token = text;
        } else if (strcmp(key, "devices") == 0) {
            r = sd_bus_message_read(m, "v", "u", &out->devices);
        } else if (strcmp(key, "streams") == 0) {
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

// One option of an a{sv} that is open in m.
int add_option(sd_bus_message* m, const char* key, uint32_t value) {
    return sd_bus_message_append(m, "{sv}", key, "u", value);
}
int add_option(sd_bus_message* m, const char* key, const char* value) {
    return sd_bus_message_append(m, "{sv}", key, "s", value);
}
int add_option(sd_bus_message* m, const char* key, bool value) {
    return sd_bus_message_append(m, "{sv}", key, "b", value ? 1 : 0);
}

class PortalRemoteInput : public PortalInput {
  public:
    ~PortalRemoteInput() override {
        if (!bus_ || session_.empty()) return;
        sd_bus_call_method(bus_.get(), kPortal, session_.c_str(), kSession, "Close", nullptr,
                           nullptr, "");
    }

    bool open(const std::string& restore_token, std::string* reason) {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_user(&bus);
        if (r < 0) {
            *reason = std::string("no session bus: ") + strerror(-r);
            return false;
        }
        bus_.reset(bus);
        const char* unique = nullptr;
        if ((r = sd_bus_get_unique_name(bus, &unique)) < 0) {
            *reason = std::string("no name on the session bus: ") + strerror(-r);
            return false;
        }
        // Request paths carry the caller's unique name without its colon, dots as underscores.
        sender_ = unique[0] == ':' ? unique + 1 : unique;
        std::replace(sender_.begin(), sender_.end(), '.', '_');

        uint32_t version = 0;
        {
            BusError error;
            r = sd_bus_get_property_trivial(bus, kPortal, kPortalPath, kRemoteDesktop, "version",
                                            &error.e, 'u', &version);
            if (r < 0) {
                *reason = error.text("no RemoteDesktop portal", r);
                return false;
            }
        }
        const bool persist = version >= kPersistSinceVersion;

        Results created;
        const std::string session_token = token();
        if (!request(kRemoteDesktop, "CreateSession", &created, reason, [&](sd_bus_message* m) {
                return add_option(m, "session_handle_token", session_token.c_str());
            }))
            return false;
        if (created.session_handle.empty()) {
            *reason = "CreateSession: no session handle";
            return false;
        }
        session_ = created.session_handle;

        Results ignored;
        if (!request(kRemoteDesktop, "SelectDevices", &ignored, reason, [&](sd_bus_message* m) {
                int r2 = add_option(m, "types", kDeviceKeyboard | kDevicePointer);
                if (r2 >= 0 && persist) r2 = add_option(m, "persist_mode", kPersistUntilRevoked);
                if (r2 >= 0 && persist && !restore_token.empty())
                    r2 = add_option(m, "restore_token", restore_token.c_str());
                return r2;
            }))
            return false;
        // The cast's persistence goes with the devices: on a remote desktop session the
        // portal takes it from SelectDevices only.
        if (!request(kScreenCast, "SelectSources", &ignored, reason, [&](sd_bus_message* m) {
                int r2 = add_option(m, "types", kSourceMonitor);
                if (r2 >= 0) r2 = add_option(m, "multiple", false);
                if (r2 >= 0) r2 = add_option(m, "cursor_mode", kCursorEmbedded);
                return r2;
            }))
            return false;
        Results started;
        if (!request(kRemoteDesktop, "Start", &started, reason, nullptr)) return false;
        if ((started.devices & kDevicePointer) == 0 || (started.devices & kDeviceKeyboard) == 0)
            log_event("SCREEN_ERROR", "portal granted devices=%u of keyboard and pointer",
                      started.devices);
        if (!started.has_stream || started.width <= 0 || started.height <= 0) {
            *reason = "Start: no monitor stream with a size";
            return false;
        }
        node_ = started.node;
        width_ = started.width;
        height_ = started.height;
        restore_token_ = started.restore_token;
        open_pipewire_remote();
        return true;
    }

    uint32_t stream_node() const override { return node_; }
    int take_pipewire_remote() override { return pipewire_.release(); }
    const std::string& restore_token() const override { return restore_token_; }

    void button(PointerButton which, bool down) override {
        notify("NotifyPointerButton", "iu", evdev_button_code(which), down ? kPressed : kReleased);
    }

    void wheel(int32_t amount, bool horizontal) override {
        const int32_t steps = wheel_axis_steps(amount, horizontal);
        if (steps == 0) return;
        notify("NotifyPointerAxisDiscrete", "ui", horizontal ? kAxisHorizontal : kAxisVertical,
               steps);
    }

    void key(uint32_t virtual_key, bool down, bool /*extended*/) override {
        const uint32_t keysym = vk_to_keysym(virtual_key);
        if (!keysym) return;
        notify("NotifyKeyboardKeysym", "iu", static_cast<int32_t>(keysym),
               down ? kPressed : kReleased);
    }

  private:
    // A handle token unique in this process: the request path is made of it.
    static std::string token() {
        return "deru" + std::to_string(getpid()) + "_" + std::to_string(++g_token_count);
    }

    static int on_response(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
        auto* slot = static_cast<MessagePtr*>(userdata);
        if (!*slot) slot->reset(sd_bus_message_ref(m));
        return 0;
    }

    // Calls a portal request method on the session (CreateSession: without one) with the options
    // that options() appends beside the handle token, and waits for its Response. False with a
    // reason when the call fails, no answer comes in time, or the answer is not success.
    template <typename Options>
    bool request(const char* interface, const char* method, Results* out, std::string* reason,
                 const Options& options) {
        sd_bus* bus = bus_.get();
        const std::string handle_token = token();
        std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + handle_token;
        MessagePtr response;
        sd_bus_slot* raw_slot = nullptr;
        int r = sd_bus_match_signal(bus, &raw_slot, nullptr, path.c_str(), kRequest, "Response",
                                    on_response, &response);
        SlotPtr slot(raw_slot);
        if (r < 0) {
            *reason = std::string(method) + ": cannot watch the request: " + strerror(-r);
            return false;
        }

        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_call(bus, &raw, kPortal, kPortalPath, interface, method);
        MessagePtr call(raw);
        if (r >= 0 && !session_.empty()) r = sd_bus_message_append(raw, "o", session_.c_str());
        if (r >= 0 && strcmp(method, "Start") == 0) r = sd_bus_message_append(raw, "s", "");
        if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
        if (r >= 0) r = add_option(raw, "handle_token", handle_token.c_str());
        if constexpr (!std::is_same_v<Options, std::nullptr_t>) {
            if (r >= 0) r = options(raw);
        }
        if (r >= 0) r = sd_bus_message_close_container(raw);
        if (r < 0) {
            *reason = std::string(method) + ": cannot build the call: " + strerror(-r);
            return false;
        }
        BusError error;
        sd_bus_message* reply_raw = nullptr;
        r = sd_bus_call(bus, raw, kCallTimeoutUs, &error.e, &reply_raw);
        MessagePtr reply(reply_raw);
        if (r < 0) {
            *reason = error.text(method, r);
            return false;
        }
        const char* handle = nullptr;
        if (sd_bus_message_read(reply_raw, "o", &handle) >= 0 && handle && path != handle) {
            // A portal older than handle tokens names its own request path.
            path = handle;
            slot.reset();
            r = sd_bus_match_signal(bus, &raw_slot, nullptr, path.c_str(), kRequest, "Response",
                                    on_response, &response);
            slot.reset(raw_slot);
            if (r < 0) {
                *reason = std::string(method) + ": cannot watch the request: " + strerror(-r);
                return false;
            }
        }

        const uint64_t deadline = now_us() + kRequestWaitUs;
        while (!response) {
            r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                *reason = std::string(method) + ": session bus lost: " + strerror(-r);
                return false;
            }
            if (r > 0) continue;
            const uint64_t now = now_us();
            if (now >= deadline) {
                *reason = std::string(method) + ": no answer from the portal";
                return false;
            }
            sd_bus_wait(bus, deadline - now);
        }
        uint32_t code = 0;
        r = sd_bus_message_read(response.get(), "u", &code);
        if (r >= 0 && code == 0) r = read_results(response.get(), out);
        if (r < 0) {
            *reason = std::string(method) + ": unreadable answer: " + strerror(-r);
            return false;
        }
        if (code != 0) {
            *reason = std::string(method) +
                      (code == 1 ? ": the user refused" : ": the portal ended the request");
            return false;
        }
        return true;
    }

    void open_pipewire_remote() {
        BusError error;
        sd_bus_message* reply = nullptr;
        const int r =
            sd_bus_call_method(bus_.get(), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                               &error.e, &reply, "oa{sv}", session_.c_str(), 0);
        MessagePtr owned(reply);
        int fd = -1;
        if (r < 0 || sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
            log_event("SCREEN_ERROR", "%s", error.text("OpenPipeWireRemote", r).c_str());
            return;
        }
        // The descriptor belongs to the reply; the copy outlives it.
        pipewire_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }

    // Pixels of the cast stream.
    void motion(int32_t x, int32_t y) override {
        notify("NotifyPointerMotionAbsolute", "udd", node_, static_cast<double>(x),
               static_cast<double>(y));
    }

    // One Notify method on the session with empty options and the arguments of signature rest.
    // A failure is logged once per session: a portal that closed the session refuses them all.
    template <typename... Args>
    void notify(const char* method, const char* rest, Args... args) {
        const std::string signature = std::string("oa{sv}") + rest;
        BusError error;
        const int r =
            sd_bus_call_method(bus_.get(), kPortal, kPortalPath, kRemoteDesktop, method, &error.e,
                               nullptr, signature.c_str(), session_.c_str(), 0, args...);
        if (r < 0 && !notify_failed_) {
            notify_failed_ = true;
            log_event("SCREEN_ERROR", "%s", error.text(method, r).c_str());
        }
        // Signals meant for nobody here would queue up across a long share.
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
    }

    BusPtr bus_;
    std::string sender_;
    std::string session_;  // the session's object path, empty until created
    std::string restore_token_;
    uint32_t node_ = 0;
    UniqueFd pipewire_;
    bool notify_failed_ = false;
};

}  // namespace

PortalInput* portal_input_open(const std::string& restore_token, std::string* reason) {
    auto* input = new (std::nothrow) PortalRemoteInput;
    if (!input) {
        *reason = "out of memory";
        return nullptr;
    }
    if (!input->open(restore_token, reason)) {
        delete input;
        return nullptr;
    }
    return input;
}
