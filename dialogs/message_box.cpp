/*
 * Creates a product-titled message box with one OK button, opens it without blocking and returns
 * it.
 */
#include "dialogs/message_box.h"

#include "core/limits.h"

QMessageBox* show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    auto* box =
        new QMessageBox(icon, QString::fromUtf8(kProductName), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}
