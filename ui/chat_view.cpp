/*
 * Paints one conversation as bubbles and handles scrolling, text selection, file buttons and a
 * context menu for it. items_ holds a head for every message with a height, estimated until
 * measured, and an int64 top. shown_ holds the bubbles laid out around the view, in item order,
 * each with its message copy and a text layout from cache_. refreshView and messagesChanged reload
 * the heads; ensureLayout then measures what is near scroll_, places the items again and keeps the
 * view anchored, and paintEvent draws shown_. The int64 scroll position is mapped onto the
 * QScrollBar through barScale_. Selection ends are held as message id and character offset, and
 * file actions run through the replaceable functions in actions_.
 */
#include "ui/chat_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/util.h"
#include "files/download.h"
#include "files/file_names.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

// While a drag is active, dragTick runs every 40 ms, so the view keeps scrolling and extending the
// selection even while the mouse is still.
constexpr int kDragTimerMs = 40;
// The view counts as at the bottom within 40 px of the end. Example: content 5000, client 600,
// scroll 4370 gives 4360 <= 4370, so it is at the bottom.
constexpr int kBottomSlack = 40;
// Laid out beyond the view, above and below it, in view heights: a wheel step or a page finds
// its bubbles laid out already.
constexpr int kMarginViews = 1;
// The scroll bar counts at most this many steps; taller content scrolls more per step.
constexpr int64_t kBarStepsMax = INT_MAX / 2;
const QColor kTextColour(30, 46, 43);
const QColor kFooterColour(97, 122, 115);

// Copies item id of peer as the view shows it: a received file's bubble names the file as it is
// (or will be) saved, not as the sender spelled it, so that the name read is the name the desktop
// opens it by.
bool copyShown(const char* id, const char* peer, MessageCopy* out) {
    // A failed read fails the whole copy.
    if (!message_copy(id, peer, out)) return false;
    // Only rows with file buttons get their name rewritten.
    if (!has_file_row(out->kind, out->mine)) return true;
    // With a saved path, the name is the path's last component minus a leading "<id>_". Example:
    // id "m7" and "/d/m7_report.pdf" give "report.pdf", while "/d/other.pdf" gives "other.pdf".
    if (out->path[0]) {
        const char* slash = std::strrchr(out->path, '/');
        const char* name = slash ? slash + 1 : out->path;
        const size_t id_len = std::strlen(out->id);
        if (std::strncmp(name, out->id, id_len) == 0 && name[id_len] == '_') name += id_len + 1;
        out->text = name;
    } else {
        // Not saved yet: the name it will be saved under, in a buffer with room for the
        // terminating zero.
        char saved[kSavedNameBytes + 1];
        saved_file_name(out->filename, saved, sizeof saved);
        out->text = saved;
    }
    return true;
}
const QColor kHintColour(100, 119, 116);

// "Show in folder": the desktop's file manager selects the file; without one answering, the
// folder itself is opened.
void show_in_file_manager(const QString& path) {
    // The file as a fully encoded URI for the file manager, and its folder as the fallback.
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems gets a one-item URI list and an empty string.
    call << QStringList{uri} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the folder is opened at once.
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    // Asynchronous with a 3000 ms timeout, so the UI never waits on the file manager. Any error
    // reply, including the timeout, opens the folder instead, and the watcher deletes itself
    // afterwards.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [folder](QDBusPendingCallWatcher* w) {
                         if (w->isError()) QDesktopServices::openUrl(folder);
                         w->deleteLater();
                     });
}

