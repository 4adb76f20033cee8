#pragma once
// The message view (object name "OrlixChat"): the conversation with the selected contact.

#include <QWidget>

class ChatView : public QWidget {
    Q_OBJECT

  public:
    explicit ChatView(QWidget* parent = nullptr);

    // Reloads the selected conversation; keeps a view that was at the bottom at the bottom.
    void refreshView();

  protected:
    void paintEvent(QPaintEvent* event) override;
};
