/*
 * The call window: one top-level Qt window that follows the active call, paints the remote picture
 * (fit, or 1:1 with panning, turned), the local preview, the title line, a ringing prompt and a
 * new-key notice, and forwards mouse, wheel and key input to the peer while this side is the
 * control viewer. update_call_window is the entry point; it creates, replaces or refreshes the
 * single window held in g_window. A 100 ms timer drives ringing, edge panning and button
 * visibility. Frames from frame_latest are turned and scaled into PictureCache images only when
 * their serial, size or turn changes. Keys sent to the peer are listed in keys_down_ so their
 * releases can be sent when focus goes, the window closes or full-screen is left.
 */
#include "ui/call/call_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "calls/calls.h"
#include "core/events.h"
#include "core/util.h"
#include "media/screen.h"
#include "media/screen_control.h"
#include "media/stream.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"
#include "storage/settings.h"
#include "ui/app_icon.h"
#include "ui/call/full_screen.h"
#include "ui/call/ring.h"
#include "ui/call/share_bar.h"
#include "ui/key_marks.h"
#include "ui/theme.h"

namespace {

// Timer period: rings are checked and edge panning steps at this rate, so a pan moves by kEdgeStep
// (36) pixels every 100 ms, 360 pixels a second.
constexpr int kTimerMs = 100;
const QColor kTitleColour(220, 235, 230);
const QColor kKeyNoticeBand(255, 255, 255, 235);  // under a new-key notice, over the picture
// The ringing prompt and its "Share screen" answer.
const QColor kHintColour(150, 170, 168);
const QColor kShareColour(46, 125, 50);
const QColor kSharePressedColour(27, 94, 32);
const QColor kShareTextColour(255, 255, 255);
// The share button is centred across the picture area, with its top half a prompt line below the
// area's centre; kPromptLine is also the height of each prompt text line.
constexpr int kShareButtonWidth = 220;
constexpr int kShareButtonHeight = 44;
constexpr int kPromptLine = 30;
constexpr const char* kCaptureUnavailable = "Full-screen keyboard capture unavailable";

// Process-wide window state that outlives one window.
QPointer<CallWindow> g_window;
// These live outside the window, so a new call's window starts in the fit or 1:1 mode and the
// screen turn the previous window left; the turn of other calls comes from settings instead.
bool g_one_to_one = false;
int g_screen_rotation = 0;

// Needs call.kind to be NUL-terminated.
bool is_screen(const CallInfo& call) {
    return std::strcmp(call.kind, "screen") == 0;
}

// Read once when a window is built; the rotate button later takes the new value from
// settings_rotate_received_video.
int32_t saved_received_rotation() {
    Settings s{};
    settings_copy(&s);
    return s.rx_rotate;
}

// A frame counts only when its buffer holds at least width * height * 4 bytes (640 x 480 needs
// 1,228,800), so the QImage that refresh_cache lays over the buffer stays inside it.
bool has_picture(const FramePtr& p) {
    return p && p->width > 0 && p->height > 0 &&
           p->pixels.size() >= static_cast<size_t>(p->width) * static_cast<size_t>(p->height) * 4;
}

// Brings cache up to date with picture s, turned by rotation and scaled to width x height (the
// displayed size). The picture is shared and never changes: no lock is needed to read it.
bool refresh_cache(PictureCache& cache, const FramePicture& s, int rotation, int width,
                   int height) {
    // Nothing changed: false tells paintEvent that no rebuild happened, so picture_builds_ counts
    // real rebuilds only.
    if (cache.valid && cache.serial == s.serial && cache.source_width == s.width &&
        cache.source_height == s.height && cache.rotation == rotation && cache.width == width &&
        cache.height == height)
        return false;
    // Marked invalid before any work, so each early return below leaves no picture to draw rather
    // than a stale one.
    cache.valid = false;
    if (width < 1 || height < 1) return false;
    // This QImage constructor wraps the pixel buffer without copying it; rows are width * 4 bytes.
    const QImage source(s.pixels.data(), s.width, s.height, static_cast<qsizetype>(s.width) * 4,
                        QImage::Format_RGB32);
    // Scaling before the turn touches only the (smaller) scaled picture twice.
    const bool quarter = rotation == 90 || rotation == 270;
    // For a quarter turn the scale target is swapped so the turned result has the asked size:
    // displayed 300 x 400 at 90 scales to 400 x 300, which turns into 300 x 400.
    const int scaled_w = quarter ? height : width;
    const int scaled_h = quarter ? width : height;
    // When the sizes already match (as in 1:1 mode), the source is used as it is and no scaling
    // runs.
    QImage scaled =
        scaled_w == s.width && scaled_h == s.height
            ? source
            : source.scaled(scaled_w, scaled_h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) return false;
    // rotate_picture reads 4 bytes per pixel, so any other format from the scaling is converted
    // first.
    if (scaled.format() != QImage::Format_RGB32)
        scaled = scaled.convertToFormat(QImage::Format_RGB32);
    // An RGB32 image's lines are width * 4 bytes, which is the row length rotate_picture writes
    // into dst.
    auto image = std::make_unique<QImage>(width, height, QImage::Format_RGB32);
    if (image->isNull()) return false;
    rotate_picture(scaled.constBits(), scaled_w, scaled_h, static_cast<int>(scaled.bytesPerLine()),
                   rotation, image->bits());
    // The cache owns its image as a raw pointer; the old one is freed only after the new one is
    // complete, and ~PictureCache frees the last.
    delete cache.image;
    cache.image = image.release();
    cache.valid = true;
    cache.serial = s.serial;
    cache.source_width = s.width;
    cache.source_height = s.height;
    cache.rotation = rotation;
    cache.width = width;
    cache.height = height;
    return true;
}

// Every id from the back button to the full-screen button counts as a remote button, so
// applyVisibility hides that whole range when remote buttons are not due.
bool is_remote_button(int id) {
    return id >= kButtonRemoteBack && id <= kButtonFullScreen;
}

}  // namespace

