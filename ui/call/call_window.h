#pragma once
// The call window (object name "OrlixCall"): one top-level window that exists exactly while a
// call does. It shows the peer's name and the call phase, the remote picture (frame slot 0) fit or
// 1:1 with edge panning, the local preview (slot 1), and ten round buttons; it rings for an
// unanswered incoming call, and for the viewer of a connected screen call turns mouse, wheel and
// key input over the picture into control messages. Full-screen is ui/call/full_screen.h. Main
// thread only.

#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "ui/call/call_layout.h"

class IconButton;
class QImage;

// Follows the active call: creates the window (clearing both frame slots first, so that no
// picture of an earlier call shows) when a call exists and none is open, destroys it (stopping a
// ring) when the call is gone. The main window calls it at every refresh.
void update_call_window(QWidget* main_window);
// The open call window, or null.
QWidget* call_window();

// What the window calls outside itself. The defaults are the control senders of the screen
// session, the call signalling, the ring sound and the tick clock; the window's tests put
// recorders in.
struct CallWindowHooks {
    bool (*send_system_key)(int32_t code);
    bool (*send_pointer)(uint8_t subtype, float x, float y);
    bool (*send_wheel)(float x, float y, int32_t delta, bool horizontal);
    bool (*send_key)(uint32_t virtual_key, bool down);
    bool (*accept_call)();
    bool (*hang_up)();
    void (*ring)();
    void (*stop_ring)();
    uint64_t (*now_ms)();
};
CallWindowHooks& call_window_hooks();

// Display mode and screen-view rotation survive from call to call within the process.
bool call_window_one_to_one();
int call_window_screen_rotation();

// A cached turn and scale of one frame slot: made again only when the slot's picture, the
// rotation or the target size changed, so that repainting at 10 per second does not redo it.
struct PictureCache {
    bool valid = false;
    uint32_t serial = 0;
    int source_width = 0;
    int source_height = 0;
    int rotation = 0;
    int width = 0;  // target (displayed) size in device pixels
    int height = 0;
    QImage* image = nullptr;  // owned
    ~PictureCache();
};

class CallWindow : public QWidget {
    Q_OBJECT

  public:
    explicit CallWindow(QWidget* main_window);
    ~CallWindow() override;

    IconButton* button(int id) const;
    // One timer step (the 100 ms timer runs it); public for the tests.
    void tick();
    // Where the remote picture is placed now (empty without one); takes the app lock.
    Box remote_placement();
    // How often the remote picture was turned or scaled anew (the repaint benchmark reads it).
    int picture_builds() const { return picture_builds_; }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void command(int id);
    void applyVisibility(bool force);
    void resetPans();
    void handleKey(QKeyEvent* event, bool down);
    // While full-screen, keys that Qt would deliver to another window of the client (one that
    // took the focus on another monitor) come here too: the grab is the window's, so is the key.
    void watchAllKeys(bool on);
    bool mapToRemote(int x, int y, float* fx, float* fy);

    QWidget* main_;  // the main window (owner), or null
    IconButton* buttons_[kCallButtonCount] = {};
    QTimer timer_;
    VisibilityLatch latch_;
    RingClock ring_;
    enum class Pressed { None, Left, Right } pressed_ = Pressed::None;
    int left_press_x_ = -1;  // x of an active left press, -1 without one
    PictureCache remote_;
    PictureCache preview_;
    int picture_builds_ = 0;
};
