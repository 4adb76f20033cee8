#pragma once
// The dialogs' message boxes, titled "ORLIX Deru". They open without a nested event loop, so
// that the client keeps serving its events while the box waits; each is modal to its parent and
// deletes itself when closed.

#include <QMessageBox>

QMessageBox* show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& text);