// One process-wide table, built on first use with the default functions; since a reference is
// returned, changing a member changes what every later call in this file reaches.
CallWindowHooks& call_window_hooks() {
    static CallWindowHooks hooks{send_system_key, send_pointer, send_wheel,         send_key,
                                 accept_call,     hang_up,      screen_set_control, ring_start,
                                 ring_stop,       tick_ms};
    return hooks;
}

bool call_window_one_to_one() {
    return g_one_to_one;
}

int call_window_screen_rotation() {
    return g_screen_rotation;
}

PictureCache::~PictureCache() {
    delete image;
}

// The QPointer clears itself when the window is deleted, so this gives null once no window exists.
QWidget* call_window() {
    return g_window.data();
}

void update_call_window(QWidget* main_window) {
    update_share_bar(main_window);
    CallInfo call;
    const bool has_call = call_copy(&call);
    // Another call in the place of the window's (one ended and the next began before this ran):
    // its window goes, with its mode, grab, pans and picture, and the new call gets a new one.
    if (CallWindow* open = g_window.data(); open && (!has_call || !open->shows(call.id))) {
        // The ring is stopped before the window goes, so a ring of the old call does not outlast
        // it.
        call_window_hooks().stop_ring();
        delete open;
    }
    if (!has_call) return;
    if (!g_window) {
        frames_clear();
        g_window = new CallWindow(main_window, call);
        g_window->show();
        return;
    }
    // Same call as before: the existing window takes the new state instead of being rebuilt.
    g_window->followCall(call);
}

// ---- The window ------------------------------------------------------------------------------

