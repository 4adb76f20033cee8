// Paints the call window of four calls into PNG files: an incoming audio call, a connected video
// call with the local preview, the viewer of a screen call in 1:1 mode and a ringing screen call;
// and the sharing bar of a shared screen. The calls are set up here, with painted stand-ins for
// the pictures. Usage: call_window_shots <folder>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <cstdio>
#include <cstring>

#include "calls/calls.h"
#include "media/stream.h"
#include "storage/peer_store.h"
#include "ui/call/call_window.h"
#include "ui/call/share_bar.h"
#include "ui/call/tests/call_fixture.h"
#include "ui/theme.h"

namespace {

// The same id is passed to peer_upsert in main and to begin_call_here in call(), so every call set
// up here refers to the peer stored under it.
const char* const kPeer = "ab12000000000000000000000000000000000000000000000000000000000000";

// Hands one picture to publish_frame as a tightly packed buffer of width × height × 4 bytes; a 640
// × 480 picture gives 1228800 bytes.
void publish(const QImage& picture, int slot) {
    // Converting to RGB32 guarantees 4 bytes per pixel, which the buffer size and the row copy
    // both assume.
    const QImage p = picture.convertToFormat(QImage::Format_RGB32);
    std::vector<uint8_t> bytes(static_cast<size_t>(p.width()) * p.height() * 4);
    // Rows are copied one at a time through constScanLine, so the buffer holds exactly width × 4
    // bytes per row whatever the image's own line stride is.
    for (int y = 0; y < p.height(); ++y)
        std::memcpy(bytes.data() + static_cast<size_t>(y) * p.width() * 4, p.constScanLine(y),
                    static_cast<size_t>(p.width()) * 4);
    publish_frame(bytes.data(), p.width(), p.height(), slot);
}

// A room seen by a camera: a wall gradient, a window, a lamp and a figure.
QImage camera_scene(int w, int h, QColor wall) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A vertical gradient, lighter than the wall colour at the top and darker at the bottom.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, wall.lighter(130));
    g.setColorAt(1, wall.darker(160));
    p.fillRect(image.rect(), g);
    p.fillRect(QRect(w / 10, h / 8, w / 3, h / 3), QColor(170, 200, 230));
    p.setPen(QPen(QColor(240, 240, 235), w / 80));
    p.drawRect(QRect(w / 10, h / 8, w / 3, h / 3));
    QRadialGradient lamp(w * 0.8, h * 0.2, w * 0.15);
    lamp.setColorAt(0, QColor(255, 240, 200));
    // The lamp's glow fades to transparent at radius w × 0.15; with no pen the ellipse has no
    // outline.
    lamp.setColorAt(1, Qt::transparent);
    p.setPen(Qt::NoPen);
    p.setBrush(lamp);
    p.drawEllipse(QPointF(w * 0.8, h * 0.2), w * 0.15, w * 0.15);
    p.setBrush(QColor(60, 70, 90));
    p.drawEllipse(QPointF(w * 0.55, h * 0.45), w * 0.09, w * 0.11);
    // The body runs from h × 0.62 to h × 1.12, past the bottom edge, so it is cut off by the
    // image.
    p.drawRoundedRect(QRectF(w * 0.38, h * 0.62, w * 0.34, h * 0.5), w * 0.08, w * 0.08);
    return image;
}

