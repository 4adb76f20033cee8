/*
 * Keeps one frameless bar on top of every window for exactly as long as update_share_bar finds
 * this client sharing its screen, and deletes it otherwise. update_share_bar reads a copy of the
 * call, creates or deletes the bar, then passes the peer's name and control state to follow, which
 * rewrites the texts and colours, resizes the bar and centres it at the top of the primary screen.
 * Its two buttons only call the call window's hooks. The bar refuses to close and undoes its own
 * minimising.
 */
#include "ui/call/share_bar.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstring>

#include "calls/calls.h"
#include "storage/peer_store.h"
#include "ui/call/call_layout.h"
#include "ui/call/call_window.h"
#include "ui/theme.h"

namespace {

// The bar's look: the call window's dark ground with a red frame and dot, the colour of a
// recording light, so that it reads as "your screen is out" at a glance.
const QColor kBarFrame(200, 48, 56);
// Ordinary buttons use the slate pair; the stop pair is red; each pressed shade is darker.
const QColor kButtonColour(52, 66, 72);
const QColor kButtonPressedColour(36, 46, 50);
const QColor kStopColour(176, 40, 48);
const QColor kStopPressedColour(140, 30, 36);
constexpr int kBarTopMargin = 8;
constexpr int kDotSize = 12;
constexpr int kBarPadding = 10;
constexpr int kButtonHeight = 32;

// %1 is the button colour, %2 the shared call text colour and %3 the pressed colour.
QString button_style(const QColor& colour, const QColor& pressed) {
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; "
               "border-radius: 6px; padding: 0 14px; } "
               "QPushButton:pressed { background: %3; }")
        .arg(colour.name(), kCallText.name(), pressed.name());
}

// A QPointer turns null when the bar is deleted, from either path, so share_bar() and the created
// test never see a deleted bar.
QPointer<ShareBar> g_bar;

}  // namespace

// Without a parent, the bar is its own top-level window, which no window's minimising takes with
// it.
ShareBar::ShareBar()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      label_(new QLabel(this)),
      control_(new QPushButton(QString::fromUtf8(kStopControlText), this)),
      end_(new QPushButton(QString::fromUtf8(kEndShareText), this)) {
    setObjectName(QStringLiteral("OrlixShareBar"));
    setWindowTitle(QStringLiteral("ORLIX Deru - Sharing"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Whatever the user works in keeps the keyboard: the bar is clicked, never typed into.
    setFocusPolicy(Qt::NoFocus);
    control_->setFocusPolicy(Qt::NoFocus);
    end_->setFocusPolicy(Qt::NoFocus);
    control_->setToolTip(QString::fromUtf8(kPanicKeyHint));
    for (QPushButton* b : {control_, end_}) {
        b->setFont(normal_font());
        b->setFixedHeight(kButtonHeight);
    }
    end_->setStyleSheet(button_style(kButtonColour, kButtonPressedColour));
    label_->setFont(normal_font());
    QPalette text = label_->palette();
    text.setColor(QPalette::WindowText, kCallText);
    label_->setPalette(text);

    auto* row = new QHBoxLayout(this);
    // The left margin is 10 + 12 + 10 = 32 pixels, so the label starts past the dot that
    // paintEvent draws at x = 10. The other margins are 10 / 2 + 2 = 7.
    row->setContentsMargins(kBarPadding + kDotSize + kBarPadding, kBarPadding / 2 + 2,
                            kBarPadding / 2 + 2, kBarPadding / 2 + 2);
    row->setSpacing(kBarPadding);
    row->addWidget(label_);
    row->addWidget(control_);
    row->addWidget(end_);

    connect(control_, &QPushButton::clicked, this,
            [this] { call_window_hooks().set_control(control_off_); });
    connect(end_, &QPushButton::clicked, this, [] { call_window_hooks().hang_up(); });
}

void ShareBar::follow(const std::string& name, bool control_off) {
    // The call window's updates come with every call change: only a new name or state matters.
    if (followed_ && name == name_ && control_off == control_off_) return;
    // followed_ makes sure the first call always applies, even when its empty name and false state
    // match the defaults.
    followed_ = true;
    name_ = name;
    control_off_ = control_off;
    label_->setText(QString::fromStdString(sharing_text(name)));
    control_->setText(QString::fromUtf8(control_off ? kAllowControlText : kStopControlText));
    // Stopping is the urgent act and looks it; allowing again is an ordinary one.
    control_->setStyleSheet(control_off ? button_style(kButtonColour, kButtonPressedColour)
                                        : button_style(kStopColour, kStopPressedColour));
    // The text sets the width, so the bar is re-centred after resizing. For example, on a
    // 1920-wide area a 400-wide bar goes to left + 760.
    adjustSize();
    placeAtTop();
}

void ShareBar::placeAtTop() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    move(area.left() + (area.width() - width()) / 2, area.top() + kBarTopMargin);
}

void ShareBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized))
        return;
    // Minimising would hide that the screen is shared: the bar comes straight back.
    QTimer::singleShot(0, this, [this] {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        raise();
    });
}

void ShareBar::closeEvent(QCloseEvent* event) {
    // The bar goes with the share; "End" ends it.
    event->ignore();
}

void ShareBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kCallGround);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kBarFrame, 2));
    p.setBrush(Qt::NoBrush);
    // The 2-pixel pen is centred on the path, so moving it in by one pixel keeps the frame inside
    // the widget.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    p.setPen(Qt::NoPen);
    p.setBrush(kBarFrame);
    p.drawEllipse(QRectF(kBarPadding, (height() - kDotSize) / 2.0, kDotSize, kDotSize));
}

ShareBar* share_bar() {
    return g_bar.data();
}

void update_share_bar(QWidget* main_window) {
    CallInfo call;
    const bool exists = call_copy(&call);
    CallView view;
    // An ended call counts as no call, so the bar goes when the share ends.
    view.exists = exists && !call.ended;
    view.outgoing = call.outgoing;
    view.accepted = call.accepted;
    view.screen = std::strcmp(call.kind, "screen") == 0;
    if (!is_sharing(view)) {
        delete g_bar.data();
        return;
    }
    Peer peer{};
    // When the peer is unknown, the label gets an empty name.
    const std::string name = peer_get(call.peer, &peer) ? peer.name : "";
    const bool created = !g_bar;
    if (created) {
        g_bar = new ShareBar();
        if (main_window)
            QObject::connect(main_window, &QObject::destroyed, g_bar.data(),
                             [] { delete g_bar.data(); });
    }
    g_bar->follow(name, call.control_off);
    // Only a new bar is shown; later updates just refresh its text and position.
    if (created) g_bar->show();
}
