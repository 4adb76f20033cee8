// The RemoteDesktop backend of screen input, through sd-bus (platform/portal.h). The Notify
// methods are called synchronously, as the X11 path waits for its server: when a call returns the
// compositor has the event, in order with the replay's pauses.
#include "platform/portal_input.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <new>

#include "core/fd.h"
#include "core/log.h"
#include "platform/portal.h"
#include "platform/vk_keysym.h"

namespace {

// Device types of SelectDevices.
constexpr uint32_t kDeviceKeyboard = 1;
constexpr uint32_t kDevicePointer = 2;
// Kept until the user revokes it from RemoteDesktop version 2 on.
constexpr uint32_t kPersistSinceVersion = 2;
// Scroll axes of NotifyPointerAxisDiscrete; key and button states.
constexpr uint32_t kAxisVertical = 0;
constexpr uint32_t kAxisHorizontal = 1;
constexpr uint32_t kPressed = 1;
constexpr uint32_t kReleased = 0;

class PortalRemoteInput : public PortalInput {
  public:
    ~PortalRemoteInput() override { bus_.close_session(session_); }

    bool open(const std::string& restore_token, std::string* reason) {
        if (!bus_.open(reason)) return false;
        uint32_t version = 0;
        if (!bus_.property_u32(kPortalRemoteDesktop, "version", &version)) {
            *reason = "no RemoteDesktop portal on the session bus";
            return false;
        }
        const bool persist = version >= kPersistSinceVersion;

        if (!bus_.create_session(kPortalRemoteDesktop, &session_, reason)) return false;
        PortalResults results;
        if (!bus_.request(
                kPortalRemoteDesktop, "SelectDevices", session_, false,
                [&](sd_bus_message* m) {
                    bool built = bus_option_u32(m, "types", kDeviceKeyboard | kDevicePointer);
                    if (built && persist)
                        built = bus_option_u32(m, "persist_mode", kPortalPersistUntilRevoked);
                    if (built && persist && !restore_token.empty())
                        built = bus_option_string(m, "restore_token", restore_token.c_str());
                    return built;
                },
                kPortalCallMs, &results, reason))
            return false;
        // The cast's persistence goes with the devices: on a remote desktop session the portal
        // takes it from SelectDevices only.
        if (!bus_.request(
                kPortalScreenCast, "SelectSources", session_, false,
                [](sd_bus_message* m) {
                    return bus_option_u32(m, "types", kPortalSourceMonitor) &&
                           bus_option_bool(m, "multiple", false) &&
                           bus_option_u32(m, "cursor_mode", kPortalCursorEmbedded);
                },
                kPortalCallMs, &results, reason))
            return false;
        if (!bus_.request(kPortalRemoteDesktop, "Start", session_, true, nullptr, kPortalDialogMs,
                          &results, reason))
            return false;
        if ((results.devices & kDevicePointer) == 0 || (results.devices & kDeviceKeyboard) == 0)
            log_event("SCREEN_ERROR", "portal granted devices=%u of keyboard and pointer",
                      results.devices);
        if (!results.has_stream || results.width <= 0 || results.height <= 0) {
            *reason = "Start: no monitor stream with a size";
            return false;
        }
        node_ = results.node;
        width_ = results.width;
        height_ = results.height;
        restore_token_ = results.restore_token;
        std::string remote_reason;
        if (!bus_.open_pipewire_remote(session_, &pipewire_, &remote_reason))
            log_event("SCREEN_ERROR", "%s", remote_reason.c_str());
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
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C only
        const int r = sd_bus_call_method(bus_.bus(), kPortalService, kPortalPath,
                                         kPortalRemoteDesktop, method, &error, nullptr,
                                         signature.c_str(), session_.c_str(), 0, args...);
        if (r < 0 && !notify_failed_) {
            notify_failed_ = true;
            log_event("SCREEN_ERROR", "%s: %s", method,
                      error.message ? error.message : std::strerror(-r));
        }
        sd_bus_error_free(&error);
        // Signals meant for nobody here would queue up across a long share.
        bus_.dispatch();
    }

    PortalBus bus_;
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
