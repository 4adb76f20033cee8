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
#include <cstring>
#include <string>

#include "core/app_state.h"
#include "core/util.h"
#include "files/download.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

constexpr int kDragTimerMs = 40;
constexpr int kBottomSlack = 40;
const QColor kTextColour(30, 46, 43);
const QColor kFooterColour(97, 122, 115);
const QColor kHintColour(100, 119, 116);

// "Show in folder": the desktop's file manager selects the file; without one answering, the
// folder itself is opened.
void show_in_file_manager(const QString& path) {
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [folder](QDBusPendingCallWatcher* w) {
                         if (w->isError()) QDesktopServices::openUrl(folder);
                         w->deleteLater();
                     });
}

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
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::ArrowCursor);

    actions_.start_download = [](MessageRecord* r) { return start_download(r); };
    actions_.confirm_run = ask_run;
    actions_.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    actions_.show_in_folder = show_in_file_manager;

    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setSingleStep(25);
    bar_->setCursor(Qt::ArrowCursor);
    connect(bar_, &QScrollBar::valueChanged, this, [this](int value) { setScroll(value); });

    dragTimer_.setInterval(kDragTimerMs);
    connect(&dragTimer_, &QTimer::timeout, this, &ChatView::dragTick);
    entries_.reserve(64);
}

ChatView::~ChatView() = default;

int ChatView::clientWidth() const {
    return std::max(0, width() - bar_->sizeHint().width());
}

void ChatView::resizeEvent(QResizeEvent*) {
    const int w = bar_->sizeHint().width();
    bar_->setGeometry(std::max(0, width() - w), 0, w, height());
    relayout();
}

// ---- Layout ---------------------------------------------------------------------------------

void ChatView::membersLocked() {
    const char* selected = window_state().selected_id;
    bool same = membersCount_ == g_app.message_count && std::strcmp(selected, membersOf_) == 0;
    for (size_t k = 0; same && k < members_.size(); ++k)
        same = g_app.messages[members_[k].index] == members_[k].record;
    if (same) return;
    members_.clear();
    copy_text(membersOf_, sizeof membersOf_, selected);
    membersCount_ = g_app.message_count;
    if (!selected[0]) return;
    for (int i = 0; i < g_app.message_count; ++i) {
        MessageRecord* r = g_app.messages[i];
        if (std::strcmp(r->peer, selected) != 0) continue;
        members_.push_back({r, i, r->text, r->mine != 0, has_file_row(r->kind, r->mine != 0)});
    }
}

void ChatView::layoutLocked() {
    membersLocked();
    entries_.clear();
    const int client = clientWidth();
    const int width = bubble_width(client) - 2 * kTextInsetX;
    int top = kBubbleFirstTop;
    int lastBottom = 0;
    for (const Member& m : members_) {
        TextBlock& text = cache_.get(m.record, m.index, m.text, width);
        const BubbleBox box = bubble_box(client, m.mine, m.buttons, text.height(), top);
        entries_.push_back({m.record, m.index, box, &text});
        lastBottom = box.bottom();
        top = lastBottom + kBubbleGap;
    }
    contentHeight_ = content_height(!entries_.empty(), lastBottom);
    scroll_ = clamp_scroll(scroll_, contentHeight_, clientHeight());
}

void ChatView::relayout() {
    {
        AppLock lock(g_app.lock);
        layoutLocked();
    }
    syncScrollBar();
    update();
}

void ChatView::syncScrollBar() {
    const QSignalBlocker block(bar_);
    bar_->setRange(0, std::max(0, contentHeight_ - clientHeight()));
    bar_->setEnabled(contentHeight_ > clientHeight());
    bar_->setPageStep(std::max(1, clientHeight()));
    bar_->setValue(scroll_);
}

void ChatView::setScroll(int position) {
    const int clamped = clamp_scroll(position, contentHeight_, clientHeight());
    if (clamped == scroll_) return;
    scroll_ = clamped;
    syncScrollBar();
    update();
}

// ---- Painting -------------------------------------------------------------------------------

