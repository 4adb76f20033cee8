#include "ui/call/ring.h"

#include <dlfcn.h>

#include <QApplication>
#include <cstdint>

namespace {

struct ca_context;
using CreateFn = int (*)(ca_context**);
using PlayFn = int (*)(ca_context*, uint32_t, ...);
using CancelFn = int (*)(ca_context*, uint32_t);

constexpr uint32_t kRingId = 1;

struct Canberra {
    void* library = nullptr;
    ca_context* context = nullptr;
    PlayFn play = nullptr;
    CancelFn cancel = nullptr;
    bool tried = false;
};

Canberra g_canberra;

// Loads the library and makes the context once; later calls answer from the first try.
Canberra* canberra() {
    Canberra& c = g_canberra;
    if (!c.tried) {
        c.tried = true;
        c.library = dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
        if (c.library) {
            auto create = reinterpret_cast<CreateFn>(dlsym(c.library, "ca_context_create"));
            c.play = reinterpret_cast<PlayFn>(dlsym(c.library, "ca_context_play"));
            c.cancel = reinterpret_cast<CancelFn>(dlsym(c.library, "ca_context_cancel"));
            if (!create || !c.play || !c.cancel || create(&c.context) != 0) c.context = nullptr;
        }
    }
    return c.context ? &c : nullptr;
}

}  // namespace

void ring_start() {
    Canberra* c = canberra();
    // The event id names the sound in the desktop's theme; the description is what a sound
    // settings panel shows for it.
    if (c && c->play(c->context, kRingId, "event.id", "phone-incoming-call", "event.description",
                     "Incoming call", static_cast<char*>(nullptr)) == 0)
        return;
    QApplication::beep();
}

void ring_stop() {
    // Never loads the library only to stop nothing.
    Canberra& c = g_canberra;
    if (c.context) c.cancel(c.context, kRingId);
}
