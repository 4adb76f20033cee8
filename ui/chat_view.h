#pragma once
// The message view (object name "OrlixChat"): the conversation with the selected contact as a
// column of rounded bubbles (the other side's on the left, the user's own on the right) with a
// vertical scroll bar. It wraps and shapes the texts itself (ui/text_block.h), shows the table
// emoji as pictures, selects text across messages (drag with auto-scroll, double-click word,
// Ctrl+A) and copies it (Ctrl+C, Ctrl+Insert), opens links, and offers Download / Open / Show in
// folder on received files with a progress bar while a download runs.
//
// It reads copies through the message store (storage/message_store.h): the conversation's heads
// (id, kind, text size) and a copy of each message it lays out, keyed by id. Only the messages in
// view and a margin of one view height above and below are laid out; the others' heights are
// estimated from their kind and text size and corrected once laid out, with the bubble at the top
// of the view kept in place. The layouts are cached within a bound of bytes. It never changes
// messages itself, never takes the application lock, and paints from its own copies. Main
// thread only.

#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/message_store.h"
#include "ui/event_sink.h"
#include "ui/message_text.h"
#include "ui/text_block.h"

class QScrollBar;

class ChatView : public QWidget {
    Q_OBJECT

  public:
    explicit ChatView(QWidget* parent = nullptr);
    ~ChatView() override;

    // After a contact was selected or deleted, and whenever what changed is not known: reads
    // the selected conversation again and repaints. A newly selected conversation opens at its
    // bottom; otherwise a view that was within 40 px of the bottom stays there when messages
    // were added, and a view the user scrolled up keeps the bubble at its top in place.
    void refreshView();
    // Messages changed (a delivery of merged events): a key with an id is that item of its
    // peer, one without an id every item of its peer, one without a peer every item. Only the
    // selected conversation matters: a changed bubble is read and drawn again, a new item is
    // placed by its time, and a whole conversation is read again as refreshView does.
    void messagesChanged(const std::vector<PendingChanges::MessageKey>& keys);

    // What the view asks of the rest of the client; tests replace these.
    struct Actions {
        // files/download.h; the item by id and peer.
        std::function<bool(const char* id, const char* peer)> start_download;
        // "This file type can run programs on your computer.\nOpen it anyway?"; true for Yes.
        std::function<bool(QWidget*)> confirm_run;
        std::function<bool(const QUrl&)> open_url;
        // Shows the file in the desktop's file manager (or opens its folder).
        std::function<void(const QString& path)> show_in_folder;
    };
    Actions& actions() { return actions_; }

    // Context menu commands.
    enum Command : int {
        kCopy = 1,
        kCopyWhole = 2,
        kSelectAll = 3,
        kOpenLink = 4,
        kDownloadFile = 10 + kFileDownload,
        kOpenFile = 10 + kFileOpen,
        kShowFile = 10 + kFileShow,
    };
    struct MenuItem {
        int command;  // 0: a separator
        QString text;
        bool enabled;
    };
    // The context menu at a point of the view, and the id of the message (of the selected
    // conversation) it acts on (empty off a bubble).
    std::vector<MenuItem> contextMenu(QPoint point, std::string* id);
    void runCommand(int command, const std::string& id);

    // The text a copy of the current selection puts on the clipboard. Messages that are not
    // laid out are read from the store one at a time.
    QString selectionText() const;
    void copySelection();
    void selectAll();
    void clearSelection();
    bool selectionActive() const;