// Modal warning; No is the default, so Enter declines.
bool ask_run(QWidget* parent) {
    QMessageBox box(
        QMessageBox::Warning, QStringLiteral("ORLIX Deru"),
        QStringLiteral("This file type can run programs on your computer.\nOpen it anyway?"),
        QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

ChatView::ChatView(QWidget* parent) : QWidget(parent), cache_(normal_font()) {
    setObjectName(QStringLiteral("OrlixChat"));
    // Qt's backing store is the double buffer: every pixel is painted, nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Mouse tracking lets hover and the cursor shape follow the pointer with no button held.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::ArrowCursor);

    // Every outside effect goes through actions_, and fileAction and runCommand call only these.
    actions_.start_download = start_download_by_id;
    actions_.confirm_run = ask_run;
    actions_.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    actions_.show_in_folder = show_in_file_manager;
    // At least 1, so estimateHeight never multiplies by zero.
    averageAdvance_ = std::max(1, QFontMetrics(normal_font()).averageCharWidth());

    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setSingleStep(25);
    bar_->setCursor(Qt::ArrowCursor);
    // Comparing against scroll_ / barScale_ leaves a value the bar already has alone. Example:
    // with barScale_ 3 and scroll_ 10, the bar shows 3; valueChanged(3) changes nothing, while
    // valueChanged(4) scrolls to 12.
    connect(bar_, &QScrollBar::valueChanged, this, [this](int value) {
        // A step of a scaled bar lands on its exact position, not a rounded one.
        if (value != static_cast<int>(scroll_ / barScale_)) setScroll(value * barScale_);
    });

    // The timer starts when a drag starts and stops in stopDragging.
    dragTimer_.setInterval(kDragTimerMs);
    connect(&dragTimer_, &QTimer::timeout, this, &ChatView::dragTick);
}

ChatView::~ChatView() = default;

int ChatView::clientWidth() const {
    // The scroll bar's width is reserved on the right; never negative.
    return std::max(0, width() - bar_->sizeHint().width());
}

int ChatView::scrollPosition() const {
    // The int64 position clamped for callers that take an int.
    return static_cast<int>(std::min<int64_t>(scroll_, INT_MAX));
}

int ChatView::contentHeight() const {
    return static_cast<int>(std::min<int64_t>(contentHeight_, INT_MAX));
}

void ChatView::resizeEvent(QResizeEvent*) {
    // The bar runs along the right edge at full height; the layout then sticks to the bottom only
    // if the view was already there.
    const int w = bar_->sizeHint().width();
    bar_->setGeometry(std::max(0, width() - w), 0, w, height());
    ensureLayout(atBottom());
    update();
}

// ---- The conversation -----------------------------------------------------------------------

int ChatView::estimateHeight(const Item& item) const {
    // A text of n bytes as n characters of average advance: exact enough for plain Latin, and
    // corrected once the bubble is laid out.
    const int width = std::max(1, bubble_width(clientWidth()) - 2 * kTextInsetX);
    // Bytes beyond kDisplayCap are not counted.
    const int64_t chars = std::min<int64_t>(item.text_bytes, kDisplayCap);
    // Lines rounded up. Example: width 300, advance 7 and 100 bytes give (700 + 299) / 300 = 3
    // lines.
    const int64_t lines = std::max<int64_t>(1, (chars * averageAdvance_ + width - 1) / width);
    return static_cast<int>(lines) * kLineHeight + 43 + (item.buttons ? kButtonRowHeight : 0);
}

void ChatView::indexItems() {
    // The keys are string_views into items_[i].id, so the index must be rebuilt whenever items_ is
    // refilled or reallocated.
    position_.clear();
    position_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i)
        position_.emplace(std::string_view(items_[i].id), static_cast<int>(i));
}

int ChatView::itemOf(const std::string& id) const {
    // An empty id never matches.
    if (id.empty()) return -1;
    const auto it = position_.find(std::string_view(id));
    return it == position_.end() ? -1 : it->second;
}

void ChatView::placeItems() {
    // Each bubble starts kBubbleGap below the previous one; the running top is int64, since many
    // heights can pass an int.
    int64_t top = kBubbleFirstTop;
    for (Item& item : items_) {
        item.top = top;
        top += item.height + kBubbleGap;
    }
    // The bottom may pass an int's range: the margin below it is added on.
    contentHeight_ = content_height(!items_.empty(), 0) + contentBottom();
}

int64_t ChatView::contentBottom() const {
    return items_.empty() ? 0 : items_.back().top + items_.back().height;
}

bool ChatView::atBottom() const {
    // Uses the int64 sizes, so it holds even when content is taller than an int.
    return contentHeight_ - clientHeight() - kBottomSlack <= scroll_;
}

void ChatView::loadHeads() {
    std::vector<MessageHead> heads;
    // Without a peer the heads stay empty and the view empties.
    if (peer_[0]) conversation_heads(peer_, &heads);
    std::vector<Item> old;
    // The old items and their index are swapped out, not cleared: oldPosition's views still point
    // into old, which lives until the function returns.
    old.swap(items_);
    std::unordered_map<std::string_view, int> oldPosition;
    oldPosition.swap(position_);
    items_.reserve(heads.size());
    for (const MessageHead& h : heads) {
        Item item{};
        copy_text(item.id, sizeof item.id, h.id);
        item.created = h.created;
        item.text_bytes = h.text_bytes;
        item.mine = h.mine;
        item.buttons = has_file_row(h.kind, h.mine);
        // A message seen before keeps its height and measured flag, so a reload does not fall back
        // to estimates; a new one is estimated.
        const auto was = oldPosition.find(std::string_view(item.id));
        if (was != oldPosition.end()) {
            const Item& o = old[static_cast<size_t>(was->second)];
            item.height = o.height;
            item.measured = o.measured;
        } else {
            item.height = estimateHeight(item);
        }
        items_.push_back(item);
    }
    // Rebuilt before itemOf is used below.
    indexItems();
    // The laid-out bubbles follow their messages to their new places; their copies are read
    // again, as anything but the text may have changed.
    std::vector<Shown> kept;
    for (Shown& s : shown_) {
        const int at = itemOf(s.copy.id);
        if (at < 0) continue;
        s.item = at;
        // A message that can no longer be read loses its bubble.
        if (!copyShown(s.copy.id, peer_, &s.copy)) continue;
        kept.push_back(std::move(s));
    }
    shown_.swap(kept);
    // Tops are recomputed from the reused and estimated heights.
    placeItems();
}

// With fetch false the existing copy is used. The cache key is "<id>/<peer>", and a layout is
// fetched only when there is none or it has another width. The height comes from bubble_box at top
// 0, and the item is marked measured; false only when the fetch fails.
bool ChatView::layOut(Shown* shown, int width, bool fetch) {
    Item& item = items_[static_cast<size_t>(shown->item)];
    if (fetch && !copyShown(item.id, peer_, &shown->copy)) return false;
    std::string key(item.id);
    key += '/';
    key += peer_;
    if (!shown->text || shown->text->max_width() != width)
        shown->text = cache_.get(key, shown->copy.text.c_str(), width);
    const int client = clientWidth();
    const BubbleBox box = bubble_box(client, item.mine, item.buttons, shown->text->height(), 0);
    item.height = box.height;
    item.measured = true;
    return true;
}

void ChatView::ensureLayout(bool stick_bottom) {
    const int client = clientWidth();
    const int width = bubble_width(client) - 2 * kTextInsetX;
    // A new width leaves heights as estimates, to be measured again.
    if (width != layoutWidth_) {
        // Heights measured at another width stay as estimates until laid out again.
        for (Item& item : items_) item.measured = false;
        layoutWidth_ = width;
    }
    // The bubble at the top of the view, and how far into it the view starts.
    int anchor = -1;
    int64_t anchorOffset = 0;
    if (!stick_bottom && !items_.empty()) {
        // Items are sorted by top, so this finds the first item whose bottom is below scroll_.
        // Past the end means the view starts below every item, and the last one is taken.
        auto it = std::partition_point(items_.begin(), items_.end(),
                                       [&](const Item& i) { return i.top + i.height <= scroll_; });
        if (it == items_.end()) --it;
        anchor = static_cast<int>(it - items_.begin());
        anchorOffset = scroll_ - it->top;
    }
    // After heights change, the view stays at the bottom or keeps the anchor item at the same
    // offset, clamped to the scroll range.
    auto keepPosition = [&] {
        if (stick_bottom || anchor < 0)
            scroll_ = std::max<int64_t>(0, contentHeight_ - clientHeight());
        else
            scroll_ = items_[static_cast<size_t>(anchor)].top + anchorOffset;
        scroll_ =
            std::clamp<int64_t>(scroll_, 0, std::max<int64_t>(0, contentHeight_ - clientHeight()));
    };
    keepPosition();

    // Bubbles laid out before (by an earlier call or an earlier round) keep their copies and
    // layouts; old stays in item order.
    std::vector<Shown> old;
    old.swap(shown_);
    // Binary search in old, which is in item order. A missing item gets an empty Shown inserted in
    // its place, so the order holds and the next lookup finds it.
    auto bubbleOf = [&](int at) -> Shown& {
        auto it = std::partition_point(old.begin(), old.end(),
                                       [&](const Shown& s) { return s.item < at; });
        if (it == old.end() || it->item != at) {
            it = old.insert(it, Shown{});
            it->item = at;
        }
        return *it;
    };
    // Whether the bubble is laid out at width now (false when its message is gone).
    auto ready = [&](Shown& s) {
        // The message is read only when the copy is still empty, which is when bubbleOf has just
        // made the Shown.
        if (s.text && s.text->max_width() == width) return true;
        return layOut(&s, width, s.copy.id[0] == 0);
    };
    // One view height above and below, at least 100 px.
    const int64_t margin = static_cast<int64_t>(kMarginViews) * std::max(clientHeight(), 100);
    // The first item whose bottom is below the top of the margin.
    auto inView = [&] {
        const int64_t y0 = scroll_ - margin;
        auto first = std::partition_point(items_.begin(), items_.end(),
                                          [&](const Item& i) { return i.top + i.height <= y0; });
        return static_cast<int>(first - items_.begin());
    };
    // Stops at the end of items_ or at the first item that starts below the view plus the margin.
    auto beyond = [&](int at) {
        return at >= static_cast<int>(items_.size()) ||
               items_[static_cast<size_t>(at)].top >= scroll_ + clientHeight() + margin;
    };
    // Laying out corrects heights, which moves what is in view: repeat until it stays put (a
    // few rounds; each one lays out only what is not measured yet).
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        for (int at = inView(); !beyond(at); ++at) {
            Item& item = items_[static_cast<size_t>(at)];
            if (item.measured) continue;
            const int before = item.height;
            ready(bubbleOf(at));
            moved |= item.height != before;
        }
        if (!moved) break;
        // Heights changed: tops and the scroll position are worked out again before the next round
        // looks at what is in view.
        placeItems();
        keepPosition();
    }
    // Final pass: every item in the window that can be laid out goes into shown_ in item order.
    // What is left in old, outside the window or unreadable, is dropped.
    for (int at = inView(); !beyond(at); ++at) {
        Shown& s = bubbleOf(at);
        if (ready(s)) shown_.push_back(std::move(s));
    }
    // A bubble first laid out just now may have corrected its height too.
    placeItems();
    keepPosition();
    // Tops and boxes are taken after the last placement; a box's top is clamped to the int range.
    for (Shown& s : shown_) {
        const Item& item = items_[static_cast<size_t>(s.item)];
        s.top = item.top;
        s.box = bubble_box(client, item.mine, item.buttons, s.text->height(),
                           static_cast<int>(std::min<int64_t>(item.top, INT_MAX)));
    }
    // Trimmed only after the layouts in shown_ have been taken.
    cache_.trim();
    syncScrollBar();
}

