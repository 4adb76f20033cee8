#pragma once
// Pictures of a Wayland desktop through the desktop portal: a ScreenCast session of one monitor
// with the cursor in the picture (org.freedesktop.portal.ScreenCast), whose PipeWire stream is
// read in memory buffers. The portal's own dialog asks the user; a restore token given back by
// an earlier share lets the portal skip it.

#include <cstdint>
#include <string>

#include "platform/screen.h"

// The 4-byte pixel orders the stream is offered in, one byte unused ("x").
enum class PortalPixels { kBgrx, kRgbx, kXrgb, kXbgr };

// Converts count pixels of one row from order to blue, green, red, unused (ScreenImage's order).
void portal_pixels_to_bgrx(const uint8_t* in, PortalPixels order, int32_t count, uint8_t* out);

// What a share asks of the portal and what it leaves for the next one.
struct PortalCastOptions {
    std::string restore_token;  // from the last share, or empty: the portal asks the user
    int32_t fps = 4;            // the pace pictures are taken at
};

// Opens a screen cast: CreateSession, SelectSources (one monitor, cursor embedded, persistent
// until revoked where the portal's version allows), Start, OpenPipeWireRemote, then waits for
// the stream's format. Null with a reason for the log when the portal is missing, the user
// refused or the stream failed. Grabs fail until the first picture came (the cast sends one when
// the screen changes), then give the newest one. new_restore_token is set to the token the portal
// gave for the next share (empty when it gave none).
ScreenCapture* portal_capture_open(const PortalCastOptions& options, std::string* new_restore_token,
                                   std::string* reason);

// Reads the stream of a cast that another portal session started (the RemoteDesktop session of
// platform/portal_input.h, which casts as well): node on the PipeWire remote pipewire_fd, whose
// owner the capture becomes (it is closed on failure too). That session stays the input's: the
// capture ends when its stream does. Null with a reason for the log as above.
ScreenCapture* portal_capture_open_stream(int pipewire_fd, uint32_t node, int32_t fps,
                                          std::string* reason);
