#include "protocol/periodic.h"

#include <chrono>
#include <thread>

#include "core/app_state.h"
#include "core/events.h"
#include "core/util.h"
#include "protocol/discovery.h"
#include "protocol/hooks.h"
#include "protocol/outbox.h"
#include "protocol/sweep.h"

namespace {

constexpr int kCycleSleeps = 20;
constexpr int kSleepMs = 200;

}  // namespace

void periodic_worker() {
    sweep_reset();
    while (g_app.running.load()) {
        announce();
        outbox_pass();
        if (auto check = protocol_hooks().check_ring_timeout) check();
        for (int i = 0; i < kCycleSleeps && g_app.running.load(); ++i) {
            // A sweep goes out in small batches between the sleeps, so that it neither floods
            // the network nor holds up the next cycle.
            sweep_tick(tick_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
        }
    }
}