void ChatView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const ThemePalette& pal = current_palette();
    const int client = clientWidth();
    const int clientH = clientHeight();
    painter.fillRect(QRect(0, 0, client, clientH), pal[kColourViewBackground]);
    painter.setClipRect(event->rect() & QRect(0, 0, client, clientH));

    AppLock lock(g_app.lock);
    layoutLocked();
    if (!window_state().selected_id[0]) {
        painter.setFont(normal_font());
        painter.setPen(kHintColour);
        painter.drawText(QRect(0, 0, client, clientH), Qt::AlignCenter | Qt::TextSingleLine,
                         QStringLiteral("Select a contact to start a conversation"));
    }
    // The first bubble that ends below the window top.
    auto first = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.box.bottom() - scroll_ <= 0;
    });
    for (auto it = first; it != entries_.end(); ++it) {
        const Entry& e = *it;
        const int top = e.box.top - scroll_;
        if (top >= clientH) break;
        if (!event->rect().intersects(QRect(e.box.left, top, e.box.width, e.box.height))) continue;
        const MessageRecord* r = e.record;
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(r->mine ? pal[kColourOwnBubble] : QColor(Qt::white));
        painter.drawRoundedRect(QRectF(e.box.left, top, e.box.width, e.box.height), 8, 8);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::NoBrush);

        int from = 0, to = 0;
        if (!selActive_ || !selection_range(anchor_, moving_, e.index, &from, &to)) from = to = 0;
        painter.setPen(kTextColour);
        e.text->draw(painter, e.box.left + kTextInsetX, top + kTextInsetY, from, to);

        if (has_file_row(r->kind, r->mine != 0)) paintFileRow(painter, e, top);

        painter.setFont(small_font());
        painter.setPen(kFooterColour);
        const QString footer =
            QString::fromUtf8(std::strcmp(r->kind, "text") != 0 ? "File - " : "") +
            QString::fromUtf8(r->state);
        const QRect footerRect(e.box.left + kTextInsetX, top + e.box.height - 24,
                               e.box.width - kTextInsetX - 12, 24);
        painter.drawText(
            footerRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
            painter.fontMetrics().elidedText(footer, Qt::ElideRight, footerRect.width()));
    }
    syncScrollBar();
}

void ChatView::paintFileRow(QPainter& painter, const Entry& e, int top) {
    const ThemePalette& pal = current_palette();
    const MessageRecord* r = e.record;
    const int row = top + e.box.text_height + kTextInsetY;
    const std::vector<FileButton> buttons = file_buttons(r->path, r->busy != 0, r->state, r->size);
    painter.setFont(small_font());
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (buttons.empty()) {
        const QRect track(e.box.left + kProgressX0, row + kButtonTop, kProgressX1 - kProgressX0,
                          kButtonBottom - kButtonTop);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pal[kColourProgressTrack]);
        painter.drawRoundedRect(track, 6, 6);
        const int p = receiving_percent(r->state);
        if (p > 0) {
            painter.setBrush(pal[kColourProgressFill]);
            painter.drawRoundedRect(
                QRect(track.left(), track.top(), track.width() * p / 100, track.height()), 6, 6);
        }
        painter.setBrush(Qt::NoBrush);
        painter.setPen(pal[kColourProgressText]);
        painter.drawText(track, Qt::AlignCenter | Qt::TextSingleLine, progress_text(p));
    }
    const int entry = static_cast<int>(&e - entries_.data());
    for (size_t i = 0; i < buttons.size(); ++i) {
        const FileButton& b = buttons[i];
        const ButtonRef ref{entry, static_cast<int>(i)};
        const bool hovered = hover_ == ref;
        const bool pressed = pressed_ == ref && hovered;
        const QRect pill(e.box.left + b.x0, row + kButtonTop, b.x1 - b.x0 + 1,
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

int ChatView::entryAt(QPoint p) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        const BubbleBox& b = entries_[i].box;
        const int top = b.top - scroll_;
        if (top <= p.y() && p.y() < top + b.height && b.left <= p.x() && p.x() < b.left + b.width)
            return static_cast<int>(i);
    }
    return -1;
}

QRect ChatView::fileButtonRect(int layout_index, int button) const {
    if (layout_index < 0 || layout_index >= bubbleCount()) return QRect();
    const Entry& e = entries_[static_cast<size_t>(layout_index)];
    AppLock lock(g_app.lock);
    const MessageRecord* r = e.record;
    if (!has_file_row(r->kind, r->mine != 0)) return QRect();
    const std::vector<FileButton> buttons = file_buttons(r->path, r->busy != 0, r->state, r->size);
    if (button < 0 || button >= static_cast<int>(buttons.size())) return QRect();
    const FileButton& b = buttons[static_cast<size_t>(button)];
    const int row = e.box.top - scroll_ + e.box.text_height + kTextInsetY;
    return QRect(e.box.left + b.x0, row + kButtonTop, b.x1 - b.x0, kButtonBottom - kButtonTop);
}

