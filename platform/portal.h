#pragma once
// The desktop portal (org.freedesktop.portal.Desktop) on the session bus, through sd-bus: the
// request-and-response pattern that its calls share, and the session objects its ScreenCast and
// RemoteDesktop interfaces make. A call answers at once with the path of a request object; the
// result comes later as that object's Response signal, possibly after a dialog the user answers.
// Used by one thread at a time.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/fd.h"

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// How long a request may take to answer: a call the portal answers without asking, and Start,
// which may wait for the user's choice in the portal's dialog.
constexpr uint32_t kPortalCallMs = 10000;
constexpr uint32_t kPortalDialogMs = 120000;

// The options of SelectSources and SelectDevices that the sessions use.
constexpr uint32_t kPortalSourceMonitor = 1;
constexpr uint32_t kPortalCursorEmbedded = 2;
constexpr uint32_t kPortalPersistUntilRevoked = 2;

// Owns a reference to an sd-bus message.
class BusMessage {
  public:
    BusMessage() = default;
    explicit BusMessage(sd_bus_message* m) : m_(m) {}
    ~BusMessage() { sd_bus_message_unref(m_); }
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;
    void reset(sd_bus_message* m) {
        sd_bus_message_unref(m_);
        m_ = m;
    }
    sd_bus_message* get() const { return m_; }
    sd_bus_message** out() {
        reset(nullptr);
        return &m_;
    }

  private:
    sd_bus_message* m_ = nullptr;
};

// What the results of a request carried that the sessions use; the other entries are skipped.
struct PortalResults {
    std::string session_handle;  // CreateSession: the session object's path
    std::string restore_token;   // Start: the token for the next session, where the portal gave one
    uint32_t devices = 0;        // RemoteDesktop's Start: the device types granted
    bool has_stream = false;     // Start: the cast's first stream ...
    uint32_t node = 0;           // ... its PipeWire node
    int32_t width = 0, height = 0;  // ... and its size, 0 when not given
};

// Options of a request being built: appends entries to the open a{sv}; false when one failed.
using PortalOptions = std::function<bool(sd_bus_message*)>;

// The bus connection of one portal session.
class PortalBus {
  public:
    PortalBus() = default;
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS). False with a reason.
    bool open(std::string* reason);
    sd_bus* bus() const { return bus_; }

    // A fresh token for a request or session object, unique within this process.
    std::string next_token();

    // Calls member of interface with the session's path first (none when session is empty), a
    // parent window "" when with_parent (Start), then the options: a fresh handle_token and what
    // options (may be null) adds. Waits up to timeout_ms for the Response of its request. True
    // when the portal granted it (response 0), with what results carried; false with a reason
    // (refused, cancelled, the portal's error, the time-out, results that do not parse).
    bool request(const char* interface, const char* member, const std::string& session,
                 bool with_parent, const PortalOptions& options, uint32_t timeout_ms,
                 PortalResults* results, std::string* reason);

    // Creates a session of interface (ScreenCast, RemoteDesktop): its object path in session.
    // False with a reason.
    bool create_session(const char* interface, std::string* session, std::string* reason);

    // The PipeWire remote of a started session's cast: fd owns a descriptor of its own. False
    // with a reason.
    bool open_pipewire_remote(const std::string& session, UniqueFd* fd, std::string* reason);

    // Asks the portal to close the session (it ends its cast and its input devices).
    void close_session(const std::string& session);

    // Reads a uint32 property of a portal interface; false when it has none.
    bool property_u32(const char* interface, const char* name, uint32_t* value);

    // Dispatches what arrived without waiting (signals watched through the handlers of sd-bus).
    void dispatch();

  private:
    bool wait_response(const char* member, sd_bus_message* call, uint32_t timeout_ms,
                       const std::string& handle_token, BusMessage* response, std::string* reason);

    sd_bus* bus_ = nullptr;
    std::string sender_;  // the unique name in the form of request paths: ":1.42" -> "1_42"
};

// Option entries of an a{sv} being built in a message (container opened by the caller).
bool bus_option_string(sd_bus_message* m, const char* key, const char* value);
bool bus_option_u32(sd_bus_message* m, const char* key, uint32_t value);
bool bus_option_bool(sd_bus_message* m, const char* key, bool value);
