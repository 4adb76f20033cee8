#include "ui/call/full_screen.h"

#include <xcb/xcb.h>

#include <qpa/qplatformnativeinterface.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/shortcuts_inhibit.h"
#include "ui/theme.h"

namespace {

struct FullScreenState {
    bool active = false;
    QPointer<QWidget> window;
    QByteArray geometry;  // saveGeometry() before full-screen
    Qt::WindowFlags flags;
    Qt::WindowStates states;
    bool overlay = false;
};

FullScreenState g_state;

constexpr int kCornerZone = 24;
constexpr int kOverlayMargin = 16;
// How long the compositor may take to grant the shortcuts inhibitor. Some ask the user first;
// one that never answers has refused.
constexpr int kInhibitAnswerMs = 2000;

// The Wayland inhibitor of the full-screen window, while it is held.
std::unique_ptr<ShortcutsInhibitor> g_inhibitor;

void restore(QWidget* window) {
    window->setWindowFlags(g_state.flags);  // hides the window
    window->setWindowState(g_state.states & ~Qt::WindowFullScreen);
    window->restoreGeometry(g_state.geometry);
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::OtherFocusReason);
}

xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool on_wayland() {
    return QGuiApplication::platformName() == QLatin1String("wayland");
}

// The desktop's own way: the shortcuts inhibitor on a Wayland session, the grab on X11.
bool desktop_grab_keyboard(QWidget* window) {
    return on_wayland() ? wayland_grab_keyboard(window) : x11_grab_keyboard(window);
}
void desktop_release_keyboard(QWidget* window) {
    if (on_wayland())
        wayland_release_keyboard(window);
    else
        x11_release_keyboard(window);
}

}  // namespace

KeyboardGrab& keyboard_grab() {
    static KeyboardGrab grab{desktop_grab_keyboard, desktop_release_keyboard};
    return grab;
}

bool enter_full_screen(QWidget* window) {
    if (!window) return false;
    if (g_state.active) return g_state.window == window;
    QScreen* screen = window->screen();
    if (!screen) return false;
    g_state.geometry = window->saveGeometry();
    g_state.flags = window->windowFlags();
    g_state.states = window->windowState();
    g_state.window = window;

    window->setWindowFlags(g_state.flags | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setGeometry(screen->geometry());
    window->showFullScreen();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::OtherFocusReason);
    // The grab needs the window mapped, so it comes last; a refusal undoes the rest.
    if (!keyboard_grab().grab(window)) {
        restore(window);
        g_state.window = nullptr;
        return false;
    }
    g_state.active = true;
    g_state.overlay = false;
    return true;
}

void leave_full_screen(QWidget* window) {
    if (!g_state.active || g_state.window != window) return;
    g_state.active = false;
    g_state.overlay = false;
    keyboard_grab().release(window);
    restore(window);
    g_state.window = nullptr;
}

void drop_full_screen(QWidget* window) {
    if (!g_state.active || g_state.window != window) return;
    g_state.active = false;
    g_state.overlay = false;
    keyboard_grab().release(window);
    g_state.window = nullptr;
}

bool is_full_screen(const QWidget* window) {
    return g_state.active && window && g_state.window == window;
}

Box overlay_rect(int client_width) {
    return {client_width - 190, 12, client_width - 12, 56};
}

bool overlay_shown_after(bool shown, int client_width, int x, int y) {
    if (x >= client_width - kCornerZone && y <= kCornerZone - 1) return true;
    if (!shown) return false;
    Box near = overlay_rect(client_width);
    near.left -= kOverlayMargin;
    near.top -= kOverlayMargin;
    near.right += kOverlayMargin;
    near.bottom += kOverlayMargin;
    return near.contains(x, y);
}

void overlay_hover(QWidget* window, int x, int y) {
    if (!is_full_screen(window)) return;
    const bool shown = overlay_shown_after(g_state.overlay, window->width(), x, y);
    if (shown == g_state.overlay) return;
    g_state.overlay = shown;
    window->update();
}

