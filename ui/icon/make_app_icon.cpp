// Paints the application icon at every size the desktop asks for and writes one PNG per size
// into the folder given as the only argument. Runs at build time; the PNGs become Qt resources.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

// Drawn on a 256-unit square: a rounded tile in teal, a white speech bubble, and three nodes
// joined by a line for a network without a centre.
QImage paint_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 256, 256);
    tile.setColorAt(0, QColor(22, 160, 133));
    tile.setColorAt(1, QColor(12, 84, 110));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(40, 56, 176, 120), 44, 44);
    QPainterPath tail;
    tail.moveTo(78, 160);
    tail.lineTo(62, 212);
    tail.lineTo(130, 170);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));

    const QColor node(12, 84, 110);
    p.setPen(QPen(node, 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(84, 116), QPointF(172, 116));
    p.setPen(Qt::NoPen);
    p.setBrush(node);
    for (double x : {84.0, 128.0, 172.0}) p.drawEllipse(QPointF(x, 116), 17, 17);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_app_icon OUTPUT_FOLDER\n");
        return 2;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QString path =
            QString("%1/orlix-deru-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!paint_icon(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
