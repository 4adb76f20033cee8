#pragma once
// The progress of a running download as the message view sees it.

#include <cstdint>

#include "core/app_state.h"

struct MessageRecord;

constexpr uint64_t kProgressPostMs = 100;  // refreshes while receiving: at most ~10 a second

// Whole-number percentage of size that received bytes are, computed in 64 bits (received * 100
// overflows 32 bits above 42949672 bytes). Never above 100; 100 for an empty file.
uint32_t progress_percent(uint64_t received, uint64_t size);

// The progress of one running download as the message view sees it: the record's state follows
// every new whole percentage ("receiving N%", at most 101 changes per download, never going
// down), while refreshes are coalesced to one per kProgressPostMs, except that 100 percent is
// always posted. A 100 MB download has 3200 pieces; the view gets about 10 refreshes a second.
struct DownloadProgress {
    MessageRecord* record = nullptr;  // borrowed: the item being downloaded (busy set)
    uint32_t last_percent = UINT32_MAX;
    uint64_t last_post = 0;
};
// Takes the app lock for the state change; posts refreshes after releasing it.
void download_progress_update(DownloadProgress* progress, uint64_t received, uint64_t size,
                              uint64_t now_ms) EXCLUDES(g_app.lock);