void ChatView::syncScrollBar() {
    // Blocked so that setting the range and value does not call setScroll back.
    const QSignalBlocker block(bar_);
    const int64_t range = std::max<int64_t>(0, contentHeight_ - clientHeight());
    // The smallest scale that keeps the bar within kBarStepsMax steps, at least 1. Example: a
    // range of 3,000,000,000 px gives scale 3 and a bar maximum of 1,000,000,000.
    barScale_ = std::max<int64_t>(1, (range + kBarStepsMax - 1) / kBarStepsMax);
    bar_->setRange(0, static_cast<int>(range / barScale_));
    // Disabled when everything fits.
    bar_->setEnabled(contentHeight_ > clientHeight());
    bar_->setPageStep(std::max(1, clientHeight()));
    // 25 px per step divided by the scale, at least one bar step.
    bar_->setSingleStep(static_cast<int>(std::max<int64_t>(1, 25 / barScale_)));
    bar_->setValue(static_cast<int>(scroll_ / barScale_));
}

void ChatView::setScroll(int64_t position) {
    // An unchanged position does no layout and no repaint.
    const int64_t clamped =
        std::clamp<int64_t>(position, 0, std::max<int64_t>(0, contentHeight_ - clientHeight()));
    if (clamped == scroll_) return;
    scroll_ = clamped;
    // Anchors on the item at the new position, then syncs the bar.
    ensureLayout(false);
    update();
}