CallWindow::CallWindow(QWidget* main_window, const CallInfo& call)
    : QWidget(main_window, Qt::Window),
      main_(main_window),
      call_(call),
      received_rotation_(saved_received_rotation()) {
    setObjectName(QStringLiteral("OrlixCall"));
    setWindowTitle(QStringLiteral("ORLIX Deru - Call"));
    setWindowIcon(appIcon());
    setAttribute(Qt::WA_OpaquePaintEvent);  // the painting covers everything
    setMouseTracking(true);
    // The window takes every key itself; the buttons never hold the focus.
    setFocusPolicy(Qt::StrongFocus);
    resize(kCallWindowWidth, kCallWindowHeight);

    // buttons_ is indexed by position in kCallButtonOrder, not by id; button() maps an id back to
    // its position.
    for (int i = 0; i < kCallButtonCount; ++i) {
        const int id = kCallButtonOrder[i];
        auto* b = create_child(new IconButton(id, this),
                               QRect(call_button_x(i, width()), call_button_y(height()),
                                     kCallButtonWidth, kCallButtonHeight));
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &IconButton::clicked, this, [this, id] { command(id); });
        buttons_[i] = b;
    }
    share_ = new QPushButton(QString::fromUtf8(kShareScreenText), this);
    share_->setObjectName(QStringLiteral("shareScreen"));
    share_->setFocusPolicy(Qt::NoFocus);
    share_->setFont(bold_font());
    share_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                       "border-radius: 8px; } QPushButton:pressed { "
                       "background: %3; }")
            .arg(kShareColour.name(), kShareTextColour.name(), kSharePressedColour.name()));
    // The share button sends the same command as the answer button, so a screen call is accepted
    // through the kButtonAnswer branch of command.
    connect(share_, &QPushButton::clicked, this, [this] { command(kButtonAnswer); });
    placeShareButton();
    readPeerName();
    // Forced, because the latch has nothing applied yet and the buttons start in Qt's default
    // visibility.
    applyVisibility(true);
    connect(&timer_, &QTimer::timeout, this, &CallWindow::tick);
    timer_.start(kTimerMs);
}

// Keys held on the peer are released first; the app-wide filter is removed so no later key event
// reaches this object, and full-screen is dropped before the timer stops.
CallWindow::~CallWindow() {
    releaseKeys();
    watchAllKeys(false);
    drop_full_screen(this);
    timer_.stop();
}

// Bounded by the size of call_.id, so an id that fills the array without a terminator is still
// compared inside it.
bool CallWindow::shows(const char* call_id) const {
    return std::strncmp(call_.id, call_id, sizeof call_.id) == 0;
}

// The visibility is not forced here: the latch touches the buttons only when what is due or the
// full-screen state changed.
void CallWindow::followCall(const CallInfo& call) {
    call_ = call;
    readPeerName();
    applyVisibility(false);
    update();
}

void CallWindow::readPeerName() {
    Peer peer{};
    // An unknown peer leaves the name empty; the title and prompt then show no name.
    peer_name_ = peer_get(call_.peer, &peer) ? peer.name : "";
    // A call from a new key with a known contact's name says so, as its row does.
    key_notice_ = contact_key_state(call_.peer).notice;
    // Only a new-key notice is kept; every other state shows no band.
    if (!is_new_key(key_notice_)) key_notice_ = KeyNotice::kNone;
}

// Converts the call record into the plain CallView that the layout, button and text functions
// take.
CallView CallWindow::view() const {
    CallView v;
    v.exists = true;
    v.outgoing = call_.outgoing;
    v.accepted = call_.accepted;
    v.connected = call_.media;
    v.screen = is_screen(call_);
    v.peer = call_.peer;
    v.video = std::strcmp(call_.kind, "video") == 0;
    v.control_off = call_.control_off;
    return v;
}

// Screen calls use the process-wide turn, others the saved received turn; normalise_rotation maps,
// for example, -90 to 270 and 45 to 0.
int CallWindow::rotation() const {
    return normalise_rotation(is_screen(call_) ? g_screen_rotation : received_rotation_);
}

// frame_latest(0) gives the remote picture and frame_latest(1) the local preview.
void CallWindow::takePictures() {
    FramePtr remote = frame_latest(0);
    // The pans belong to the remote picture: a new size makes them meaningless.
    const int old_w = remote_picture_ ? remote_picture_->width : 0;
    const int old_h = remote_picture_ ? remote_picture_->height : 0;
    const int new_w = remote ? remote->width : 0;
    const int new_h = remote ? remote->height : 0;
    // A size change, such as the peer going from 1280 x 720 to 1920 x 1080, zeroes the pans; a
    // first picture or one disappearing counts as a change from or to 0 x 0.
    if (old_w != new_w || old_h != new_h) resetPans();
    remote_picture_ = std::move(remote);
    preview_picture_ = frame_latest(1);
}

// takePictures runs first so a pending size change resets the pans before the given values are
// set, not on the next read, which would zero them.
void CallWindow::setPans(int x, int y) {
    takePictures();
    pan_x_ = x;
    pan_y_ = y;
}

IconButton* CallWindow::button(int id) const {
    for (int i = 0; i < kCallButtonCount; ++i)
        if (kCallButtonOrder[i] == id) return buttons_[i];
    return nullptr;
}

