#include "app/run_ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <memory>

#include "app/call_commands.h"
#include "app/commands.h"
#include "app/exit_signals.h"
#include "app/file_commands.h"
#include "app/net.h"
#include "app/peer_commands.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/log.h"
#include "files/profile_photo.h"
#include "platform/command_socket.h"
#include "protocol/hooks.h"
#include "transport/tls.h"
#include "ui/app_icon.h"
#include "ui/call/call_window.h"
#include "ui/event_sink.h"
#include "ui/main_window.h"
#include "ui/ui_call.h"
#include "ui/ui_hooks.h"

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

}  // namespace

bool run_ui_left_threads() {
    return g_left_threads || g_app.worker_count.load() > 0;
}

int run_ui(int& argc, char** argv, bool start_hidden, int command_listener) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setWindowIcon(appIcon());

    ui_hooks().update_call_window = update_call_window;
    auto window = std::make_unique<MainWindow>();
    g_sink.attach(window.get());
    g_app.main_window = &g_sink;
    QObject::connect(window.get(), &MainWindow::exitRequested, &app,
                     [] { QCoreApplication::exit(0); });
    if (!start_hidden) window->show();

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
    ui_calls_open();
    commands_install(window.get());
    peer_commands_install();
    file_commands_install();
    call_commands_install();
    if (command_listener >= 0) command_server_start(command_listener);

    app.exec();

    g_app.main_window = nullptr;
    g_sink.detach();
    ui_calls_close();
    command_server_stop();
    commands_uninstall();
    exit_notifier.reset();
    if (!net_stop()) g_left_threads = true;
    log_event("STOP", "workers=%d", g_app.worker_count.load());
    // A network thread or worker still alive after its wait may be inside a TLS call or about to
    // read the own certificate: leave the state to it (the process then ends with _exit).
    if (!run_ui_left_threads()) tls_shutdown();
    window.reset();
    return 0;
}
