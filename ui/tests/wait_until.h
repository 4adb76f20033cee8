#pragma once
// Runs the main thread's events until done() holds (true) or timeout_ms passed (false): for window
// tests whose answer arrives through the event loop (another client of the display, a bus).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