// Button positions depend on the client width and height, so every button and the share button are
// placed again.
void CallWindow::resizeEvent(QResizeEvent*) {
    for (int i = 0; i < kCallButtonCount; ++i)
        buttons_[i]->move(call_button_x(i, width()), call_button_y(height()));
    placeShareButton();
}

// For the default 760 x 610 client the area is 8 ... 752 by 38 ... 544, so cx = 380, cy = 291 and
// the share button spans x 270 ... 490, y 306 ... 350.
void CallWindow::placeShareButton() {
    const Box area = video_area(width(), height(), false);
    const int cx = area.left + area.width() / 2;
    const int cy = area.top + area.height() / 2;
    share_->setGeometry(cx - kShareButtonWidth / 2, cy + kPromptLine / 2, kShareButtonWidth,
                        kShareButtonHeight);
}

// Drawn only while the call is ringing; lines are laid out from the area's vertical centre: the
// first line at cy - 60, the second at cy - 30, and for a screen call the panic-key hint 12 pixels
// below the share button (cy + 71).
void CallWindow::paintRingPrompt(QPainter& painter, const Box& area) {
    const CallView v = view();
    if (!is_ringing(v)) return;
    const int cy = area.top + area.height() / 2;
    const int w = area.width();
    const QString name = QString::fromStdString(peer_name_);
    painter.save();
    painter.setPen(kCallText);
    painter.setFont(bold_font());
    const QString ask = QString::fromUtf8(phase_text(v));
    if (v.screen) {
        // One sentence: "Ana wants to see and control your screen".
        painter.drawText(QRect(area.left, cy - 2 * kPromptLine, w, kPromptLine),
                         Qt::AlignCenter | Qt::TextSingleLine, name + QLatin1Char(' ') + ask);
        painter.setFont(normal_font());
        painter.setPen(kHintColour);
        painter.drawText(
            QRect(area.left, cy + kPromptLine / 2 + kShareButtonHeight + 12, w, kPromptLine),
            Qt::AlignCenter | Qt::TextSingleLine, QString::fromUtf8(kPanicKeyHint));
    } else {
        painter.drawText(QRect(area.left, cy - 2 * kPromptLine, w, kPromptLine),
                         Qt::AlignCenter | Qt::TextSingleLine, name);
        painter.setFont(normal_font());
        painter.drawText(QRect(area.left, cy - kPromptLine, w, kPromptLine),
                         Qt::AlignCenter | Qt::TextSingleLine, ask);
    }
    painter.restore();
}

// Outside full-screen every button shows except that the answer button needs due.answer and the
// remote range needs due.remote; in full-screen all buttons and the share button hide.
void CallWindow::applyVisibility(bool force) {
    const DueButtons due = due_buttons(view());
    const bool full = is_full_screen(this);
    if (force) latch_.forget();
    if (!latch_.changed(due, full)) return;
    for (int i = 0; i < kCallButtonCount; ++i) {
        const int id = kCallButtonOrder[i];
        bool show = !full;
        if (id == kButtonAnswer) show = show && due.answer;
        if (is_remote_button(id)) show = show && due.remote;
        buttons_[i]->setVisible(show);
    }
    share_->setVisible(due.share && !full);
}

void CallWindow::resetPans() {
    pan_x_ = 0;
    pan_y_ = 0;
}

