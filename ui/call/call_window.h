#pragma once
// The call window (object name "OrlixCall"): one top-level window that exists exactly while a
// call does. It shows the peer's name and the call phase, the remote picture (frame slot 0) fit or
// 1:1 with edge panning, the local preview (slot 1), and ten round buttons; it rings for an
// unanswered incoming call, and for the viewer of a connected screen call turns mouse, wheel and
// key input over the picture into control messages. Full-screen is ui/call/full_screen.h. Main
// thread only.

#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "calls/calls.h"
#include "media/stream.h"
#include "storage/contact_keys.h"
#include "ui/call/call_layout.h"

class IconButton;
class QImage;
class QPushButton;

// Follows the active call: the sharing bar (ui/call/share_bar.h) with it; creates the window
// (clearing both video slots first, so that no picture of an earlier call shows) when a call exists
// and none is open, destroys it (stopping a ring) when the call is gone, and makes a new one when
// another call took the place of the one it shows: a new call never inherits full-screen, the
// keyboard grab, the pans or a picture. Otherwise it brings the open window up to date with the
// call and repaints it. The main window calls it on every call change and every new picture.
void update_call_window(QWidget* main_window);
// The open call window, or null.
QWidget* call_window();

// What the window calls outside itself. The defaults are the control senders of the screen
// session (which only queue: none waits on the network), the call signalling, the ring sound and
// the tick clock; the window's tests put recorders in.
struct CallWindowHooks {
    bool (*send_system_key)(int32_t code);
    bool (*send_pointer)(uint8_t subtype, float x, float y);
    bool (*send_wheel)(float x, float y, int32_t delta, bool horizontal);
    bool (*send_key)(uint32_t virtual_key, bool down);
    // Accepts the call with this id only; its kind goes to kind (16 bytes). See calls/calls.h.
    bool (*accept_call)(const char* call_id, char* kind);
    bool (*hang_up)();
    // The sharer takes control back (false) or gives it again (true); see media/screen.h.
    bool (*set_control)(bool allowed);
    void (*ring)();
    void (*stop_ring)();
    uint64_t (*now_ms)();
};
CallWindowHooks& call_window_hooks();

// Display mode and screen-view rotation survive from call to call within the process.
bool call_window_one_to_one();
int call_window_screen_rotation();

// A cached turn and scale of one video slot's picture: made again only when the picture, the
// rotation or the target size changed, so that a repaint for anything else does not redo it.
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
    // A window for the call copied in call (its id stays the window's for its whole life).
    CallWindow(QWidget* main_window, const CallInfo& call);
    ~CallWindow() override;

    // The id of the call this window belongs to, and whether it is call_id.
    const char* callId() const { return call_.id; }
    bool shows(const char* call_id) const;
    // Takes a newer copy of the same call: buttons and title follow it.
    void followCall(const CallInfo& call);

    IconButton* button(int id) const;
    // The answer of a ringing screen call, which says what it does: "Share screen".
    QPushButton* shareButton() const { return share_; }
    // One timer step (the 100 ms timer runs it): the ring, edge panning and the full-screen
    // overlay; takes no lock. Public for the tests.
    void tick();
    // Where the remote picture is placed now (empty without one), after taking the latest one.
    Box remote_placement();
    // The pan offsets of the 1:1 mode; setPans first takes the latest picture (a new size resets
    // them). For the tests and the screenshot tool.
    QPoint pans() const { return QPoint(pan_x_, pan_y_); }
    void setPans(int x, int y);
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
    // While a call rings: who calls and what the call asks for, centred in the video area, with
    // "Share screen" under it for a screen call.
    void paintRingPrompt(QPainter& painter, const Box& area);
    void placeShareButton();
    void resetPans();
    // The peer's name for the title, read when the call is (painting takes no lock).
    void readPeerName();
    // The window's view of its call, as the layout rules take it.
    CallView view() const;
    // Screen calls turn by the window's own rotation, every other call by the saved setting.
    int rotation() const;
    // Takes the slots' latest pictures; a remote picture of a new size resets the pans.
    void takePictures();
    void handleKey(QKeyEvent* event, bool down);
    // Sends the release of every key this window pressed on the remote side and has not released:
    // once the window loses the keys (the focus goes, it closes, full-screen ends) their releases
    // would never come, and the sharer's desktop would keep Ctrl or Super down.
    void releaseKeys();
    // While full-screen, keys that Qt would deliver to another window of the client (one that
    // took the focus on another monitor) come here too: the grab is the window's, so is the key.
    void watchAllKeys(bool on);
    bool mapToRemote(int x, int y, float* fx, float* fy);

    QWidget* main_;  // the main window (owner), or null
    IconButton* buttons_[kCallButtonCount] = {};
    QPushButton* share_ = nullptr;  // child
    QTimer timer_;
    VisibilityLatch latch_;
    RingClock ring_;
    enum class Pressed { None, Left, Right } pressed_ = Pressed::None;
    int left_press_x_ = -1;            // x of an active left press, -1 without one
    std::vector<uint32_t> keys_down_;  // virtual keys pressed remotely, in order
    CallInfo call_;                    // the latest copy of the window's call
    std::string peer_name_;
    KeyNotice key_notice_ = KeyNotice::kNone;  // a new-key notice of the peer, read with the name
    int32_t received_rotation_;                // the saved turn of received camera video
    int32_t pan_x_ = 0;                        // 1:1 mode: how far the remote picture is moved left
    int32_t pan_y_ = 0;                        // and up
    FramePtr remote_picture_;                  // the remote picture shown (shared with the slot)
    FramePtr preview_picture_;                 // the local preview shown
    PictureCache remote_;
    PictureCache preview_;
    int picture_builds_ = 0;
};