ChatView::ButtonRef ChatView::buttonAt(QPoint p) const {
    const int entry = entryAt(p);
    if (entry < 0) return {};
    for (int i = 0; i < 2; ++i)
        if (fileButtonRect(entry, i).contains(p)) return {entry, i};
    return {};
}

bool ChatView::charAt(QPoint p, SelectionPoint* out) {
    if (entries_.empty()) return false;
    size_t i = 0;
    while (i + 1 < entries_.size() &&
           entries_[i].box.top - scroll_ + entries_[i].box.height + 5 < p.y())
        ++i;
    const Entry& e = entries_[i];
    const int top = e.box.top - scroll_;
    out->index = e.index;
    out->ch = p.y() < top ? 0 : e.text->hit_test(e.box.left + kTextInsetX, top + kTextInsetY, p);
    return true;
}

// ---- Mouse and keys -------------------------------------------------------------------------

void ChatView::press(QMouseEvent* event, bool double_click) {
    setFocus(Qt::MouseFocusReason);
    const QPoint p = event->position().toPoint();
    lastMouse_ = p;
    const ButtonRef button = buttonAt(p);
    if (button.entry >= 0) {
        pressed_ = button;
        hover_ = button;
        update();
        return;
    }
    SelectionPoint at;
    if (!charAt(p, &at)) return;
    if (!double_click) {
        anchor_ = moving_ = at;
        selActive_ = false;
        dragging_ = true;
        dragTimer_.start();
    } else {
        stopDragging();
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.index == at.index; });
        if (it != entries_.end()) {
            int from = at.ch, to = at.ch;
            word_bounds(it->text->display().text, at.ch, &from, &to);
            anchor_ = {at.index, from};
            moving_ = {at.index, to};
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
    p.setY(std::clamp(p.y(), 0, std::max(0, clientHeight() - 1)));
    SelectionPoint at;
    if (!charAt(p, &at)) return;
    moving_ = at;
    selActive_ = !(anchor_ == moving_);
    update();
}

void ChatView::updateCursor(QPoint p) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (buttonAt(p).entry >= 0)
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
    if (pressed_.entry >= 0) {
        const ButtonRef was = pressed_;
        pressed_ = {};
        if (buttonAt(p) == was) {
            MessageRecord* record = entries_[static_cast<size_t>(was.entry)].record;
            std::vector<FileButton> buttons;
            {
                AppLock lock(g_app.lock);
                buttons =
                    file_buttons(record->path, record->busy != 0, record->state, record->size);
            }
            if (was.button < static_cast<int>(buttons.size()))
                fileAction(record, buttons[static_cast<size_t>(was.button)].action);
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
    const int step = drag_scroll_step(lastMouse_.y(), clientHeight());
    if (step != 0) setScroll(scroll_ + step);
    moveSelection(lastMouse_);
}

void ChatView::leaveEvent(QEvent*) {
    if (hover_.entry >= 0) {
        hover_ = {};
        update();
    }
}

void ChatView::focusOutEvent(QFocusEvent* event) {
    // A pop-up or another window took the mouse: the drag and a pressed button end here.
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) {
        stopDragging();
        if (pressed_.entry >= 0) {
            pressed_ = {};
            update();
        }
    }
    QWidget::focusOutEvent(event);
}

void ChatView::wheelEvent(QWheelEvent* event) {
    setScroll(wheel_scroll(scroll_, event->angleDelta().y()));
    event->accept();
}