// A desktop of 1920 x 1080 with a panel, two windows and some text.
QImage desktop() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 1920, 1080);
    g.setColorAt(0, QColor(40, 90, 120));
    g.setColorAt(1, QColor(20, 40, 60));
    p.fillRect(image.rect(), g);
    p.fillRect(QRect(0, 0, 1920, 32), QColor(30, 30, 34));
    p.setPen(Qt::white);
    QFont f = normal_font();
    p.setFont(f);
    p.drawText(QRect(12, 0, 400, 32), Qt::AlignVCenter, QStringLiteral("Activities    Files"));
    p.drawText(QRect(1700, 0, 200, 32), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("14:05"));
    const QRect editor(120, 110, 900, 620);
    p.fillRect(editor, QColor(250, 250, 248));
    p.fillRect(QRect(editor.left(), editor.top(), editor.width(), 36), QColor(225, 228, 232));
    p.setPen(QColor(40, 40, 40));
    p.drawText(QRect(editor.left() + 12, editor.top(), 600, 36), Qt::AlignVCenter,
               QStringLiteral("report.txt - Text Editor"));
    const char* lines[] = {"Quarterly notes",
                           "",
                           "- ship the new build on Friday",
                           "- ask Ana about the printer on floor 2",
                           "- renew the certificates",
                           "",
                           "Meeting moved to 15:00."};
    // The first baseline is 60 px below the editor's top and each line adds 28; the empty strings
    // leave blank lines.
    int y = editor.top() + 60;
    for (const char* line : lines) {
        p.drawText(QPoint(editor.left() + 24, y), QString::fromUtf8(line));
        y += 28;
    }
    const QRect files(1100, 300, 640, 460);
    p.fillRect(files, QColor(245, 246, 250));
    p.fillRect(QRect(files.left(), files.top(), files.width(), 36), QColor(210, 216, 226));
    p.drawText(QRect(files.left() + 12, files.top(), 400, 36), Qt::AlignVCenter,
               QStringLiteral("Documents"));
    // Six icons in three columns and two rows: i % 3 picks the column and i / 3 the row, so i = 4
    // lands at (1330, 540).
    for (int i = 0; i < 6; ++i) {
        const QRect icon(files.left() + 30 + (i % 3) * 200, files.top() + 70 + (i / 3) * 170, 72,
                         88);
        p.fillRect(icon, QColor(90, 140, 200));
        // The label box starts 40 px left of the icon and is 152 wide, so its centre (40 + 36 =
        // 76) matches the centre of the 72 px icon.
        p.drawText(QRect(icon.left() - 40, icon.bottom() + 8, 152, 24), Qt::AlignHCenter,
                   QStringLiteral("file %1.pdf").arg(i + 1));
    }
    return image;
}

// Every call gets the same call id and address; only the kind and the three state flags change
// between calls.
void call(const char* kind, bool outgoing, bool accepted, bool connected) {
    begin_call_here("11111111-2222-3333-4444-555555555555", kPeer, "192.168.1.20", kind, outgoing,
                    accepted, connected);
}

// The default widget is looked up again by call_window() on each call that gives no widget.
// repaint paints at once, before grab, and the result is printed for both outcomes.
bool shoot(const QString& path, QWidget* w = call_window()) {
    w->repaint();
    const bool ok = w->grab().toImage().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toUtf8().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Set only when the variable is empty, so a caller's own platform wins; it has to happen
    // before QApplication is built.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: call_window_shots <folder>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    fresh_state_here();
    theme_init();
    peer_upsert(kPeer, "Ana Lindqvist", "192.168.1.20", false);
    call_window_hooks().ring = [] {};
    bool ok = true;

    call("audio", false, false, false);
    update_call_window(nullptr);
    // shoot comes first in the expression, so every later shot is still taken after one fails,
    // while ok stays false.
    ok = shoot(dir.filePath("call-audio.png")) && ok;
    end_call_here();

    set_received_rotation_here(0);
    call("video", true, true, true);
    update_call_window(nullptr);
    publish(camera_scene(640, 480, QColor(150, 120, 100)), 0);
    publish(camera_scene(320, 240, QColor(100, 130, 150)), 1);
    ok = shoot(dir.filePath("call-video.png")) && ok;
    end_call_here();

    call("screen", true, true, true);
    update_call_window(nullptr);
    publish(desktop(), 0);
    auto* w = static_cast<CallWindow*>(call_window());
    // The toggle is clicked before the shot and once more afterwards, so it is back where it
    // started before end_call_here.
    w->button(kButtonFitToggle)->click();
    w->setPans(100, 90);
    ok = shoot(dir.filePath("call-screen.png")) && ok;
    w->button(kButtonFitToggle)->click();
    end_call_here();

    call("screen", false, false, false);
    update_call_window(nullptr);
    ok = shoot(dir.filePath("call-screen-ringing.png")) && ok;
    end_call_here();

    call("screen", false, true, true);
    update_call_window(nullptr);
    ok = shoot(dir.filePath("share-bar.png"), share_bar()) && ok;
    {
        // The active call is read while g_app.lock is held; control_off is then set and
        // update_call_window repaints the bar for the second share-bar picture.
        CallState* c = nullptr;
        {
            AppLock g(g_app.lock);
            c = g_app.active_call;
        }
        c->control_off = 1;
    }
    update_call_window(nullptr);
    ok = shoot(dir.filePath("share-bar-stopped.png"), share_bar()) && ok;
    end_call_here();
    // The exit status is 0 only if all six files were written.
    return ok ? 0 : 1;
}
