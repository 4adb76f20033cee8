#include "ui/event_sink.h"

#include <QMetaObject>
#include <QString>
#include <cstdlib>
#include <memory>

#include "ui/main_window.h"

void QtEventSink::attach(MainWindow* window) {
    std::lock_guard<std::mutex> g(mutex_);
    window_ = window;
}

void QtEventSink::detach() {
    std::lock_guard<std::mutex> g(mutex_);
    window_ = nullptr;
}

bool QtEventSink::post_event(uint32_t message, char* text) {
    std::lock_guard<std::mutex> g(mutex_);
    MainWindow* window = window_;
    if (!window) return false;
    if (message == kEventRefresh) {
        return QMetaObject::invokeMethod(
            window, [window] { window->refresh(); }, Qt::QueuedConnection);
    }
    if (message != kEventStatus || !text) return false;
    // The text is freed with the last copy of the call, whether the call ran or Qt dropped it
    // because the window went away first.
    std::shared_ptr<char> owned(text, free);
    QMetaObject::invokeMethod(
        window, [window, owned] { window->showStatus(QString::fromUtf8(owned.get())); },
        Qt::QueuedConnection);
    return true;
}
