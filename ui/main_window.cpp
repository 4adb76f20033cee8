/*
 * Builds the main window's widgets, places them at fixed offsets from the window's size, and
 * connects their signals to commands on the contact whose id is kept in
 * window_state().selected_id. The contact commands first check that id, copy it into a local
 * buffer and pass it to the storage, sending, file and call functions. After a change,
 * refreshContacts reloads the list and updateHeader recomputes the title, photo, key notice and
 * which controls are enabled. Changes from elsewhere arrive in applyChanges, which touches only
 * what they name, while refresh reloads everything; both count and emit refreshed. The tray icon
 * and desktop notifier carry status texts, and closeEvent accepts only once exitCompletely has set
 * exiting_.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstring>

#include "calls/calls.h"
#include "core/util.h"
#include "files/staging.h"
#include "protocol/outbox.h"
#include "storage/peer_store.h"
#include "ui/app_icon.h"
#include "ui/chat_view.h"
#include "ui/contacts_list.h"
#include "ui/desktop_notifier.h"
#include "ui/event_sink.h"
#include "ui/input_box.h"
#include "ui/key_marks.h"
#include "ui/theme.h"
#include "ui/ui_hooks.h"
#include "ui/window_state.h"

namespace {

constexpr int kTitleMax = 256;           // UTF-16 units of a name in the header
constexpr int kSendReadMax = 8001;       // units read from the input box
constexpr size_t kSendBytesMax = 32767;  // UTF-8 bytes handed to send_text

const QColor kTextColour(23, 35, 32);

// The window label, the header title without a selection, and the status titles all use this one
// name.
QString productTitle() {
    return QString::fromUtf8(kProductName);
}

// Cuts text to at most max units without leaving half of a surrogate pair.
QString cutUnits(const QString& text, int max) {
    // Example: "a" followed by a surrogate pair, with max 2, leaves "a" plus a lone high
    // surrogate; the chop below turns it into "a". The check applies only when something was cut,
    // so an uncut text ending in a high surrogate stays as it is.
    QString out = text.left(max);
    if (out.size() < text.size() && !out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
    return out;
}

bool hasSelection() {
    // An empty id means no contact is selected; deleting a contact empties it this way.
    return window_state().selected_id[0] != '\0';
}

// Paints the emoji menu's items: 190 x 40, the picture (or the character) in a 26 x 26 box at
// the left, the name beside it; highlight colours while selected.
class EmojiMenuStyle : public QProxyStyle {
  public:
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        // Every menu item is the same size, so the menu's height grows by 40 for each entry.
        if (type == CT_MenuItem) return QSize(190, 40);
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element != CE_MenuItem || !item) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const QRect r = item->rect;
        const bool selected = item->state & State_Selected;
        const QPalette& pal = item->palette;
        painter->save();
        painter->fillRect(r,
                          selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Window));
        // The item text is the table entry's name, set by buildEmojiMenu; text that matches no
        // entry paints only the background.
        int entry = -1;  // an item is drawn from the table entry its text names
        for (int i = 0; i < kEmojiCount; ++i)
            if (item->text == QLatin1String(kEmojiTable[i].name)) entry = i;
        if (entry >= 0 && entry < kEmojiCount) {
            // With the item's 40-pixel height, the box top is r.top() + 7, so the picture is
            // centred vertically.
            const QRect box(r.left() + 6, r.top() + (r.height() - 26) / 2, 26, 26);
            painter->setPen(selected ? QColor(Qt::white) : pal.color(QPalette::WindowText));
            // A decoded picture is preferred; without one, the entry's character is drawn as text
            // in the same box.
            if (const DecodedImage* image = emoji_image(entry))
                draw_image(*painter, *image, box, true);
            else
                painter->drawText(box, Qt::AlignCenter,
                                  QString::fromUtf16(kEmojiTable[entry].utf16));
            painter->setFont(normal_font());
            // The baseline is r.top() + 12 + ascent for a 40-pixel item, which starts the text 8
            // pixels above the item's middle.
            painter->drawText(QPoint(r.left() + 40, r.top() + r.height() / 2 - 8 +
                                                        painter->fontMetrics().ascent()),
                              QString::fromUtf8(kEmojiTable[entry].name));
        }
        // Restores the pen, font and brush saved at the start, so the style's other drawing is
        // unaffected.
        painter->restore();
    }
};

}  // namespace

// ---- Header ----------------------------------------------------------------------------

HeaderPhoto::HeaderPhoto(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("headerPhoto"));
    setFocusPolicy(Qt::NoFocus);
}

void HeaderPhoto::setHash(const char* hash) {
    // An unchanged hash skips the copy and the repaint; updateHeader calls this on every refresh.
    if (std::strcmp(hash_, hash) == 0) return;
    // The copy is bounded by the 65-byte member buffer.
    copy_text(hash_, sizeof hash_, hash);
    update();
}

void HeaderPhoto::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // An empty hash_ draws the silhouette.
    draw_avatar(painter, hash_, rect());
}

HeaderTitle::HeaderTitle(QWidget* parent) : QLabel(productTitle(), parent) {
    setObjectName(QStringLiteral("headerTitle"));
}

void HeaderTitle::mousePressEvent(QMouseEvent* event) {
    // Accepting the press makes this label the mouse grabber, so it also receives the matching
    // release.
    event->accept();  // the release that follows is the click
}

void HeaderTitle::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // A release outside the label cancels the click, as with a button that is released off its
    // face.
    if (rect().contains(event->position().toPoint())) emit clicked();
}

HeaderKeyNotice::HeaderKeyNotice(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("headerKeyNotice"));
    // The notice overlaps the title's lower part (y 36 to 48 in layoutChildren), so clicks go
    // through to the title beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(small_font());
    hide();
}

void HeaderKeyNotice::setNotice(KeyNotice notice, const QString& text) {
    // Repeated identical calls from updateHeader cause no repaint and no tooltip reset.
    if (notice == notice_ && text == text_) return;
    notice_ = notice;
    text_ = text;
    // kNone hides the widget; any other notice shows it, even with empty text.
    setVisible(notice != KeyNotice::kNone);
    setToolTip(text);
    update();
}

void HeaderKeyNotice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw_key_notice(painter, notice_, text_, rect());
}

// ---- Window ----------------------------------------------------------------------------

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("OrlixVure"));
    setWindowTitle(QStringLiteral("%1 %2").arg(productTitle(), QString::fromUtf8(kVersionText)));
    setWindowIcon(appIcon());
    setMinimumSize(760, 480);
    setFont(normal_font());

    // The children in their creation order (and tab order); the layout places them on resize.
    contacts_ = create_child(new ContactsList(this), QRect(0, 0, 260, 400));
    label_ = create_child(new QLabel(productTitle(), this), QRect(18, 17, 180, 30));
    settings_ = create_child(new IconButton(kButtonSettings, this), QRect(0, 0, 40, 40));
    photo_ = create_child(new HeaderPhoto(this), QRect(0, 0, 44, 44));
    title_ = create_child(new HeaderTitle(this), QRect(0, 0, 300, 40));
    title_->setFont(bold_font());
    // Made without create_child and hidden until setNotice receives a notice.
    keyNotice_ = new HeaderKeyNotice(this);
    // The order of these ids matches callButtons_ and the kinds array below: audio, video, phone
    // camera, screen.
    const int callIds[4] = {kButtonAudioCall, kButtonVideoCall, kButtonPhoneCamera,
                            kButtonScreenShare};
    for (int i = 0; i < 4; ++i)
        callButtons_[i] = create_child(new IconButton(callIds[i], this), QRect(0, 0, 40, 40));
    chat_ = create_child(new ChatView(this), QRect(0, 0, 400, 400));
    input_ = create_child(new InputBox(this), QRect(0, 0, 400, 80));
    send_ = create_child(new IconButton(kButtonSend, this), QRect(0, 0, 40, 40));
    attach_ = create_child(new IconButton(kButtonAttach, this), QRect(0, 0, 40, 40));
    emoji_ = create_child(new IconButton(kButtonEmoji, this), QRect(0, 0, 40, 40));

    // Static labels: the panel shows through, text in the fixed text colour, top-left like the
    // platform's plain labels.
    for (QLabel* l : {label_, static_cast<QLabel*>(title_)}) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, kTextColour);
        l->setPalette(pal);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setTextFormat(Qt::PlainText);
    }

    // A change in the list's selection opens that contact's conversation through contactSelected.
    connect(contacts_, &QListWidget::itemSelectionChanged, this, &MainWindow::contactSelected);
    connect(contacts_, &ContactsList::connectionHelpRequested, this, [this] {
        if (ui_hooks().open_connection_help) ui_hooks().open_connection_help(this);
    });
    connect(contacts_, &ContactsList::addByAddressRequested, this, [this] {
        if (ui_hooks().open_settings) ui_hooks().open_settings(this, SettingsPart::kAddByAddress);
    });
    contacts_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu position comes in viewport coordinates and is mapped to global coordinates for
    // QMenu::exec.
    connect(contacts_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { showContactMenu(contacts_->viewport()->mapToGlobal(at)); });
    connect(input_, &InputBox::sendRequested, this, &MainWindow::sendInput);
    connect(send_, &QAbstractButton::clicked, this, &MainWindow::sendInput);
    connect(attach_, &QAbstractButton::clicked, this, &MainWindow::attachFile);
    connect(emoji_, &QAbstractButton::clicked, this, &MainWindow::showEmojiMenu);
    connect(settings_, &QAbstractButton::clicked, this, &MainWindow::openSettings);
    connect(photo_, &QAbstractButton::clicked, this, &MainWindow::showSelectedAvatar);
    connect(title_, &HeaderTitle::clicked, this, &MainWindow::showSelectedAvatar);
    // Index i of this array is the call kind passed to placeCall for callButtons_[i].
    static const char* const kinds[4] = {"audio", "video", "view", "screen"};
    for (int i = 0; i < 4; ++i)
        connect(callButtons_[i], &QAbstractButton::clicked, this,
                [this, i] { placeCall(kinds[i]); });

    // The default question is a modal warning box; only Yes lets the contact be deleted.
    askDelete_ = [this] {
        return QMessageBox::warning(this, QStringLiteral("Delete contact"),
                                    QStringLiteral("Permanently remove this contact?"),
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };

    // By default this asks the platform whether a system tray is available at the moment it is
    // called.
    trayProbe_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    buildTray();

    // A widget that is not shown gets its resize event only when it is shown, so the layout is
    // applied here directly.
    resize(1020, 700);
    layoutChildren();
    // The list is filled with every contact's text, and the header follows from the selection.
    refreshContacts(true);
}

MainWindow::~MainWindow() {
    // The tray icon is a child of the window, but it is deleted here explicitly. The menu has no
    // parent, so nothing else frees it.
    delete tray_;  // before the menu it shows
    delete trayMenu_;
}

QWidget* MainWindow::child(int id) const {
    // Control ids map to children; the button cases use the button constants, and any other id
    // returns null.
    switch (id) {
        case 100:
            return contacts_;
        case 101:
            return input_;
        case kButtonSend:
            return send_;
        case kButtonAttach:
            return attach_;
        case kButtonEmoji:
            return emoji_;
        case kButtonAudioCall:
            return callButtons_[0];
        case kButtonVideoCall:
            return callButtons_[1];
        case kButtonPhoneCamera:
            return callButtons_[2];
        case kButtonSettings:
            return settings_;
        case 109:
            return title_;
        case 118:
            return photo_;
        case kButtonScreenShare:
            return callButtons_[3];
        case 200:
            return label_;
        case 201:
            return chat_;
        default:
            return nullptr;
    }
}

void MainWindow::setClock(std::function<uint64_t()> clock) {
    contacts_->setClock(std::move(clock));
}

void MainWindow::buildTray() {
    // The menu is created without a parent, which is why the destructor deletes it.
    trayMenu_ = new QMenu();
    QAction* open = trayMenu_->addAction(tr("Open ORLIX Deru"));
    QAction* settings = trayMenu_->addAction(tr("Settings"));
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction(tr("Exit completely"));
    connect(open, &QAction::triggered, this, &MainWindow::restoreAndRaise);
    connect(settings, &QAction::triggered, this, &MainWindow::openSettings);
    connect(exit, &QAction::triggered, this, &MainWindow::exitCompletely);

    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setToolTip(tr("ORLIX Deru - Receiving local messages"));
    tray_->setContextMenu(trayMenu_);
    // Only a plain activation (Trigger) restores the window; other reasons such as the context
    // click are ignored here.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) restoreAndRaise();
    });
    connect(tray_, &QSystemTrayIcon::messageClicked, this, &MainWindow::restoreAndRaise);
    tray_->show();
}

void MainWindow::updateTray() {
    CallInfo call;
    // The tray changes only for an incoming screen share that was accepted and has not ended;
    // outgoing shares and audio or video calls leave it as it is.
    const bool sharing = call_copy(&call) && !call.ended && std::strcmp(call.kind, "screen") == 0 &&
                         !call.outgoing && call.accepted;
    // Nothing was shown and nothing is shown now, so the icon and tip are not reset on every call
    // change.
    if (!sharing && !traySharing_) return;
    traySharing_ = sharing;
    if (!sharing) {
        tray_->setIcon(appIcon());
        tray_->setToolTip(tr("ORLIX Deru - Receiving local messages"));
        return;
    }
    Peer peer{};
    // If the peer is unknown, the tip ends with an empty name.
    const QString name = peer_get(call.peer, &peer) ? QString::fromUtf8(peer.name) : QString();
    tray_->setIcon(sharingIcon());
    tray_->setToolTip(QStringLiteral("ORLIX Deru - Sharing your screen with ") + name);
}

void MainWindow::layoutChildren() {
    const int w = width();
    const int h = height();
    // Example at the initial 1020 x 700: the list is 262 wide and 642 high below the 58-pixel
    // header band; the title is 492 wide; the call buttons start at x 828, 876, 924 and 972.
    contacts_->setGeometry(0, 58, 262, h - 58);
    settings_->setGeometry(212, 8, 40, 40);
    photo_->setGeometry(272, 8, 44, 44);
    title_->setGeometry(326, 12, w - 528, 36);
    // Below the name, inside the header band; it catches no clicks meant for the title.
    keyNotice_->setGeometry(326, 36, w - 528, 18);
    for (int i = 0; i < 4; ++i) callButtons_[i]->setGeometry(w - 192 + 48 * i, 10, 42, 40);
    // The message view fills the space between the header band (from y 60) and the bottom panel,
    // which paintEvent starts at h - 100.
    chat_->setGeometry(262, 60, w - 262, h - 160);
    attach_->setGeometry(270, h - 71, 40, 42);
    emoji_->setGeometry(314, h - 71, 40, 42);
    // The box runs from h - 86 to h - 14; its painted frame and click area reach 7 pixels beyond
    // it on each side.
    input_->setGeometry(368, h - 86, w - 434, 72);
    send_->setGeometry(w - 52, h - 71, 44, 42);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

void MainWindow::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    const ThemePalette& palette = current_palette();
    QPainter p(this);
    // White shows through only in the areas not covered by the two panels.
    p.fillRect(rect(), Qt::white);
    p.fillRect(QRect(0, 0, w, 58), palette[kColourPanel]);
    p.fillRect(QRect(262, h - 100, w - 262, 100), palette[kColourPanel]);
    p.setPen(QPen(palette[kColourSeparator], 1));
    // End points are exclusive, as the platform's line drawing has them.
    p.drawLine(0, 58, w - 1, 58);
    p.drawLine(262, h - 100, w - 1, h - 100);
    p.drawLine(261, 58, 261, h - 1);
    // This is the same 7-pixel margin that mousePressEvent treats as part of the input box.
    const QRect frame = input_->geometry().adjusted(-7, -7, 7, 7);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(palette[kColourInputFrame], 1));
    p.setBrush(Qt::white);
    // The half-pixel inset puts the 1-pixel antialiased line on pixel centres, so it stays sharp
    // inside the frame rectangle.
    p.drawRoundedRect(QRectF(frame).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // The frame round the input box belongs to it: a click there types into the box.
    if (event->button() == Qt::LeftButton &&
        input_->geometry().adjusted(-7, -7, 7, 7).contains(event->position().toPoint())) {
        // Only the frame area reaches this handler; clicks on the box itself go to the box.
        input_->setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// ---- Contacts and header ---------------------------------------------------------------

void MainWindow::refreshContacts(bool allTexts) {
    // allTexts asks for every contact's newest text as well; the default false does not.
    contacts_->refreshContacts(allTexts);
    updateHeader();
}

void MainWindow::updateHeader() {
    QString title = productTitle();
    // Without a listed selection, the header shows the product name and the silhouette.
    const char* hash = "";
    const char* selected = window_state().selected_id;
    // An empty id skips the lookup; a selected id that is no longer in the list is treated as no
    // selection.
    if (const ContactsList::Row* row = selected[0] ? contacts_->rowOf(selected) : nullptr) {
        title = cutUnits(row->name, kTitleMax);
        hash = row->avatar;
    }
    if (title_->text() != title) title_->setText(title);
    photo_->setHash(hash);
    const ContactsList::Row* shown = selected[0] ? contacts_->rowOf(selected) : nullptr;
    const KeyNotice key = shown ? shown->key : KeyNotice::kNone;
    // kVerified gets the fixed text "Verified"; for kNone and any other notice that is not a new
    // key, key_notice_line returns an empty line.
    keyNotice_->setNotice(key,
                          key == KeyNotice::kVerified
                              ? QStringLiteral("Verified")
                              : key_notice_line(key, shown ? shown->name.trimmed() : QString()));

    // Without a contact these would do nothing: greyed, they say why.
    const bool chosen = selected[0] && contacts_->rowOf(selected) != nullptr;
    const QString choose = QString::fromLatin1(kChooseContactTip);
    auto setState = [&](QWidget* control, const char* tip) {
        const QString shown = chosen ? QString::fromUtf8(tip) : choose;
        // Enabled state and tooltip are written only when they differ, so repeated header updates
        // do not trigger repaints.
        if (control->isEnabled() != chosen) control->setEnabled(chosen);
        if (control->toolTip() != shown) control->setToolTip(shown);
    };
    // The input box gets no tooltip of its own while a contact is chosen.
    setState(input_, "");
    for (IconButton* b : {attach_, emoji_, send_, callButtons_[0], callButtons_[1], callButtons_[2],
                          callButtons_[3]})
        setState(b, button_tooltip(b->id()));
}

void MainWindow::contactSelected() {
    const QList<QListWidgetItem*> items = contacts_->selectedItems();
    // A cleared selection keeps the previous contact's id and conversation.
    if (items.isEmpty()) return;
    // The id the row showed, even when its slot went to another peer since the last copy.
    const std::string id = contacts_->idAt(contacts_->row(items.front()));
    if (id.empty()) return;
    // The id is stored before the refreshes below, which read it to draw the header and the
    // conversation.
    copy_text(window_state().selected_id, kSelectedIdCap, id.c_str());
    // Opening a conversation marks it read, and the refresh then shows the row without its unread
    // count.
    peer_clear_unread(id.c_str());
    refreshContacts();
    chat_->refreshView();
    input_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::refresh() {
    refreshContacts(true);
    chat_->refreshView();
    updateTray();
    if (ui_hooks().update_call_window) ui_hooks().update_call_window(this);
    // Both refresh paths count and signal, so the count tells how many deliveries the window has
    // handled.
    ++refreshCount_;
    emit refreshed();
}

void MainWindow::applyChanges(const PendingChanges& changes) {
    if (changes.contacts) refreshContacts();
    if (!changes.messages.empty()) {
        std::vector<std::string> peers;
        peers.reserve(changes.messages.size());
        for (const auto& k : changes.messages) peers.push_back(k.peer);
        // The list receives only the peer ids, which may repeat when one peer has several changes.
        contacts_->messagesChanged(peers);
        // The view takes what concerns its conversation and ignores the rest.
        chat_->messagesChanged(changes.messages);
    }
    if (changes.call) updateTray();
    // The call window is updated when the call changes or when either of the two pictures changes.
    if ((changes.call || changes.pictures[0] || changes.pictures[1]) &&
        ui_hooks().update_call_window)
        ui_hooks().update_call_window(this);
    // Each status text is shown in order, as the balloon or as a desktop notification when it has
    // a peer.
    for (const auto& status : changes.statuses) showStatus(status.text, status.peer);
    ++refreshCount_;
    emit refreshed();
}

// ---- Commands --------------------------------------------------------------------------

void MainWindow::sendInput() {
    if (!hasSelection()) return;
    // The text is first cut in UTF-16 units, then converted to UTF-8; an empty or all-cut text
    // sends nothing.
    const QByteArray utf8 = cutUnits(input_->text(), kSendReadMax).toUtf8();
    if (utf8.isEmpty()) return;
    QByteArray bounded = utf8.left(static_cast<qsizetype>(kSendBytesMax));
    // Never end inside a character: drop continuation bytes and the lead byte they belong to.
    if (bounded.size() < utf8.size()) {
        qsizetype end = bounded.size();
        while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        bounded.truncate(end);
    }
    char peer[kSelectedIdCap];
    copy_text(peer, sizeof peer, window_state().selected_id);
    // A text that was not stored stays in the box (the status line says why), so it is not lost.
    if (!send_text(peer, bounded.constData())) return;
    // The row shows the text at once; its change event then finds nothing new.
    contacts_->messagesChanged({peer});
    input_->clear();
    input_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::attachFile() {
    if (!hasSelection()) return;
    // "*" rather than "*.*": on this platform many files have no extension.
    const QString path =
        QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("All files (*)"));
    // The dialog is modal and runs its own event loop, so the selection is checked again after it
    // closes; the peer is copied from the selection as it is now.
    if (path.isEmpty() || !hasSelection()) return;
    char peer[kSelectedIdCap];
    copy_text(peer, sizeof peer, window_state().selected_id);
    // The file's path goes as UTF-8; the third argument is left null.
    stage_file(peer, path.toUtf8().constData(), nullptr);
}

void MainWindow::placeCall(const char* kind) {
    if (!hasSelection()) return;
    char peer[kSelectedIdCap];
    copy_text(peer, sizeof peer, window_state().selected_id);
    place_call(peer, kind, nullptr, nullptr);
}

void MainWindow::openSettings() {
    // The signal is emitted even when no settings hook is set.
    emit settingsRequested();
    if (ui_hooks().open_settings) ui_hooks().open_settings(this, SettingsPart::kFirst);
}

void MainWindow::showSelectedAvatar() {
    if (!hasSelection()) return;
    const ContactsList::Row* row = contacts_->rowOf(window_state().selected_id);
    if (!row) return;
    // The hook receives the row's photo hash, which may be empty.
    if (ui_hooks().show_avatar) ui_hooks().show_avatar(this, row->avatar);
}

QMenu* MainWindow::buildEmojiMenu() {
    auto* menu = new QMenu(this);
    auto* style = new EmojiMenuStyle;
    // QWidget::setStyle does not take ownership, so parenting the style to the menu deletes it
    // along with the menu.
    style->setParent(menu);
    menu->setStyle(style);
    for (int i = 0; i < kEmojiCount; ++i) {
        QAction* a = menu->addAction(QString::fromUtf8(kEmojiTable[i].name));
        // Each action stores its table index; the triggered lambda captures the same index.
        a->setData(i);
        connect(a, &QAction::triggered, this, [this, i] { insertEmoji(i); });
    }
    return menu;
}

void MainWindow::insertEmoji(int index) {
    // Indices outside the table are ignored.
    if (index < 0 || index >= kEmojiCount) return;
    input_->insertLimited(QString::fromUtf16(kEmojiTable[index].utf16));
    input_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::showEmojiMenu() {
    QMenu* menu = buildEmojiMenu();
    // Bottom-aligned at the button's top-left corner: the menu opens upward over the message view.
    const QPoint corner = emoji_->mapToGlobal(QPoint(0, 0));
    // The menu's height is subtracted from the button's top edge, so the menu's bottom edge lands
    // there.
    menu->exec(corner - QPoint(0, menu->sizeHint().height()));
    // exec blocks until the menu closes, so the menu (and its style) can be deleted right after.
    delete menu;
}

QMenu* MainWindow::buildContactMenu() {
    if (!hasSelection()) return nullptr;
    const ContactsList::Row* row = contacts_->rowOf(window_state().selected_id);
    if (!row) return nullptr;
    // The first entry's text follows the row's blocked flag as of now, which is why
    // refreshContacts follows each toggle.
    const bool blocked = row->blocked;
    auto* menu = new QMenu(this);
    // Each action calls contactCommand, which checks the selection again when it runs.
    menu->addAction(blocked ? QStringLiteral("Unblock contact") : QStringLiteral("Block contact"),
                    this, [this] { contactCommand(kToggleBlock); });
    menu->addAction(QStringLiteral("Show profile picture"), this,
                    [this] { contactCommand(kShowPicture); });
    menu->addAction(QStringLiteral("Verify\u2026"), this, [this] { contactCommand(kVerify); });
    menu->addAction(QStringLiteral("Delete contact"), this,
                    [this] { contactCommand(kDeleteContact); });
    return menu;
}

void MainWindow::showContactMenu(const QPoint& global) {
    QMenu* menu = buildContactMenu();
    if (!menu) return;
    menu->exec(global);
    delete menu;
}

void MainWindow::contactCommand(int command) {
    if (!hasSelection()) return;
    const char* selected = window_state().selected_id;
    if (command == kToggleBlock) {
        const ContactsList::Row* row = contacts_->rowOf(selected);
        // If storing the flag fails, the row is left unchanged and nothing is refreshed.
        if (!row || !peer_set_blocked(selected, !row->blocked)) return;
        // A second toggle before the change arrives must see this one.
        refreshContacts();
    } else if (command == kShowPicture) {
        showSelectedAvatar();
    } else if (command == kVerify) {
        if (!contacts_->rowOf(selected)) return;
        if (ui_hooks().verify_contact) ui_hooks().verify_contact(this, selected);
    } else if (command == kDeleteContact) {
        // With no question set, nothing is deleted.
        if (!askDelete_ || !askDelete_()) return;
        peer_delete(selected);  // rewrites the peer file
        // The selection is cleared before the refreshes, so the header shows no contact and the
        // controls become disabled.
        window_state().selected_id[0] = '\0';
        refreshContacts();
        chat_->refreshView();
    }
}

// ---- Tray and life ---------------------------------------------------------------------

void MainWindow::restoreAndRaise() {
    if (exiting_) return;
    // A minimised window needs showNormal; show() alone would leave it minimised.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::exitCompletely() {
    // Repeated exits do nothing; from here on restoreAndRaise, showBalloon and openConversation do
    // nothing either, and closeEvent accepts.
    if (exiting_) return;
    exiting_ = true;
    tray_->hide();
    hide();
    emit exitRequested();
}

void MainWindow::showAtStart(bool hidden) {
    // Hidden with a tray: nothing is shown, and the tray's Open entry or a click on the tray icon
    // brings the window back.
    if (!hidden)
        show();
    else if (!trayProbe_ || !trayProbe_())
        showMinimized();
}

void MainWindow::setNotificationBus(const QDBusConnection& bus) {
    // Replacing the bus drops the previous notifier along with its connections.
    delete notifier_;
    notifier_ = new DesktopNotifier(bus, this);
    // A click on a notification opens that peer's conversation; a failed notification falls back
    // to the tray balloon with the same title and text.
    connect(notifier_, &DesktopNotifier::clicked, this, &MainWindow::openConversation);
    connect(notifier_, &DesktopNotifier::failed, this, &MainWindow::showBalloon);
}

DesktopNotifier* MainWindow::notifier() {
    // The notifier is created on the first use with the session bus, unless a bus was set
    // beforehand.
    if (!notifier_) setNotificationBus(QDBusConnection::sessionBus());
    return notifier_;
}

void MainWindow::showStatus(const QString& text, const std::string& peer) {
    // Longer texts are cut to kBalloonTextMax units for both the notification and the balloon.
    const QString shown = cutUnits(text, kBalloonTextMax);
    const QString title = productTitle();
    // Away from the window a balloon is easily missed, and where no tray exists there is none:
    // the desktop's notifications stay in its list, and a click on one opens the conversation.
    if (!peer.empty() && !exiting_ && (!isActiveWindow() || isMinimized())) {
        notifier()->notify(title, shown, peer);
        return;
    }
    showBalloon(title, shown);
}

void MainWindow::showBalloon(const QString& title, const QString& text) {
    if (exiting_) return;
    tray_->showMessage(title, text, QSystemTrayIcon::Information);
    // Tests can observe each balloon through this signal.
    emit statusShown(title, text);
}

void MainWindow::openConversation(const QString& peer) {
    if (exiting_) return;
    const std::string id = peer.toStdString();
    // A peer that is not yet listed gets one reload of the list before the search; if it is still
    // missing, only the window is brought to the front.
    if (!contacts_->rowOf(id.c_str())) refreshContacts();
    const std::vector<std::string> ids = contacts_->displayIds();
    const auto row = std::find(ids.begin(), ids.end(), id);
    // Selecting the row opens the conversation, as a click on it does.
    if (row != ids.end()) contacts_->setCurrentRow(static_cast<int>(row - ids.begin()));
    restoreAndRaise();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_) {
        event->accept();
        return;
    }
    // Closing never ends the client on its own: the window is hidden while a tray exists, and
    // minimised otherwise or when no probe is set.
    event->ignore();
    if (trayProbe_ && trayProbe_())
        hide();
    else
        showMinimized();
}
