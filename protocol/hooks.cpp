/*
 * Keeps one hook table, replaced whole by protocol_install_hooks and read by protocol_hooks.
 */
#include "protocol/hooks.h"

namespace {

ProtocolHooks g_hooks{};

}  // namespace

void protocol_install_hooks(const ProtocolHooks& hooks) {
    g_hooks = hooks;
}

const ProtocolHooks& protocol_hooks() {
    return g_hooks;
}
