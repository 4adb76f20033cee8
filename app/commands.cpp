/*
 * Serves the show, quit, status and window commands of the command socket. Window commands go
 * through run_window_command, which runs a lambda on the window thread via run_on_window_thread
 * and carries its result back as a leading '+' or '-' before the answer text. g_window and g_sink
 * are set by commands_install and cleared by commands_uninstall. status reads the own identity
 * under g_app.lock instead of asking the window.
 */
#include "app/commands.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/net.h"
#include "core/app_state.h"
#include "core/json.h"
#include "platform/command_socket.h"
#include "ui/event_sink.h"
#include "ui/main_window.h"
#include "ui/window_thread.h"

namespace {

// How long run_window_command waits for the window thread before it answers kNoWindow.
constexpr uint32_t kUiWaitMs = 5000;
constexpr const char* kNoWindow = "the window does not respond";

MainWindow* g_window = nullptr;  // borrowed; main thread only
QtEventSink* g_sink = nullptr;   // borrowed; set before the command server starts

// A free text as a JSON string literal; "" when memory is short.
// The one-line answer {"ok":true}, or empty when memory is short.
std::string ok_line() {
    // The JSON steps are chained so that the first failing append stops the rest; any failure
    // clears the partial text, and the caller sees an empty line.
    std::string line;
    if (!json_object_begin(&line) || !json_member_bool(&line, "ok", true) ||
        !json_object_end(&line)) {
        line.clear();
    }
    return line;
}

using Args = std::vector<std::string>;

bool no_arguments(const Args& args, std::string* out) {
    if (args.size() == 1) return true;
    *out = args[0] + " takes no arguments";
    return false;
}

// The answer line of a window command, or kNoWindow when there is none (memory short).
bool answer(std::string line, std::string* out) {
    // An empty line is the only failure sign, for a missing window as well as for a failed JSON
    // build, and both answer kNoWindow.
    const bool ok = !line.empty();
    *out = ok ? std::move(line) : std::string(kNoWindow);
    return ok;
}

bool on_show(const Args& args, std::string* out) {
    if (!no_arguments(args, out)) return false;
    return run_window_command(
        [](std::string* o) {
            // g_window is read inside the lambda, on the window thread that runs it, not on the
            // command thread.
            if (!g_window) return answer("", o);
            g_window->restoreAndRaise();
            return answer(ok_line(), o);
        },
        out);
}

bool on_quit(const Args& args, std::string* out) {
    if (!no_arguments(args, out)) return false;
    return run_window_command(
        [](std::string* o) {
            if (!g_window) return answer("", o);
            g_window->exitCompletely();
            return answer(ok_line(), o);
        },
        out);
}

bool on_status(const Args& args, std::string* out) EXCLUDES(g_app.lock) {
    if (!no_arguments(args, out)) return false;
    std::string id, name, avatar;
    {
        // The values are copied under the lock and the JSON is built after the lock is released,
        // so no allocation happens while it is held.
        AppLock g(g_app.lock);
        id = g_app.own_id;
        name = g_app.user_name;
        avatar = g_app.own_avatar;
    }
    out->clear();
    bool ok = json_object_begin(out) && json_member_string(out, "id", id.c_str()) &&
              json_member_string(out, "name", name.c_str()) &&
              json_member_string(out, "avatar", avatar.c_str()) &&
              json_member_bool(out, "networking", net_is_up()) &&
              json_member_string(out, "version", kVersionText) && json_object_end(out);
    // A failed append leaves out partly written, so it is replaced by the reason text.
    if (!ok) *out = "out of memory";
    return ok;
}

bool on_window(const Args& args, std::string* out) {
    if (!no_arguments(args, out)) return false;
    // Read here, not on the window thread: a stalled window would hide what waits for it.
    const int64_t pending =
        g_sink ? static_cast<int64_t>(g_sink->pendingKeys()) + g_sink->queuedDeliveries() : 0;
    return run_window_command(
        [pending](std::string* o) {
            if (!g_window) return answer("", o);
            std::vector<std::string> dialogs;
            // Only visible QMessageBox top-level widgets count, and their texts go into the
            // dialogs array as UTF-8.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible()) dialogs.push_back(box->text().toUtf8().toStdString());
            }
            std::string line;
            if (!json_object_begin(&line) ||
                !json_member_bool(&line, "visible", g_window->isVisible()) ||
                !json_member_bool(&line, "minimized", g_window->isMinimized()) ||
                !json_member_string_array(&line, "dialogs", dialogs) ||
                !json_member_int(&line, "pending_events", pending) || !json_object_end(&line)) {
                line.clear();
            }
            return answer(std::move(line), o);
        },
        out);
}

}  // namespace

// fn is captured by copy into the lambda handed to run_on_window_thread, and the string channel
// carries fn's bool as the first character.
bool run_window_command(const std::function<bool(std::string* out)>& fn, std::string* out) {
    std::string result;
    bool ran = run_on_window_thread(
        [fn] {
            std::string text;
            bool ok = fn(&text);
            return (ok ? "+" : "-") + text;
        },
        kUiWaitMs, &result);
    // The wrapper always adds one character, so an empty result means the lambda never ran, and it
    // is answered like a time-out.
    if (!ran || result.empty()) {
        *out = kNoWindow;
        return false;
    }
    *out = result.substr(1);
    return result[0] == '+';
}

void commands_install(MainWindow* window, QtEventSink* sink) {
    // The pointers are set before any command is registered.
    g_window = window;
    g_sink = sink;
    command_register("show", on_show);
    command_register("quit", on_quit);
    command_register("status", on_status);
    command_register("window", on_window);
}

void commands_uninstall() {
    command_clear();
    g_window = nullptr;
    g_sink = nullptr;
}
