#include "platform/portal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util.h"

namespace {

std::string error_text(const char* what, int r) {
    return std::string(what) + ": " + std::strerror(-r);
}

// What the Response handler leaves for the waiting request.
struct Answer {
    bool arrived = false;
    sd_bus_message* message = nullptr;  // referenced
};

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Answer* a = static_cast<Answer*>(userdata);
    if (!a->arrived) {
        a->arrived = true;
        a->message = sd_bus_message_ref(m);
    }
    return 0;
}

struct SlotCloser {
    sd_bus_slot* slot = nullptr;
    ~SlotCloser() { sd_bus_slot_unref(slot); }
};

}  // namespace

PortalBus::~PortalBus() {
    sd_bus_flush_close_unref(bus_);
}

bool PortalBus::open(std::string* reason) {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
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
    sender_ = unique + 1;
    for (char& c : sender_) {
        if (c == '.') c = '_';
    }
    return true;
}

std::string PortalBus::next_token() {
    return "deru" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
}

bool PortalBus::new_call(const char* interface, const char* member, BusMessage* call,
                         std::string* reason) {
    int r = sd_bus_message_new_method_call(bus_, call->out(), kPortalService, kPortalPath,
                                           interface, member);
    if (r < 0) *reason = error_text(member, r);
    return r >= 0;
}

bool PortalBus::request(sd_bus_message* call, const std::string& handle_token, uint32_t timeout_ms,
                        BusMessage* results, std::string* reason) {
    const char* member = sd_bus_message_get_member(call);
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + handle_token;
    // Watched before the call, so that an answer given at once is not missed.
    Answer answer;
    SlotCloser slot;
    int r = sd_bus_match_signal(bus_, &slot.slot, kPortalService, path.c_str(),
                                "org.freedesktop.portal.Request", "Response", on_response, &answer);
    if (r < 0) {
        *reason = error_text("watching the answer", r);
        return false;
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C only
    BusMessage reply;
    r = sd_bus_call(bus_, call, uint64_t{timeout_ms} * 1000, &error, reply.out());
    if (r < 0) {
        *reason =
            std::string(member) + " failed: " + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return false;
    }
    const uint64_t deadline = tick_ms() + timeout_ms;
    while (!answer.arrived) {
        const uint64_t now = tick_ms();
        if (now >= deadline) {
            *reason = std::string(member) + ": no answer from the portal";
            return false;
        }
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            *reason = error_text("the session bus", r);
            return false;
        }
        if (r == 0) sd_bus_wait(bus_, (deadline - now) * 1000);
    }
    results->reset(answer.message);
    uint32_t response = 2;
    r = sd_bus_message_read(results->get(), "u", &response);
    if (r < 0) {
        *reason = error_text("reading the answer", r);
        return false;
    }
    if (response != 0) {
        *reason = std::string(member) +
                  (response == 1 ? ": refused by the user" : ": ended by the portal");
        return false;
    }
    return true;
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
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
}

namespace {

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
    int v = value ? 1 : 0;
    return option_begin(m, key, "b") && sd_bus_message_append_basic(m, 'b', &v) >= 0 &&
           option_end(m);
}
