#pragma once
// Input on a Wayland desktop through the desktop portal's RemoteDesktop interface (GNOME, KDE),
// spoken over the user's session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
// A Wayland compositor lets no client inject input into others; the portal asks the user once
// (its own dialog is the consent) and then replays events on the session it grants. The session
// also casts one monitor, with the cursor embedded: absolute pointer moves are placed on that
// stream, and the pictures of the share can be read from the same session's PipeWire node, so
// that the user is asked once for both.

#include <cstdint>
#include <string>

#include "platform/screen.h"

class PortalInput : public PixelGridInput {
  public:
    // The PipeWire node of the cast monitor's stream.
    virtual uint32_t stream_node() const = 0;
    // The descriptor of the PipeWire remote the portal opened for the session's cast; the caller
    // owns it from then on. -1 when the portal gave none, or when it was taken already.
    virtual int take_pipewire_remote() = 0;
    // The token that lets the next session skip the dialog (empty when the portal gave none):
    // the caller keeps it in the settings and passes it to the next open.
    virtual const std::string& restore_token() const = 0;
};

// Creates a RemoteDesktop session (keyboard and pointer, kept by the portal until the user revokes
// it where the portal's version can restore one), selects one monitor for its cast on the same
// session, and starts it; restore_token is the one of an earlier session, empty for none.
// Blocks while the portal shows its dialog. Null with a reason for the log when there is no
// session bus or portal, or when the user refused or the portal failed; the session closes when
// the input goes.
PortalInput* portal_input_open(const std::string& restore_token, std::string* reason);