void CallWindow::command(int id) {
    CallWindowHooks& hooks = call_window_hooks();
    switch (id) {
        case kButtonAnswer: {
            // Only the call this window shows, and its kind as it was accepted.
            char kind[16] = {};
            // Goes on only when this call was accepted and accepted as a screen call; an audio or
            // video answer needs nothing more.
            if (!hooks.accept_call(call_.id, kind) || std::strcmp(kind, "screen") != 0) break;
            Settings settings{};
            settings_copy(&settings);
            // The shared desktop should show what the user works on, not these windows.
            if (settings.minimize_screen_share != 0) {
                showMinimized();
                if (main_ && main_->isVisible()) main_->showMinimized();
            }
            break;
        }
        case kButtonEndCall:
            hooks.hang_up();
            break;
        case kButtonMuteMicrophone:
        case kButtonMuteSpeaker:
            // The call record is copied again so the window sees the new mute state.
            if (call_toggle_muted(id == kButtonMuteSpeaker)) call_copy(&call_);
            break;
        case kButtonRotate:
            // The screen turn steps 0, 90, 180, 270, then back to 0; pans reset because a quarter
            // turn swaps the displayed width and height.
            if (is_screen(call_))
                g_screen_rotation = (g_screen_rotation + 90) % 360;
            else
                received_rotation_ = settings_rotate_received_video();
            resetPans();
            break;
        case kButtonRemoteBack:
        case kButtonRemoteHome:
        case kButtonRemoteRecents:
            // Back sends 1; home and recents send their id's offset from back plus one.
            hooks.send_system_key(id - kButtonRemoteBack + 1);
            break;
        case kButtonFitToggle:
            g_one_to_one = !g_one_to_one;
            resetPans();
            break;
        case kButtonFullScreen:
            // Only the control viewer enters full-screen, and the app-wide key filter goes on only
            // when entering succeeds; pans and visibility are updated in every case.
            if (is_control_viewer(view())) {
                if (enter_full_screen(this))
                    watchAllKeys(true);
                else
                    post_status(kCaptureUnavailable);
            }
            resetPans();
            applyVisibility(false);
            break;
        default:
            break;
    }
    update();
}

// Rings only for an incoming call not yet accepted; RingClock rings at once and then after each
// 2500 ms gap.
void CallWindow::tick() {
    CallWindowHooks& hooks = call_window_hooks();
    if (!call_.outgoing && !call_.accepted && ring_.due(hooks.now_ms())) hooks.ring();

    const bool full = is_full_screen(this);
    const QPoint cursor = mapFromGlobal(QCursor::pos());
    // Edge panning only applies in 1:1 mode with a picture, using the area of the current mode; a
    // repaint is asked for only when a pan moved.
    if (g_one_to_one && has_picture(remote_picture_)) {
        int dw = 0, dh = 0;
        displayed_size(remote_picture_->width, remote_picture_->height, rotation(), &dw, &dh);
        if (edge_pan(video_area(width(), height(), full), dw, dh, cursor.x(), cursor.y(), &pan_x_,
                     &pan_y_))
            update();
    }
    if (full) overlay_hover(this, cursor.x(), cursor.y());
    // Called on every tick so the buttons follow full-screen or call changes made by other means.
    applyVisibility(false);
}

// Computes the same placement paintEvent draws, so a mapped point matches what is on screen; in
// 1:1 mode the pans are clamped in place.
Box CallWindow::remote_placement() {
    takePictures();
    if (!has_picture(remote_picture_)) return {};
    const FramePicture& s = *remote_picture_;
    const Box area = video_area(width(), height(), is_full_screen(this));
    return g_one_to_one ? place_one_to_one(s.width, s.height, rotation(), area, &pan_x_, &pan_y_)
                        : place_fit(s.width, s.height, rotation(), area);
}

void CallWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kCallGround);
    const bool full = is_full_screen(this);
    const double ratio = devicePixelRatioF();
    // Fit-mode caches are built at device pixels: a 400 x 300 box at ratio 1.5 is built at 600 x
    // 450 and drawn into the 400 x 300 logical box.
    auto device = [ratio](int logical) { return static_cast<int>(std::lround(logical * ratio)); };

    Box remote_box, preview;
    const Box area = video_area(width(), height(), full);
    takePictures();
    if (has_picture(remote_picture_)) {
        const FramePicture& s = *remote_picture_;
        const int turn = rotation();
        if (g_one_to_one) {
            // In 1:1 mode the box has the picture's own displayed size, so refresh_cache skips
            // scaling and only turns it.
            remote_box = place_one_to_one(s.width, s.height, turn, area, &pan_x_, &pan_y_);
            if (refresh_cache(remote_, s, turn, remote_box.width(), remote_box.height()))
                ++picture_builds_;
        } else {
            remote_box = place_fit(s.width, s.height, turn, area);
            if (refresh_cache(remote_, s, turn, device(remote_box.width()),
                              device(remote_box.height())))
                ++picture_builds_;
        }
    } else {
        // No picture: the cache is marked invalid so nothing remote is drawn.
        remote_.valid = false;
    }
    // The preview is drawn unturned and hidden in full-screen.
    if (!full && has_picture(preview_picture_)) {
        const FramePicture& p = *preview_picture_;
        preview = place_fit(p.width, p.height, 0, preview_box(width()));
        refresh_cache(preview_, p, 0, device(preview.width()), device(preview.height()));
    } else {
        preview_.valid = false;
    }

    if (!full) {
        painter.setFont(normal_font());
        painter.setPen(kTitleColour);
        // std::max keeps the text width non-negative when the window is narrower than 32 pixels.
        painter.drawText(QRect(16, 12, std::max(0, width() - 32), 24),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         QString::fromStdString(title_line(peer_name_, view(), g_one_to_one)));
        paintRingPrompt(painter, area);
    }
    if (remote_.valid && !remote_box.empty()) {
        const QImage& image = *remote_.image;
        const QRect target(remote_box.left, remote_box.top, remote_box.width(),
                           remote_box.height());
        if (g_one_to_one) {
            painter.save();
            // A 1:1 picture larger than the area reaches past it, so drawing is clipped to the
            // area.
            painter.setClipRect(QRect(area.left, area.top, area.width(), area.height()));
            draw_image(painter, image.constBits(), image.width(), image.height(), target, false);
            painter.restore();
        } else {
            draw_image(painter, image.constBits(), image.width(), image.height(), target, false);
        }
    }
    if (preview_.valid && !preview.empty()) {
        const QImage& image = *preview_.image;
        draw_image(painter, image.constBits(), image.width(), image.height(),
                   QRect(preview.left, preview.top, preview.width(), preview.height()), false);
    }
    if (!full && key_notice_ != KeyNotice::kNone) {
        // Over the top of the picture area, left of the preview, on a band of its own.
        const QRect band(8, 38, std::max(0, preview_box(width()).left - 16), 24);
        painter.fillRect(band, kKeyNoticeBand);
        draw_key_notice(painter, key_notice_,
                        key_notice_line(key_notice_, QString::fromStdString(peer_name_).trimmed()),
                        band.adjusted(8, 3, -8, -3));
    }
    // Drawn last so the full-screen overlay sits over the picture.
    draw_overlay(this, painter);
}

// Closing only hangs up; update_call_window deletes the window once the call is gone.
void CallWindow::closeEvent(QCloseEvent* event) {
    // The window goes when the call does (update_call_window), not before.
    event->ignore();
    releaseKeys();
    call_window_hooks().hang_up();
}

// ---- Remote control ----------------------------------------------------------------------

bool CallWindow::mapToRemote(int x, int y, float* fx, float* fy) {
    // False when the point is outside the placed picture or there is no picture, so nothing is
    // sent.
    return map_point(remote_placement(), x, y, fx, fy);
}

void CallWindow::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // A left click the full-screen overlay takes releases held keys, removes the app-wide key
    // filter and goes no further to the peer.
    if (event->button() == Qt::LeftButton && is_full_screen(this) &&
        overlay_click(this, pos.x(), pos.y())) {
        releaseKeys();
        watchAllKeys(false);
        resetPans();
        applyVisibility(true);
        update();
        return;
    }
    if (!is_control_viewer(view())) return;
    float x = 0, y = 0;
    if (event->button() == Qt::LeftButton) {
        // left_press_x_ of -1 means no left press is held; with pressed_ it tells move and release
        // which drag is under way.
        left_press_x_ = pos.x();
        if (mapToRemote(pos.x(), pos.y(), &x, &y))
            call_window_hooks().send_pointer(kControlLeftDown, x, y);
        pressed_ = Pressed::Left;
    } else if (event->button() == Qt::RightButton) {
        if (mapToRemote(pos.x(), pos.y(), &x, &y))
            call_window_hooks().send_pointer(kControlRightDown, x, y);
        pressed_ = Pressed::Right;
    }
}

void CallWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    overlay_hover(this, pos.x(), pos.y());
    // Moves are sent only while a button is held: a right drag counts only when no left press is
    // recorded.
    const bool left = left_press_x_ >= 0 && pressed_ == Pressed::Left;
    const bool right = left_press_x_ < 0 && pressed_ == Pressed::Right;
    float x = 0, y = 0;
    if ((left || right) && mapToRemote(pos.x(), pos.y(), &x, &y))
        call_window_hooks().send_pointer(kControlMove, x, y);
}

