/*
 * A plain-text edit that caps its content at kMaxUnits UTF-16 units on every path text can enter
 * by: typed keys, input-method commits, pastes and drops, and Shift+Enter. Enter alone emits
 * sendRequested instead of inserting anything. Each path works out the room as the limit minus the
 * units present, with selected units added back because the selection is replaced. Cuts never end
 * on a lone high surrogate. The context menu is built fresh for each request from the current
 * selection, undo state and clipboard.
 */
#include "ui/input_box.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/theme.h"

namespace {

// An empty document gives 0.
int unitsOf(const QTextDocument* document) {
    return document->characterCount() - 1;  // the document's final paragraph mark is not text
}

}  // namespace

InputBox::InputBox(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("input"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on (to the buttons and the contacts list) instead of typing a tab character, so
    // that the window can be worked with the keyboard alone.
    setTabChangesFocus(true);
    setFocusPolicy(Qt::StrongFocus);
    // Fixed white base and dark text, set on the widget's own palette.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, QColor(23, 35, 32));
    setPalette(pal);
}

// toRawText keeps Unicode paragraph and line separators; each is one unit and becomes one "\n", so
// the unit count does not change.
QString InputBox::text() const {
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    raw.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw;
}

// Example: 7990 units with 5 selected gives room = 8000 - 7985 = 15. A 20-unit text is cut to 15,
// or to 14 if unit 15 is a high surrogate. A room below 0 cuts the text to empty.
int InputBox::insertLimited(const QString& text) {
    QTextCursor cursor = textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    const int room = kMaxUnits - (unitsOf(document()) - selected);
    QString cut = text;
    if (cut.size() > room) {
        cut.truncate(room < 0 ? 0 : room);
        if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
    }
    // An empty cut with a selection still runs insertText, which deletes the selection.
    if (cut.isEmpty() && selected == 0) return 0;
    // The edit block makes the replacement one undo step.
    cursor.beginEditBlock();
    cursor.insertText(cut);
    cursor.endEditBlock();
    // Puts the widget's caret after the inserted text.
    setTextCursor(cursor);
    return static_cast<int>(cut.size());
}

void InputBox::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter) {
        if (event->modifiers() & Qt::ShiftModifier)
            insertLimited(QStringLiteral("\n"));
        else
            emit sendRequested();
        event->accept();
        return;
    }
    // Typing that would go beyond the limit is refused; editing keys and shortcuts pass.
    const QString typed = event->text();
    // Only printable text without Ctrl or Alt is checked. A key press that would pass the limit is
    // swallowed whole, not truncated. At 7999 units a character goes in; at 8000 it does not.
    if (!typed.isEmpty() && typed.at(0).isPrint() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        const QTextCursor cursor = textCursor();
        const int selected = cursor.selectionEnd() - cursor.selectionStart();
        if (unitsOf(document()) - selected + typed.size() > kMaxUnits) {
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Preedit-only events pass unchanged, since they add no committed text. A commit that fits also
// passes unchanged.
void InputBox::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    if (commit.isEmpty()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    const int selected = textCursor().selectionEnd() - textCursor().selectionStart();
    const int room = kMaxUnits - (unitsOf(document()) - selected);
    if (commit.size() <= room) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    QString cut = commit.left(room < 0 ? 0 : room);
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
    // A copy of the event carrying the same preedit, attributes and replacement range, with only
    // the commit string cut.
    QInputMethodEvent shorter(event->preeditString(), event->attributes());
    shorter.setCommitString(cut, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&shorter);
}

// Any source with text is accepted, so rich pastes and drops are offered and insertFromMimeData
// keeps only their text.
bool InputBox::canInsertFromMimeData(const QMimeData* source) const {
    return source && source->hasText();
}

// Only the plain text of a paste or drop enters the box: no formatting, no pictures.
void InputBox::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) return;
    QString plain = source->text();
    // "\r\n" is replaced before lone "\r", so a Windows line break becomes one "\n", not two.
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    insertLimited(plain);
    ensureCursorVisible();
}

QMenu* InputBox::buildEditMenu() {
    // The state is read before the menu exists, so each item is enabled for the state at the
    // moment the menu opens.
    const QTextCursor cursor = textCursor();
    const bool hasSelection = cursor.hasSelection();
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    const bool clipboardText = clip && clip->hasText();
    setFocus(Qt::OtherFocusReason);

    auto* menu = new QMenu(this);
    // The text after the tab is shown as the shortcut column. No key is bound through these
    // actions.
    QAction* undoAction = menu->addAction(QStringLiteral("Undo\tCtrl+Z"), this, &InputBox::undo);
    undoAction->setEnabled(document()->isUndoAvailable());
    menu->addSeparator();
    menu->addAction(QStringLiteral("Cut\tCtrl+X"), this, &InputBox::cut)->setEnabled(hasSelection);
    menu->addAction(QStringLiteral("Copy\tCtrl+C"), this, &InputBox::copy)
        ->setEnabled(hasSelection);
    menu->addAction(QStringLiteral("Paste\tCtrl+V"), this, &InputBox::paste)
        ->setEnabled(clipboardText);
    // Removes the selection through a copy of the cursor, then sets the copy back so the caret
    // follows.
    menu->addAction(QStringLiteral("Delete\tDel"), this,
                    [this] {
                        QTextCursor c = textCursor();
                        c.removeSelectedText();
                        setTextCursor(c);
                    })
        ->setEnabled(hasSelection);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Select all\tCtrl+A"), this, &InputBox::selectAll)
        ->setEnabled(unitsOf(document()) > 0);
    return menu;
}

// A mouse request opens at the pointer. The menu key opens at the caret's top left, mapped from
// viewport to global coordinates.
QPoint InputBox::editMenuPosition(const QContextMenuEvent& event) const {
    if (event.reason() != QContextMenuEvent::Keyboard) return event.globalPos();
    const QRect caret = cursorRect();
    return viewport()->mapToGlobal(caret.isValid() ? caret.topLeft() : QPoint(12, 12));
}

// exec blocks until the menu closes, so the menu can be deleted straight after.
void InputBox::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = buildEditMenu();
    menu->exec(editMenuPosition(*event));
    delete menu;
    event->accept();
}
