#pragma once
// The sharing bar (object name "OrlixShareBar"): while this client shares its screen, from the
// answer of a screen call to its end, a small frameless window stays above every other window at
// the top of the screen and says "Sharing your screen with <name>", with "Stop control" (then
// "Allow control") and "End". It belongs to no other window, so minimising the call and main
// windows (as answering a screen call does) leaves it, and it comes back when it is minimised
// itself: the user always sees that the desktop is seen and driven. Main thread only.

#include <QWidget>
#include <string>

class QLabel;
class QPushButton;

class ShareBar : public QWidget {
    Q_OBJECT

  public:
    ShareBar();

    // Shows the peer's name and whether the viewer's control is stopped.
    void follow(const std::string& name, bool control_off);

    QLabel* label() const { return label_; }
    QPushButton* controlButton() const { return control_; }
    QPushButton* endButton() const { return end_; }

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void placeAtTop();

    QLabel* label_;  // children
    QPushButton* control_;
    QPushButton* end_;
    bool followed_ = false;
    std::string name_;
    bool control_off_ = false;
};

// Follows the current call: the bar exists exactly while this client shares its screen (a
// screen call answered here that has not ended). Called with the call window's update. The bar
// belongs to no window, so that minimising none hides it; it goes with main_window (may be null)
// all the same, when the client exits during a share.
void update_share_bar(QWidget* main_window);
// The bar, or null.
ShareBar* share_bar();
