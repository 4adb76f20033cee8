#include "ui/chat_view.h"

#include <QPainter>

ChatView::ChatView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("OrlixChat"));
}

void ChatView::refreshView() {
    update();
}

void ChatView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(240, 245, 244));
    painter.setPen(QColor(113, 128, 121));
    painter.drawText(rect(), Qt::AlignCenter,
                     QStringLiteral("Select a contact to start a conversation"));
}