    int scrollPosition() const;
    int contentHeight() const;
    int clientWidth() const;
    int clientHeight() const { return height(); }
    // Laid-out bubbles (the ones in view and the margin), in conversation order.
    int bubbleCount() const { return static_cast<int>(shown_.size()); }
    // Bubble layout_index (content coordinates), its message's id, and the rectangle of its
    // button (view coordinates, empty when it has none).
    BubbleBox bubble(int layout_index) const;
    std::string bubbleId(int layout_index) const;
    QRect fileButtonRect(int layout_index, int button) const;
    // Messages of the conversation, and the layout cache's size.
    int messageCount() const { return static_cast<int>(items_.size()); }
    size_t layoutCacheBytes() const { return cache_.bytes(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // One message of the conversation.
    struct Item {
        char id[40];
        uint64_t created;
        int64_t top;  // content y of its bubble
        int height;   // its bubble's height: measured at layoutWidth_, or estimated
        uint32_t text_bytes;
        bool mine;
        bool buttons;   // has the row of file buttons
        bool measured;  // height is the laid-out one at layoutWidth_
    };
    // A laid-out bubble: its message's copy and text layout.
    // A laid-out bubble: its message's copy and text layout.
    struct Shown {
        int item = -1;    // position in items_
        int64_t top = 0;  // content y (box.top is the same, cut to an int)
        BubbleBox box{};
        MessageCopy copy;
        std::shared_ptr<TextBlock> text;
    };
    struct ButtonRef {
        std::string id;  // the message; empty: none
        int button = -1;
        bool operator==(const ButtonRef& o) const { return id == o.id && button == o.button; }
        bool operator!=(const ButtonRef& o) const { return !(*this == o); }
    };
    // A selection end by message id.
    struct SelectionEnd {
        std::string id;
        int ch = 0;
    };

    // Reads the selected conversation's heads into items_ (estimated heights, measured ones
    // kept for ids still there) and the copies of the laid-out bubbles.
    void loadHeads();
    void indexItems();
    int estimateHeight(const Item& item) const;
    void placeItems();
    int64_t contentBottom() const;
    bool atBottom() const;
    // Lays out what is in view and the margin, correcting estimated heights, then keeps the
    // scroll position: at the bottom when stick_bottom, else with the bubble at the top of the
    // view where it was.
    void ensureLayout(bool stick_bottom);
    bool layOut(Shown* shown, int width, bool fetch);
    void syncScrollBar();
    void setScroll(int64_t position);
    void paintFileRow(QPainter& painter, const Shown& shown, int top);
    const Shown* shownAt(int item) const;
    int itemOf(const std::string& id) const;
    bool selectionPoints(SelectionPoint* a, SelectionPoint* b) const;
    // The text of item: its bubble's copy, else read into *fetched; null when it is gone.
    const char* textOf(int item, MessageCopy* fetched) const;
    // Whether a copy would put anything on the clipboard, without building the copy.
    bool selectionHasText() const;

    int entryAt(QPoint point) const;
    ButtonRef buttonAt(QPoint point) const;
    bool charAt(QPoint point, SelectionEnd* out);
    void moveSelection(QPoint point);
    void press(QMouseEvent* event, bool double_click);
    void dragTick();
    void stopDragging();
    void showContextMenu(QPoint point);
    void fileAction(const std::string& id, FileAction action);
    void updateCursor(QPoint point);

    Actions actions_;
    QScrollBar* bar_;
    int64_t barScale_ = 1;  // content pixels per scroll bar step (content beyond an int's range)
    TextLayoutCache cache_;
    char peer_[65] = {};                                  // the conversation shown
    std::vector<Item> items_;                             // its messages, in order
    std::unordered_map<std::string_view, int> position_;  // id (viewing items_) -> position
    std::vector<Shown> shown_;                            // laid out, in order
    int layoutWidth_ = -1;    // the text width the measured heights are for
    int averageAdvance_ = 8;  // of the normal font, for estimates
    int64_t scroll_ = 0;
    int64_t contentHeight_ = 26;
    bool selActive_ = false;
    SelectionEnd anchor_;
    SelectionEnd moving_;
    bool dragging_ = false;
    QTimer dragTimer_;
    QPoint lastMouse_;
    ButtonRef hover_;
    ButtonRef pressed_;
};
