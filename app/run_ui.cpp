#include "app/run_ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/exit_signals.h"
#include "app/net.h"
#include "calls/call_commands.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/log.h"
#include "dialogs/avatar_viewer.h"
#include "dialogs/connection_help.h"
#include "dialogs/settings_window.h"
#include "dialogs/verify_dialog.h"
#include "files/file_commands.h"
#include "files/profile_photo.h"
#include "media/screen.h"
#include "platform/command_socket.h"
#include "protocol/control.h"
#include "protocol/hooks.h"
#include "protocol/key_commands.h"
#include "transport/tls.h"
#include "ui/app_icon.h"
#include "ui/call/call_window.h"
#include "ui/event_sink.h"
#include "ui/main_window.h"
#include "ui/ui_hooks.h"
#include "ui/window_thread.h"

namespace {

// Lives for the whole process: a worker that read g_app.main_window just before it was cleared
// may still call it while the stop sequence runs.
QtEventSink g_sink;

// Opens without blocking, so the event loop (commands, signals, timers) keeps running while the
// box waits for the user; it is still modal to the main window.
void tell_networking_failed(MainWindow* window) {
    auto* box = new QMessageBox(
        QMessageBox::Critical, QString::fromUtf8(kProductName),
        QStringLiteral(
            "Could not start local receiver. See debug.log in Settings > Open data folder."),
        QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool g_left_threads = false;

// The application object lives from ui_open to the end of run_ui; its arguments must outlive it.
// The command line is the client's own (app/options.h): Qt sees only the program name.
char g_program_name[] = "orlix-deru";
char* g_qt_argv[] = {g_program_name, nullptr};
int g_qt_argc = 1;
std::unique_ptr<QApplication> g_application;

// The desktop entry's name: the desktop matches windows to the entry through it (the Wayland
// app id), and on X11 the window class is the application name, the entry's StartupWMClass.
constexpr const char* kDesktopName = "orlix-deru";

const char* env_text(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// True when every platform QT_QPA_PLATFORM lists ("name[:options]", ";" between fallbacks) draws
// on a display server, as does Qt's default; false for offscreen, vnc, eglfs and the like.
bool needs_display_server(const char* platforms) {
    std::string list = platforms;
    if (list.empty()) return true;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        name = name.substr(0, name.find(':'));
        if (name != "xcb" && name.rfind("wayland", 0) != 0) return false;
        start = end + 1;
    }
    return true;
}

void say_no_session(const std::string& reason) {
    fprintf(stderr, "orlix-deru: no graphical session (%s); start it from a desktop session\n",
            reason.c_str());
    fflush(stderr);
}

// Why there is no display, from what the environment names.
std::string no_session_reason() {
    if (!needs_display_server(env_text("QT_QPA_PLATFORM")))
        return std::string("the Qt platform \"") + env_text("QT_QPA_PLATFORM") +
               "\" could not start";
    if (env_text("DISPLAY")[0]) return std::string("cannot open display ") + env_text("DISPLAY");
    if (env_text("WAYLAND_DISPLAY")[0])
        return std::string("cannot connect to Wayland display ") + env_text("WAYLAND_DISPLAY");
    return "DISPLAY is not set";
}

struct HeldMessage {
    QtMsgType type;
    const char* file;  // Qt's own static texts
    int line;
    const char* function;
    const char* category;
    QString text;
};
std::vector<HeldMessage> g_held;

// Installed while the application object is made. A platform plugin that cannot start explains
// itself in several warnings and then ends the process with a fatal message (SIGABRT); the user
// gets one line instead, and nothing of the client exists yet to be cleaned up. When the display
// opens, the warnings held back are passed on.
void hold_while_opening(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        say_no_session(no_session_reason());
        _exit(1);
    }
    g_held.push_back({type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

bool ui_open() {
    if (needs_display_server(env_text("QT_QPA_PLATFORM")) && !env_text("DISPLAY")[0] &&
        !env_text("WAYLAND_DISPLAY")[0]) {
        say_no_session(no_session_reason());
        return false;
    }
    QCoreApplication::setApplicationName(QString::fromUtf8(kDesktopName));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(kVersionText));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kDesktopName));
    QtMessageHandler previous = qInstallMessageHandler(hold_while_opening);
    g_application = std::make_unique<QApplication>(g_qt_argc, g_qt_argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage& m : g_held)
        qt_message_output(m.type, QMessageLogContext(m.file, m.line, m.function, m.category),
                          m.text);
    g_held.clear();
    return true;
}

void ui_close() {
    g_application.reset();
}

bool run_ui_left_threads() {
    return g_left_threads || g_app.worker_count.load() > 0;
}

namespace {

// Updates the call window, and tells the screen share where it is: on a screen without a
// primary output the share shows the output that holds it. X counts device pixels, Qt
// device-independent ones; a screen's origin is the same in both.
void update_call_window_and_its_place(QWidget* main_window) {
    update_call_window(main_window);
    QWidget* window = call_window();
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) {
        screen_set_window_point(false, 0, 0);
        return;
    }
    const QRect area = screen->geometry();
    const QPoint centre = window->frameGeometry().center() - area.topLeft();
    const qreal ratio = screen->devicePixelRatio();
    screen_set_window_point(true, area.x() + qRound(centre.x() * ratio),
                            area.y() + qRound(centre.y() * ratio));
}

}  // namespace

int run_ui(bool start_hidden, int command_listener) {
    QApplication& app = *g_application;
    app.setQuitOnLastWindowClosed(false);
    app.setWindowIcon(appIcon());

    ui_hooks().open_settings = open_settings_window;
    ui_hooks().show_avatar = show_profile_picture;
    ui_hooks().verify_contact = show_verify_dialog;
    ui_hooks().open_connection_help = open_connection_help;
    ui_hooks().update_call_window = update_call_window_and_its_place;
    auto window = std::make_unique<MainWindow>();
    g_sink.attach(window.get());
    g_app.main_window = &g_sink;
    QObject::connect(window.get(), &MainWindow::exitRequested, &app,
                     [] { QCoreApplication::exit(0); });
    window->showAtStart(start_hidden);

    std::unique_ptr<QSocketNotifier> exit_notifier;
    if (exit_signals_fd() >= 0) {
        exit_notifier = std::make_unique<QSocketNotifier>(exit_signals_fd(), QSocketNotifier::Read);
        QObject::connect(exit_notifier.get(), &QSocketNotifier::activated, window.get(),
                         [w = window.get()] {
                             int sig = exit_signals_drain();
                             if (sig == 0) return;
                             log_event("EXIT", "signal=%d", sig);
                             w->exitCompletely();
                         });
    }

    // The listener and discovery reach the photo exchange and the calls through these hooks.
    protocol_install_hooks(
        {build_profile_reply, schedule_profile_fetch, handle_call_request, check_ring_timeout});

    // Identity and TLS credentials first: without them no connection could be authenticated.
    if (tls_init() && net_start())
        log_event("START", "Linux client %s", kVersionText);
    else
        tell_networking_failed(window.get());

    // Requests wait in the socket's backlog until here, so that they see the finished start-up.
    window_thread_open();
    commands_install(window.get(), &g_sink);
    peer_commands_install(run_window_command);
    key_commands_install();
    file_commands_install();
    call_commands_install();
    if (command_listener >= 0) command_server_start(command_listener);

    app.exec();

    g_app.main_window = nullptr;
    g_sink.detach();
    window_thread_close();
    command_server_stop();
    commands_uninstall();
    exit_notifier.reset();
    if (!net_stop()) g_left_threads = true;
    log_event("STOP", "workers=%d", g_app.worker_count.load());
    // A network thread or worker still alive after its wait may be inside a TLS call or about to
    // read the own certificate: leave the state to it (the process then ends with _exit).
    if (!run_ui_left_threads()) tls_shutdown();
    window.reset();
    ui_close();
    return 0;
}