// ---- Painting -------------------------------------------------------------------------------

void ChatView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const ThemePalette& pal = current_palette();
    const int client = clientWidth();
    const int clientH = clientHeight();
    // The whole client area is filled first, because the widget is opaque and nothing is erased
    // for it; the clip keeps painting off the bar.
    painter.fillRect(QRect(0, 0, client, clientH), pal[kColourViewBackground]);
    painter.setClipRect(event->rect() & QRect(0, 0, client, clientH));

    // No peer: only a hint is drawn, and shown_ is empty.
    if (!peer_[0]) {
        painter.setFont(normal_font());
        painter.setPen(kHintColour);
        painter.drawText(QRect(0, 0, client, clientH), Qt::AlignCenter | Qt::TextSingleLine,
                         QStringLiteral("Select a contact to start a conversation"));
    }
    SelectionPoint a, b;
    // The selection is resolved once for all bubbles.
    const bool selected = selectionPoints(&a, &b);
    for (const Shown& s : shown_) {
        // shown_ is in item order, so tops only grow: skip bubbles above the view and stop at the
        // first one below it.
        const int64_t top64 = s.top - scroll_;
        if (top64 + s.box.height <= 0) continue;
        if (top64 >= clientH) break;
        const int top = static_cast<int>(top64);
        const BubbleBox& box = s.box;
        // A bubble taller than the view is painted from just above the view.
        const int clipTop = std::max(top, -16);
        const int clipBottom = std::min(top + box.height, clientH + 16);
        if (!event->rect().intersects(QRect(box.left, clipTop, box.width, clipBottom - clipTop)))
            continue;
        const MessageCopy& m = s.copy;
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m.mine ? pal[kColourOwnBubble] : QColor(Qt::white));
        // A bubble entirely inside the clip is one rounded rectangle; otherwise only the part from
        // -32 to clientH + 32 is drawn, so the rounded ends outside the view are never drawn.
        if (top == clipTop && top + box.height == clipBottom) {
            painter.drawRoundedRect(QRectF(box.left, top, box.width, box.height), 8, 8);
        } else {
            // Only the rounded ends that are in view; coordinates stay far from overflowing.
            const int y0 = std::max(top, -32), y1 = std::min(top + box.height, clientH + 32);
            painter.drawRoundedRect(QRectF(box.left, y0, box.width, y1 - y0), 8, 8);
        }
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::NoBrush);

        int from = 0, to = 0;
        // 0 to 0 means nothing is highlighted in this bubble.
        if (!selected || !selection_range(a, b, s.item, &from, &to)) from = to = 0;
        painter.setPen(kTextColour);
        s.text->draw(painter, box.left + kTextInsetX, top + kTextInsetY, from, to);

        if (has_file_row(m.kind, m.mine)) paintFileRow(painter, s, top);

        // The footer is the bubble's last 24 px, skipped when outside the view.
        const int footerTop = top + box.height - 24;
        if (footerTop >= clientH || footerTop + 24 <= 0) continue;
        painter.setFont(small_font());
        painter.setPen(kFooterColour);
        // Messages of any kind other than text are prefixed with "File - ", followed by the state.
        const QString footer =
            QString::fromUtf8(std::strcmp(m.kind, "text") != 0 ? "File - " : "") +
            QString::fromUtf8(m.state);
        const QRect footerRect(box.left + kTextInsetX, footerTop, box.width - kTextInsetX - 12, 24);
        painter.drawText(
            footerRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
            painter.fontMetrics().elidedText(footer, Qt::ElideRight, footerRect.width()));
    }
    // Lines shaped by this paint count towards the cache's bound.
    cache_.trim();
}

