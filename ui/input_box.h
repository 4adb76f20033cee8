#pragma once
// The input box of the main window (id 101): plain text only, at most 8000 UTF-16 units. Enter
// asks for the text to be sent (sendRequested), Shift+Enter breaks the line, and the context
// menu is a plain-text edit menu whose items are greyed by the box's state.

#include <QPlainTextEdit>
#include <QString>

class QMenu;

class InputBox : public QPlainTextEdit {
    Q_OBJECT

  public:
    static constexpr int kMaxUnits = 8000;

    explicit InputBox(QWidget* parent = nullptr);

    // The text with every line break as "\n".
    QString text() const;

    // Replaces the selection with text as one undoable step, cut to the room left under the
    // limit (never inside a surrogate pair). Returns how many units went in.
    int insertLimited(const QString& text);

    // The edit menu for the current state: Undo, Cut, Copy, Paste, Delete, Select all (parented to
    // the box; the caller deletes it). Shown by the context menu.
    QMenu* buildEditMenu();
    // Where the edit menu opens for a context-menu request at global point (the menu key gives
    // no point: the caret, or 12,12 in the box).
    QPoint editMenuPosition(const QContextMenuEvent& event) const;

  signals:
    void sendRequested();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
};
