/*
 * Provides the one shared hook table, created on first use with every entry empty.
 */
#include "ui/ui_hooks.h"

UiHooks& ui_hooks() {
    static UiHooks hooks;
    return hooks;
}