void CallWindow::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    float x = 0, y = 0;
    if (event->button() == Qt::LeftButton) {
        // A left release without its press (one that began outside control, say) is dropped.
        if (left_press_x_ < 0 || pressed_ != Pressed::Left) return;
        if (mapToRemote(pos.x(), pos.y(), &x, &y))
            call_window_hooks().send_pointer(kControlLeftUp, x, y);
        pressed_ = Pressed::None;
        left_press_x_ = -1;
    } else if (event->button() == Qt::RightButton && pressed_ == Pressed::Right) {
        if (mapToRemote(pos.x(), pos.y(), &x, &y))
            call_window_hooks().send_pointer(kControlRightUp, x, y);
        pressed_ = Pressed::None;
    }
}

void CallWindow::wheelEvent(QWheelEvent* event) {
    // Accepted in every case so the wheel never reaches the parent.
    event->accept();
    if (!is_control_viewer(view())) return;
    const QPoint pos = event->position().toPoint();
    float x = 0, y = 0;
    if (!mapToRemote(pos.x(), pos.y(), &x, &y)) return;
    const QPoint delta = event->angleDelta();
    // Qt counts a notch as 120 like the wire does; its horizontal axis is positive to the left,
    // the wire's to the right.
    if (delta.y() != 0) call_window_hooks().send_wheel(x, y, delta.y(), false);
    if (delta.x() != 0) call_window_hooks().send_wheel(x, y, -delta.x(), true);
}

bool CallWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Every key is the window's own (no shortcut may take it), Tab included: the focus
            // chain would otherwise swallow it before keyPressEvent.
            event->accept();
            return true;
        case QEvent::KeyPress:
            handleKey(static_cast<QKeyEvent*>(event), true);
            return true;
        case QEvent::KeyRelease:
            handleKey(static_cast<QKeyEvent*>(event), false);
            return true;
        case QEvent::FocusOut:
        case QEvent::WindowDeactivate:
            // The releases of keys held now go to whichever window has the focus next.
            releaseKeys();
            return QWidget::event(event);
        default:
            return QWidget::event(event);
    }
}

void CallWindow::watchAllKeys(bool on) {
    // An app-wide filter lets keys that reach any widget while full-screen go to the peer as well.
    if (on)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool CallWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    // The window's own events come through event(), and outside full-screen every key stays with
    // its widget.
    if (watched == this || !is_full_screen(this)) return false;
    // Only what reaches a widget once; the window-level copy of the same key is left alone.
    if (!watched->isWidgetType()) return false;
    if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    handleKey(static_cast<QKeyEvent*>(event), type == QEvent::KeyPress);
    return true;
}

void CallWindow::handleKey(QKeyEvent* event, bool down) {
    // A held key repeats as further presses; Qt adds a release before each, which the remote
    // side must not see.
    if (event->isAutoRepeat() && !down) return;
    if (!is_control_viewer(view())) return;
    // The virtual key comes from the event's keysym, then the unshifted keysym of its scan code,
    // then the Qt key; 0 means no mapping, and the key is dropped.
    const uint32_t vk = virtual_key_of(event->nativeVirtualKey(),
                                       x11_unshifted_keysym(event->nativeScanCode()), event->key());
    if (vk == 0) return;
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Outside full-screen, system keys such as Alt combinations and F10 stay with the local
    // window.
    if (!is_full_screen(this) &&
        is_system_key(vk, mods.testFlag(Qt::AltModifier), mods.testFlag(Qt::ControlModifier)))
        return;
    // A key is listed only once the send succeeded, and at most once, so releaseKeys releases
    // exactly what the peer saw pressed.
    if (!call_window_hooks().send_key(vk, down)) return;
    const auto at = std::find(keys_down_.begin(), keys_down_.end(), vk);
    if (down && at == keys_down_.end()) keys_down_.push_back(vk);
    if (!down && at != keys_down_.end()) keys_down_.erase(at);
}

void CallWindow::releaseKeys() {
    // The list is taken and emptied before sending; releases go in reverse press order, so Ctrl
    // then C pressed is released as C then Ctrl.
    const std::vector<uint32_t> keys = std::move(keys_down_);
    keys_down_.clear();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) call_window_hooks().send_key(*it, false);
}
