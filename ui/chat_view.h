#pragma once
// The message view (object name "OrlixChat"): the conversation with the selected contact as a
// column of rounded bubbles (the other side's on the left, the user's own on the right) with a
// vertical scroll bar. It wraps and shapes the texts itself (ui/text_block.h), shows the table
// emoji as pictures, selects text across messages (drag with auto-scroll, double-click word,
// Ctrl+A) and copies it (Ctrl+C, Ctrl+Insert), opens links, and offers Download / Open / Show in
// folder on received files with a progress bar while a download runs. It reads the message store
// under the application lock at every paint and never changes messages itself. Main thread only.

#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/app_state.h"
#include "ui/message_text.h"
#include "ui/text_block.h"

class QScrollBar;
struct MessageRecord;

class ChatView : public QWidget {
    Q_OBJECT

  public:
    explicit ChatView(QWidget* parent = nullptr);
    ~ChatView() override;

    // After a refresh event, on the refresh timer, after a contact was selected or deleted:
    // repaints; when the conversation or the number of messages changed, a view that was within
    // 40 px of the bottom (or a newly selected conversation) is moved to the bottom, and a view
    // the user scrolled up stays where it is.
    void refreshView();

    // What the view asks of the rest of the client; tests replace these.
    struct Actions {
        std::function<bool(MessageRecord*)> start_download;  // files/download.h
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
    // The context menu at a point of the view, and the record it acts on (null off a bubble).
    std::vector<MenuItem> contextMenu(QPoint point, MessageRecord** record);
    void runCommand(int command, MessageRecord* record);

    // The text a copy of the current selection puts on the clipboard.
    QString selectionText() const;
    void copySelection();
    void selectAll();
    void clearSelection();
    bool selectionActive() const { return selActive_; }

    int scrollPosition() const { return scroll_; }
    int contentHeight() const { return contentHeight_; }
    int clientWidth() const;
    int clientHeight() const { return height(); }
    // Laid-out bubbles of the last paint or refresh, in store order.
    int bubbleCount() const { return static_cast<int>(entries_.size()); }
    // Bubble layout_index (content coordinates), and the rectangle of its button (view
    // coordinates, empty when it has none).
    BubbleBox bubble(int layout_index) const {
        return entries_[static_cast<size_t>(layout_index)].box;
    }
    QRect fileButtonRect(int layout_index, int button) const;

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
    struct Entry {
        MessageRecord* record;
        int index;  // store index
        BubbleBox box;
        TextBlock* text;
    };
    struct ButtonRef {
        int entry = -1;
        int button = -1;
        bool operator==(const ButtonRef& o) const { return entry == o.entry && button == o.button; }
        bool operator!=(const ButtonRef& o) const { return !(*this == o); }
    };

    // The selected conversation's items. Peer, kind, mine and text of an item never change, so
    // the list is rebuilt only when the selection or the table changed: a paint then reads the
    // table's pointer array, not every item.
    struct Member {
        MessageRecord* record;
        int index;
        const char* text;
        bool mine;
        bool buttons;
    };
    void membersLocked() REQUIRES(g_app.lock);
    // Lays out the selected conversation and clamps the scroll position. REQUIRES: the
    // application lock is held.
    void layoutLocked() REQUIRES(g_app.lock);
    void relayout();
    void syncScrollBar();
    void setScroll(int position);
    void paintFileRow(QPainter& painter, const Entry& entry, int top) REQUIRES(g_app.lock);

    int entryAt(QPoint point) const;
    ButtonRef buttonAt(QPoint point) const;
    bool charAt(QPoint point, SelectionPoint* out);
    void moveSelection(QPoint point);
    void press(QMouseEvent* event, bool double_click);
    void dragTick();
    void stopDragging();
    void showContextMenu(QPoint point);
    void fileAction(MessageRecord* record, FileAction action);
    void updateCursor(QPoint point);

    Actions actions_;
    QScrollBar* bar_;
    TextLayoutCache cache_;
    std::vector<Entry> entries_;
    std::vector<Member> members_;
    char membersOf_[65] = {};
    int membersCount_ = -1;
    int scroll_ = 0;
    int contentHeight_ = 26;
    char lastShown_[65] = {};
    int lastCount_ = -1;
    bool selActive_ = false;
    SelectionPoint anchor_;
    SelectionPoint moving_;
    bool dragging_ = false;
    QTimer dragTimer_;
    QPoint lastMouse_;
    ButtonRef hover_;
    ButtonRef pressed_;
};