void ChatView::paintFileRow(QPainter& painter, const Shown& s, int top) {
    const ThemePalette& pal = current_palette();
    const MessageCopy& m = s.copy;
    const BubbleBox& box = s.box;
    // The button row starts right below the text.
    const int row = top + box.text_height + kTextInsetY;
    if (row >= clientHeight() || row + kButtonRowHeight <= 0) return;
    const std::vector<FileButton> buttons = file_buttons(m.path, m.busy, m.state, m.size);
    painter.setFont(small_font());
    painter.setRenderHint(QPainter::Antialiasing, true);
    // No buttons means a transfer in progress: a track with a fill for the percent. Example: a 200
    // px track at 37 % fills 74 px.
    if (buttons.empty()) {
        const QRect track(box.left + kProgressX0, row + kButtonTop, kProgressX1 - kProgressX0,
                          kButtonBottom - kButtonTop);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pal[kColourProgressTrack]);
        painter.drawRoundedRect(track, 6, 6);
        const int p = receiving_percent(m.state);
        if (p > 0) {
            painter.setBrush(pal[kColourProgressFill]);
            painter.drawRoundedRect(
                QRect(track.left(), track.top(), track.width() * p / 100, track.height()), 6, 6);
        }
        painter.setBrush(Qt::NoBrush);
        painter.setPen(pal[kColourProgressText]);
        painter.drawText(track, Qt::AlignCenter | Qt::TextSingleLine, progress_text(p));
    }
    for (size_t i = 0; i < buttons.size(); ++i) {
        const FileButton& b = buttons[i];
        const ButtonRef ref{m.id, static_cast<int>(i)};
        const bool hovered = hover_ == ref;
        // A pressed button is drawn pressed only while the pointer is still over it.
        const bool pressed = pressed_ == ref && hovered;
        const QRect pill(box.left + b.x0, row + kButtonTop, b.x1 - b.x0 + 1,
                         kButtonBottom - kButtonTop + 1);
        QColor fill, text;
        if (b.primary) {
            fill = pal[pressed   ? kColourAccentPressed
                       : hovered ? kColourAccentHovered
                                 : kColourAccent];
            text = Qt::white;
        } else {
            fill = pal[pressed ? kColourPillPressed : hovered ? kColourPillHovered : kColourPill];
            text = pal[kColourPillText];
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(pill, 6, 6);
        painter.setBrush(Qt::NoBrush);
        QRect textRect = pill;
        // The icon sits 18 px in from the left edge, and the label then starts 32 px in.
        if (b.icon != kIconNone) {
            draw_icon(painter, b.icon, pill.left() + 18, pill.top() + pill.height() / 2, 16, text,
                      false);
            textRect.setLeft(pill.left() + 32);
        }
        painter.setPen(text);
        painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, b.label);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
}

// ---- Hit-testing ----------------------------------------------------------------------------

BubbleBox ChatView::bubble(int layout_index) const {
    // There is no bounds check: the index must be valid in shown_.
    return shown_[static_cast<size_t>(layout_index)].box;
}

std::string ChatView::bubbleId(int layout_index) const {
    // An index outside shown_ gives an empty id.
    if (layout_index < 0 || layout_index >= bubbleCount()) return std::string();
    return shown_[static_cast<size_t>(layout_index)].copy.id;
}

const ChatView::Shown* ChatView::shownAt(int item) const {
    // Binary search by item index; null when that item has no laid-out bubble.
    auto it = std::partition_point(shown_.begin(), shown_.end(),
                                   [&](const Shown& s) { return s.item < item; });
    return it != shown_.end() && it->item == item ? &*it : nullptr;
}

int ChatView::entryAt(QPoint p) const {
    // Returns a position in shown_, not an item index; -1 when no bubble is under p.
    for (size_t i = 0; i < shown_.size(); ++i) {
        const Shown& s = shown_[i];
        const int64_t top = s.top - scroll_;
        if (top <= p.y() && p.y() < top + s.box.height && s.box.left <= p.x() &&
            p.x() < s.box.left + s.box.width)
            return static_cast<int>(i);
    }
    return -1;
}

QRect ChatView::fileButtonRect(int layout_index, int button) const {
    if (layout_index < 0 || layout_index >= bubbleCount()) return QRect();
    const Shown& s = shown_[static_cast<size_t>(layout_index)];
    const MessageCopy& m = s.copy;
    if (!has_file_row(m.kind, m.mine)) return QRect();
    // The row's top relative to the view; a row outside it has no button rect.
    const int64_t row64 = s.top - scroll_ + s.box.text_height + kTextInsetY;
    if (row64 < -kButtonRowHeight || row64 > clientHeight()) return QRect();
    // The buttons are derived from the copy the same way paintFileRow does.
    const std::vector<FileButton> buttons = file_buttons(m.path, m.busy, m.state, m.size);
    if (button < 0 || button >= static_cast<int>(buttons.size())) return QRect();
    const FileButton& b = buttons[static_cast<size_t>(button)];
    const int row = static_cast<int>(row64);
    return QRect(s.box.left + b.x0, row + kButtonTop, b.x1 - b.x0, kButtonBottom - kButtonTop);
}

