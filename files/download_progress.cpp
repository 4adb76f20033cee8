/*
 * Turns per-piece byte counts into the record's "receiving N%" state and into throttled view
 * refreshes, with progress_percent supplying the number.
 */
#include "files/download_progress.h"

#include "core/app_state.h"
#include "core/events.h"
#include "core/limits.h"
#include "core/util.h"

void download_progress_update(DownloadProgress* p, uint64_t received, uint64_t size,
                              uint64_t now_ms) {
    uint32_t percent = progress_percent(received, size);
    // Most pieces leave the percentage unchanged and return here without taking the lock.
    if (percent == p->last_percent) return;
    p->last_percent = percent;
    {
        AppLock g(g_app.lock);
        format_text(p->record->state, sizeof p->record->state, kStateReceivingFormat, percent);
    }
    // With last_post starting at 0, the first new percentage posts as soon as now_ms is at least
    // kProgressPostMs.
    if (percent == 100 || now_ms - p->last_post >= kProgressPostMs) {
        p->last_post = now_ms;
        post_message_changed(p->record->peer, p->record->id);
    }
}

uint32_t progress_percent(uint64_t received, uint64_t size) {
    if (size == 0 || received >= size) return 100;
    // For 32768 bytes received of 70000: 3276800 / 70000 gives 46.
    return static_cast<uint32_t>(received * 100 / size);
}