bool overlay_visible(const QWidget* window) {
    return is_full_screen(window) && g_state.overlay;
}

bool overlay_click(QWidget* window, int x, int y) {
    if (!overlay_visible(window) || !overlay_rect(window->width()).contains(x, y)) return false;
    leave_full_screen(window);
    return true;
}

void draw_overlay(const QWidget* window, QPainter& painter) {
    if (!overlay_visible(window)) return;
    const Box b = overlay_rect(window->width());
    const QRectF r(b.left + 0.5, b.top + 0.5, b.width() - 1, b.height() - 1);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(255, 210, 214), 1));
    painter.setBrush(QColor(184, 44, 54));
    painter.drawRoundedRect(r, 6, 6);
    painter.setPen(Qt::white);
    painter.setFont(normal_font());
    painter.drawText(QRect(b.left, b.top, b.width(), b.height()),
                     Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Exit full screen"));
    painter.restore();
}

// ---- Wayland -------------------------------------------------------------------------------

bool wayland_grab_keyboard(QWidget* window) {
    g_inhibitor.reset();
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QWindow* handle = window ? window->windowHandle() : nullptr;
    if (!native || !handle || !on_wayland()) return false;
    // The surface of the window as it is now: changing the window flags replaces it.
    auto* surface = static_cast<wl_surface*>(
        native->nativeResourceForWindow(QByteArrayLiteral("surface"), handle));
    auto* display = static_cast<wl_display*>(
        native->nativeResourceForIntegration(QByteArrayLiteral("wl_display")));
    auto* seat =
        static_cast<wl_seat*>(native->nativeResourceForIntegration(QByteArrayLiteral("wl_seat")));
    g_inhibitor.reset(shortcuts_inhibit(display, surface, seat, kInhibitAnswerMs));
    return g_inhibitor != nullptr;
}

void wayland_release_keyboard(QWidget*) {
    g_inhibitor.reset();
}

// ---- X11 -----------------------------------------------------------------------------------

bool x11_grab_keyboard(QWidget* window) {
    xcb_connection_t* c = x11_connection();
    if (!c || !window) return false;
    // The native window of the top level as it is now: QWidget::winId() can still answer the id
    // of the window that the change of window flags replaced.
    QWindow* handle = window->windowHandle();
    if (!handle) return false;
    const auto id = static_cast<xcb_window_t>(handle->winId());
    // A window that was just mapped full-screen becomes viewable only once the server (or a
    // window manager reparenting it) has processed the map; until then the grab is refused as
    // not viewable, so it is tried again while events are handled.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> reply(
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 0, id, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr),
            &free);
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) return true;
        const bool retry = reply && reply->status == XCB_GRAB_STATUS_NOT_VIEWABLE;
        if (!retry || waited.elapsed() > 1000) return false;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(10);
    }
}

void x11_release_keyboard(QWidget*) {
    xcb_connection_t* c = x11_connection();
    if (!c) return;
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
}

uint32_t x11_unshifted_keysym(uint32_t keycode) {
    xcb_connection_t* c = x11_connection();
    if (!c) return 0;
    // The map is read once per process; keyboard layouts rarely change during a call, and a
    // stale entry only matters for keys whose own keysym has no virtual key.
    static std::vector<uint32_t> map;
    static int per_code = 0;
    static int min_code = 0;
    if (map.empty()) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> reply(
            xcb_get_keyboard_mapping_reply(
                c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)),
                nullptr),
            &free);
        if (!reply || reply->keysyms_per_keycode == 0) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        map.assign(syms, syms + n);
        per_code = reply->keysyms_per_keycode;
        min_code = setup->min_keycode;
    }
    const int64_t index = (static_cast<int64_t>(keycode) - min_code) * per_code;
    if (index < 0 || index >= static_cast<int64_t>(map.size())) return 0;
    return map[static_cast<size_t>(index)];
}