ChatView::ButtonRef ChatView::buttonAt(QPoint p) const {
    const int entry = entryAt(p);
    if (entry < 0) return {};
    // Only the first two buttons are hit-tested.
    for (int i = 0; i < 2; ++i)
        if (fileButtonRect(entry, i).contains(p))
            return {shown_[static_cast<size_t>(entry)].copy.id, i};
    return {};
}

// Takes the first bubble whose bottom plus 5 px reaches p, or else the last one. A point above
// that bubble maps to character 0. False only when nothing is laid out.
bool ChatView::charAt(QPoint p, SelectionEnd* out) {
    if (shown_.empty()) return false;
    size_t i = 0;
    while (i + 1 < shown_.size() && shown_[i].top - scroll_ + shown_[i].box.height + 5 < p.y()) ++i;
    const Shown& s = shown_[i];
    const int64_t top = s.top - scroll_;
    out->id = s.copy.id;
    if (p.y() < top) {
        out->ch = 0;
    } else {
        // A laid-out bubble reaches into the margin around the view: its top fits an int.
        out->ch =
            s.text->hit_test(s.box.left + kTextInsetX, static_cast<int>(top) + kTextInsetY, p);
    }
    return true;
}

// ---- Mouse and keys -------------------------------------------------------------------------

void ChatView::press(QMouseEvent* event, bool double_click) {
    setFocus(Qt::MouseFocusReason);
    const QPoint p = event->position().toPoint();
    lastMouse_ = p;
    const ButtonRef button = buttonAt(p);
    // A press on a file button only marks it; the action waits for the release.
    if (!button.id.empty()) {
        pressed_ = button;
        hover_ = button;
        update();
        return;
    }
    SelectionEnd at;
    if (!charAt(p, &at)) return;
    // A single click puts both ends at one point; the selection turns active once they differ.
    if (!double_click) {
        anchor_ = moving_ = at;
        selActive_ = false;
        dragging_ = true;
        dragTimer_.start();
    } else {
        // Double-click: the word around the character, which is active only when it is not empty.
        stopDragging();
        const Shown* s = shownAt(itemOf(at.id));
        if (s) {
            int from = at.ch, to = at.ch;
            word_bounds(s->text->display().text, at.ch, &from, &to);
            anchor_ = {at.id, from};
            moving_ = {at.id, to};
            selActive_ = from < to;
        }
    }
    update();
}

void ChatView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        press(event, false);
    else
        QWidget::mousePressEvent(event);
}

void ChatView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        press(event, true);
    else
        QWidget::mouseDoubleClickEvent(event);
}

void ChatView::moveSelection(QPoint p) {
    // y is clamped into the view, so a drag above or below it selects at the edge while dragTick
    // scrolls.
    p.setY(std::clamp(p.y(), 0, std::max(0, clientHeight() - 1)));
    SelectionEnd at;
    if (!charAt(p, &at)) return;
    moving_ = at;
    selActive_ = !(anchor_.id == moving_.id && anchor_.ch == moving_.ch);
    update();
}

void ChatView::updateCursor(QPoint p) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (!buttonAt(p).id.empty())
        shape = Qt::PointingHandCursor;
    else if (entryAt(p) >= 0)
        shape = Qt::IBeamCursor;
    if (cursor().shape() != shape) setCursor(shape);
}

void ChatView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    lastMouse_ = p;
    if (dragging_) {
        moveSelection(p);
    } else {
        const ButtonRef now = buttonAt(p);
        if (now != hover_) {
            hover_ = now;
            update();
        }
    }
    updateCursor(p);
}

void ChatView::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        showContextMenu(p);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // The action runs only when the release is over the same button.
    if (!pressed_.id.empty()) {
        const ButtonRef was = pressed_;
        pressed_ = {};
        if (buttonAt(p) == was) {
            // The buttons as the store has them now, not as last drawn.
            MessageCopy m;
            // The store is read again; an index past the current buttons does nothing.
            if (message_copy(was.id.c_str(), peer_, &m)) {
                const std::vector<FileButton> buttons =
                    file_buttons(m.path, m.busy, m.state, m.size);
                if (was.button < static_cast<int>(buttons.size()))
                    fileAction(was.id, buttons[static_cast<size_t>(was.button)].action);
            }
        }
        update();
    }
    if (dragging_) stopDragging();
}

void ChatView::stopDragging() {
    dragging_ = false;
    dragTimer_.stop();
}

void ChatView::dragTick() {
    if (!dragging_) return;
    // drag_scroll_step decides from the pointer's position; zero means no scrolling.
    const int step = drag_scroll_step(lastMouse_.y(), clientHeight());
    if (step != 0) setScroll(scroll_ + step);
    moveSelection(lastMouse_);
}

void ChatView::leaveEvent(QEvent*) {
    if (!hover_.id.empty()) {
        hover_ = {};
        update();
    }
}

void ChatView::focusOutEvent(QFocusEvent* event) {
    // A pop-up or another window took the mouse: the drag and a pressed button end here.
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) {
        stopDragging();
        if (!pressed_.id.empty()) {
            pressed_ = {};
            update();
        }
    }
    QWidget::focusOutEvent(event);
}

