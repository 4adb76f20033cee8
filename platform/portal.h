#pragma once
// The desktop portal (org.freedesktop.portal.Desktop) on the session bus, through sd-bus: the
// request-and-response pattern that its calls share. A call answers at once with the path of a
// request object; the result comes later as that object's Response signal, possibly after a
// dialog the user answers. Used by one thread at a time.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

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

    // A fresh token for a request or session object, unique within this connection.
    std::string next_token();

    // Starts a method call on the portal: interface and member, handle_token to be added to its
    // options by the caller. call->get() is null on failure.
    bool new_call(const char* interface, const char* member, BusMessage* call, std::string* reason);

    // Sends call (built by new_call, whose options carry handle_token) and waits up to timeout_ms
    // for the Response of its request. True when the portal granted it (response 0), with
    // results positioned at the a{sv} of results; false with a reason (refused, cancelled, the
    // portal's error, the time-out).
    bool request(sd_bus_message* call, const std::string& handle_token, uint32_t timeout_ms,
                 BusMessage* results, std::string* reason);

    // Reads a uint32 property of a portal interface; false when it has none.
    bool property_u32(const char* interface, const char* name, uint32_t* value);

    // Dispatches what arrived without waiting (signals watched through the handlers of sd-bus).
    void dispatch();

  private:
    sd_bus* bus_ = nullptr;
    std::string sender_;  // the unique name in the form of request paths: ":1.42" -> "1_42"
    uint32_t tokens_ = 0;
};

// Option entries of an a{sv} being built in a message (container opened by the caller).
bool bus_option_string(sd_bus_message* m, const char* key, const char* value);
bool bus_option_u32(sd_bus_message* m, const char* key, uint32_t value);
bool bus_option_bool(sd_bus_message* m, const char* key, bool value);