void ChatView::keyPressEvent(QKeyEvent* event) {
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

QString ChatView::selectionText() const {
    if (!selActive_) return QString();
    std::vector<std::string> texts;
    std::vector<CopyPart> parts;
    {
        AppLock lock(g_app.lock);
        for (const Entry& e : entries_) {
            int from = 0, to = 0;
            if (!selection_range(anchor_, moving_, e.index, &from, &to) || from >= to) continue;
            texts.emplace_back(e.record->text ? e.record->text : "");
            parts.push_back({nullptr, from, to});
        }
    }
    for (size_t i = 0; i < parts.size(); ++i) parts[i].utf8 = texts[i].c_str();
    return copy_text(parts);
}

void ChatView::copySelection() {
    const QString text = selectionText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ChatView::selectAll() {
    if (!entries_.empty()) {
        anchor_ = {entries_.front().index, 0};
        moving_ = {entries_.back().index, kMessageEnd};
        selActive_ = true;
    }
    update();
}

void ChatView::clearSelection() {
    selActive_ = false;
    update();
}

// ---- Context menu and file actions ----------------------------------------------------------

std::vector<ChatView::MenuItem> ChatView::contextMenu(QPoint point, MessageRecord** record) {
    std::vector<MenuItem> items;
    const bool canCopy = !selectionText().isEmpty();
    items.push_back({kCopy, QStringLiteral("Copy\tCtrl+C"), canCopy});
    const int entry = entryAt(point);
    *record = nullptr;
    if (entry < 0) {
        items.push_back({kSelectAll, QStringLiteral("Select all\tCtrl+A"), true});
        return items;
    }
    MessageRecord* r = entries_[static_cast<size_t>(entry)].record;
    *record = r;
    items.push_back({kCopyWhole, QStringLiteral("Copy whole message"), true});
    items.push_back({kSelectAll, QStringLiteral("Select all\tCtrl+A"), true});
    AppLock lock(g_app.lock);
    if (!find_link(r->text).isEmpty()) {
        items.push_back({0, QString(), true});
        items.push_back({kOpenLink, QStringLiteral("Open link"), true});
    }
    if (has_file_row(r->kind, r->mine != 0)) {
        const std::vector<FileButton> buttons =
            file_buttons(r->path, r->busy != 0, r->state, r->size);
        if (!buttons.empty()) items.push_back({0, QString(), true});
        for (const FileButton& b : buttons) {
            static const char* const kNames[] = {"", "Download file", "Open file",
                                                 "Show in folder"};
            items.push_back({10 + b.action, QString::fromUtf8(kNames[b.action]), true});
        }
    }
    return items;
}

void ChatView::showContextMenu(QPoint point) {
    setFocus(Qt::MouseFocusReason);
    MessageRecord* record = nullptr;
    const std::vector<MenuItem> items = contextMenu(point, &record);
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
    QAction* chosen = menu.exec(mapToGlobal(point));
    if (chosen) runCommand(chosen->data().toInt(), record);
}

void ChatView::runCommand(int command, MessageRecord* record) {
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
    if (!record) return;
    if (command == kCopyWhole) {
        QString text;
        {
            AppLock lock(g_app.lock);
            text = message_source_text(record->text);
        }
        if (!text.isEmpty()) QApplication::clipboard()->setText(text);
    } else if (command == kOpenLink) {
        QString link;
        {
            AppLock lock(g_app.lock);
            link = find_link(record->text);
        }
        if (!link.isEmpty()) actions_.open_url(QUrl(link));
    } else if (command >= kDownloadFile && command <= kShowFile) {
        fileAction(record, static_cast<FileAction>(command - 10));
    }
}

void ChatView::fileAction(MessageRecord* record, FileAction action) {
    if (action == kFileDownload) {
        actions_.start_download(record);
        update();
        return;
    }
    char path[sizeof record->path];
    {
        AppLock lock(g_app.lock);
        copy_text(path, sizeof path, record->path);
    }
    if (!path[0]) return;
    const QString file = QString::fromUtf8(path);
    if (action == kFileOpen) {
        if (file_runs_programs(path) && !actions_.confirm_run(this)) return;
        actions_.open_url(QUrl::fromLocalFile(file));
    } else if (action == kFileShow) {
        actions_.show_in_folder(file);
    }
}

// ---- Refresh --------------------------------------------------------------------------------

void ChatView::refreshView() {
    const char* selected = window_state().selected_id;
    const bool changed = std::strcmp(selected, lastShown_) != 0;
    int count;
    {
        AppLock lock(g_app.lock);
        count = g_app.message_count;
    }
    if (count == lastCount_ && !changed) {
        update();
        return;
    }
    const bool atBottom = contentHeight_ - clientHeight() - kBottomSlack <= scroll_;
    if (changed) {
        selActive_ = false;
        stopDragging();
        hover_ = {};
        pressed_ = {};
    }
    copy_text(lastShown_, sizeof lastShown_, selected);
    lastCount_ = count;
    relayout();
    if (changed || atBottom) {
        scroll_ = std::max(0, contentHeight_ - clientHeight());
        syncScrollBar();
        update();
    }
}