void ChatView::wheelEvent(QWheelEvent* event) {
    // wheel_scroll turns the wheel's angle into pixels.
    setScroll(scroll_ + wheel_scroll(0, event->angleDelta().y()));
    event->accept();
}

void ChatView::keyPressEvent(QKeyEvent* event) {
    // Ctrl+C and Ctrl+Insert copy; any other key goes to QWidget.
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (ctrl && (event->key() == Qt::Key_C || event->key() == Qt::Key_Insert)) {
        copySelection();
    } else if (ctrl && event->key() == Qt::Key_A) {
        selectAll();
    } else if (event->key() == Qt::Key_Escape) {
        clearSelection();
    } else {
        QWidget::keyPressEvent(event);
    }
}

// ---- Selection and copy ---------------------------------------------------------------------

bool ChatView::selectionPoints(SelectionPoint* a, SelectionPoint* b) const {
    // Ends are held by message id, so the selection survives reloads; if either message has left
    // the view, there is no selection.
    if (!selActive_) return false;
    const int from = itemOf(anchor_.id), to = itemOf(moving_.id);
    if (from < 0 || to < 0) return false;
    *a = {from, anchor_.ch};
    *b = {to, moving_.ch};
    return true;
}

bool ChatView::selectionActive() const {
    SelectionPoint a, b;
    return selectionPoints(&a, &b);
}

QString ChatView::selectionText() const {
    SelectionPoint a, b;
    if (!selectionPoints(&a, &b)) return QString();
    // Items are walked in order whichever end came first; selection_range gives each item's range.
    const int first = std::min(a.index, b.index), last = std::max(a.index, b.index);
    QString out;
    bool none = true;
    MessageCopy fetched;
    for (int i = first; i <= last; ++i) {
        int from = 0, to = 0;
        if (!selection_range(a, b, i, &from, &to) || from >= to) continue;
        // none tracks whether anything was appended yet, and copy_text_finish completes the text.
        if (const char* text = textOf(i, &fetched)) copy_text_append(&out, &none, {text, from, to});
    }
    copy_text_finish(&out);
    return out;
}

// The returned pointer may point into fetched, so it is valid only until fetched is reused.
const char* ChatView::textOf(int item, MessageCopy* fetched) const {
    // Laid-out bubbles have their copy; the others are read one at a time.
    if (const Shown* s = shownAt(item)) return s->copy.text.c_str();
    if (copyShown(items_[static_cast<size_t>(item)].id, peer_, fetched))
        return fetched->text.c_str();
    return nullptr;
}

bool ChatView::selectionHasText() const {
    SelectionPoint a, b;
    if (!selectionPoints(&a, &b)) return false;
    const int first = std::min(a.index, b.index), last = std::max(a.index, b.index);
    MessageCopy fetched;
    for (int i = first; i <= last; ++i) {
        int from = 0, to = 0;
        if (!selection_range(a, b, i, &from, &to) || from >= to) continue;
        const Item& item = items_[static_cast<size_t>(i)];
        // A whole message copies its text, whatever its length: no need to read it.
        if (from <= 0 && to >= kMessageEnd && item.text_bytes > 0) return true;
        const char* text = textOf(i, &fetched);
        if (text && !copy_text({{text, from, to}}).isEmpty()) return true;
    }
    return false;
}

void ChatView::copySelection() {
    const QString text = selectionText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ChatView::selectAll() {
    if (!items_.empty()) {
        // From the first item's start to the last item's end.
        anchor_ = {items_.front().id, 0};
        moving_ = {items_.back().id, kMessageEnd};
        selActive_ = true;
    }
    update();
}

void ChatView::clearSelection() {
    selActive_ = false;
    update();
}

// ---- Context menu and file actions ----------------------------------------------------------

std::vector<ChatView::MenuItem> ChatView::contextMenu(QPoint point, std::string* id) {
    // Command 0 marks a separator; id is the message under point, or empty when there is none.
    std::vector<MenuItem> items;
    const bool canCopy = selectionHasText();
    items.push_back({kCopy, QStringLiteral("Copy\tCtrl+C"), canCopy});
    const int entry = entryAt(point);
    id->clear();
    if (entry < 0) {
        items.push_back({kSelectAll, QStringLiteral("Select all\tCtrl+A"), true});
        return items;
    }
    const MessageCopy& m = shown_[static_cast<size_t>(entry)].copy;
    *id = m.id;
    items.push_back({kCopyWhole, QStringLiteral("Copy whole message"), true});
    items.push_back({kSelectAll, QStringLiteral("Select all\tCtrl+A"), true});
    if (!find_link(m.text.c_str()).isEmpty()) {
        items.push_back({0, QString(), true});
        items.push_back({kOpenLink, QStringLiteral("Open link"), true});
    }
    if (has_file_row(m.kind, m.mine)) {
        const std::vector<FileButton> buttons = file_buttons(m.path, m.busy, m.state, m.size);
        if (!buttons.empty()) items.push_back({0, QString(), true});
        for (const FileButton& b : buttons) {
            static const char* const kNames[] = {"", "Download file", "Open file",
                                                 "Show in folder"};
            // File commands are 10 plus the action, and runCommand takes the 10 back off; kNames
            // is indexed by action.
            items.push_back({10 + b.action, QString::fromUtf8(kNames[b.action]), true});
        }
    }
    return items;
}

void ChatView::showContextMenu(QPoint point) {
    setFocus(Qt::MouseFocusReason);
    std::string id;
    const std::vector<MenuItem> items = contextMenu(point, &id);
    QMenu menu(this);
    for (const MenuItem& item : items) {
        if (item.command == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.text);
        action->setData(item.command);
        action->setEnabled(item.enabled);
    }
    // The menu blocks; id was taken before it opened, so the command acts on the message that was
    // clicked.
    QAction* chosen = menu.exec(mapToGlobal(point));
    if (chosen) runCommand(chosen->data().toInt(), id);
}

void ChatView::runCommand(int command, const std::string& id) {
    switch (command) {
        case kCopy:
            copySelection();
            return;
        case kSelectAll:
            selectAll();
            return;
        default:
            break;
    }
    // The remaining commands need a message.
    if (id.empty()) return;
    if (command == kCopyWhole || command == kOpenLink) {
        MessageCopy m;
        // The text is read again as it stands now.
        if (!copyShown(id.c_str(), peer_, &m)) return;
        if (command == kCopyWhole) {
            // With the line breaks of any other copy.
            const QString text = copy_text({{m.text.c_str(), 0, kMessageEnd}});
            if (!text.isEmpty()) QApplication::clipboard()->setText(text);
        } else {
            const QString link = find_link(m.text.c_str());
            if (!link.isEmpty()) actions_.open_url(QUrl(link));
        }
    } else if (command >= kDownloadFile && command <= kShowFile) {
        fileAction(id, static_cast<FileAction>(command - 10));
    }
}

void ChatView::fileAction(const std::string& id, FileAction action) {
    if (action == kFileDownload) {
        actions_.start_download(id.c_str(), peer_);
        update();
        return;
    }
    MessageCopy m;
    // Opening and showing need a saved path.
    if (!message_copy(id.c_str(), peer_, &m) || !m.path[0]) return;
    const QString file = QString::fromUtf8(m.path);
    if (action == kFileOpen) {
        // Files that can run programs are opened only after a Yes.
        if (file_runs_programs(m.path) && !actions_.confirm_run(this)) return;
        actions_.open_url(QUrl::fromLocalFile(file));
    } else if (action == kFileShow) {
        actions_.show_in_folder(file);
    }
}

// ---- Refresh --------------------------------------------------------------------------------

void ChatView::refreshView() {
    // A new peer clears all per-conversation state; count and last are taken first to detect new
    // messages.
    const char* selected = window_state().selected_id;
    const bool changed = std::strcmp(selected, peer_) != 0;
    const bool bottom = atBottom();
    const size_t count = items_.size();
    const std::string last = items_.empty() ? std::string() : std::string(items_.back().id);
    if (changed) {
        selActive_ = false;
        stopDragging();
        hover_ = {};
        pressed_ = {};
        shown_.clear();
        items_.clear();
        position_.clear();
        scroll_ = 0;
        copy_text(peer_, sizeof peer_, selected);
    }
    loadHeads();
    // New messages are a different count or a different last id. The view sticks to the bottom for
    // a new peer, or when messages arrived while it was at the bottom.
    const bool added =
        items_.size() != count || (!items_.empty() && last != std::string(items_.back().id));
    ensureLayout(changed || (added && bottom));
    update();
}

void ChatView::messagesChanged(const std::vector<PendingChanges::MessageKey>& keys) {
    if (!peer_[0]) return;
    bool reload = false;
    std::vector<const std::string*> ids;
    for (const PendingChanges::MessageKey& key : keys) {
        // Keys of other peers are ignored; an empty peer stands for every conversation.
        if (!key.peer.empty() && key.peer != peer_) continue;
        if (key.peer.empty() || key.id.empty() || itemOf(key.id) < 0) {
            // A whole conversation, or an item new to the view: its place comes from the heads.
            reload = true;
            break;
        }
        ids.push_back(&key.id);
    }
    if (reload) {
        refreshView();
        return;
    }
    // Known items: their bubbles are read again and repainted; a text never changes, so the
    // layout stays and nothing else moves.
    for (const std::string* id : ids) {
        const int at = itemOf(*id);
        auto it = std::find_if(shown_.begin(), shown_.end(),
                               [&](const Shown& s) { return s.item == at; });
        if (it == shown_.end()) continue;
        // A bubble that can no longer be read triggers a full refresh.
        if (!copyShown(id->c_str(), peer_, &it->copy)) {
            refreshView();
            return;
        }
        const int64_t top = it->top - scroll_;
        // Only the part of the bubble inside the view is repainted.
        if (top < clientHeight() && top + it->box.height > 0)
            update(QRect(it->box.left, static_cast<int>(std::max<int64_t>(top, 0)), it->box.width,
                         static_cast<int>(std::min<int64_t>(top + it->box.height, clientHeight()) -
                                          std::max<int64_t>(top, 0))));
    }
}
