/*
 * Draws the key-status marks and notices. key_mark_colour gives one fixed colour per notice.
 * draw_key_mark paints a check for a verified key, a filled circle with "!" for a new key, or a
 * filled triangle with "!" for a new key of a verified contact. draw_key_notice sizes the mark to
 * the font height and draws it, then draws the elided text after it in the same colour, in bold
 * for the triangle case.
 */
#include "ui/key_marks.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>

namespace {

const QColor kVerifiedColour(30, 140, 76);
const QColor kNewKeyColour(176, 96, 0);
const QColor kNewKeyOfVerifiedColour(200, 30, 30);

}  // namespace

QColor key_mark_colour(KeyNotice notice) {
    switch (notice) {
        case KeyNotice::kVerified:
            return kVerifiedColour;
        case KeyNotice::kNewKey:
            return kNewKeyColour;
        case KeyNotice::kNewKeyOfVerified:
            return kNewKeyOfVerifiedColour;
        case KeyNotice::kNone:
            break;
    }
    // kNone, or any other value, falls to transparent.
    return QColor(Qt::transparent);
}

bool is_new_key(KeyNotice notice) {
    return notice == KeyNotice::kNewKey || notice == KeyNotice::kNewKeyOfVerified;
}

// The name goes to key_notice_text as UTF-8, and the result is read back as UTF-8.
QString key_notice_line(KeyNotice notice, const QString& name) {
    if (!is_new_key(notice)) return QString();
    return QString::fromUtf8(key_notice_text(name.toUtf8().constData()).c_str());
}

// The mark fills the largest square centred in box. The stroke is side / 7 but never below 1.5:
// side 14 gives 2, and side 7 gives 1.5.
void draw_key_mark(QPainter& painter, KeyNotice notice, const QRect& box) {
    if (notice == KeyNotice::kNone) return;
    const QColor colour = key_mark_colour(notice);
    const qreal side = std::min(box.width(), box.height());
    const QRectF r(box.left() + (box.width() - side) / 2.0, box.top() + (box.height() - side) / 2.0,
                   side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal stroke = std::max<qreal>(1.5, side / 7.0);
    if (notice == KeyNotice::kVerified) {
        painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath check;
        // A check through three points given as fractions of the side.
        check.moveTo(r.left() + side * 0.15, r.top() + side * 0.55);
        check.lineTo(r.left() + side * 0.42, r.top() + side * 0.8);
        check.lineTo(r.left() + side * 0.88, r.top() + side * 0.22);
        painter.drawPath(check);
    } else {
        QColor sign = Qt::white;
        if (notice == KeyNotice::kNewKeyOfVerified) {
            // Apex at the top centre, with the base 6% above the bottom.
            const QPolygonF triangle({QPointF(r.center().x(), r.top() + side * 0.04),
                                      QPointF(r.right(), r.bottom() - side * 0.06),
                                      QPointF(r.left(), r.bottom() - side * 0.06)});
            painter.setPen(QPen(colour, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(colour);
            painter.drawPolygon(triangle);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            // Inset by half a pixel so the antialiased edge stays inside r.
            painter.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        // The "!": a bar and a dot.
        const qreal x = r.center().x();
        // The bar and dot sit lower in the triangle than in the circle.
        const bool low = notice == KeyNotice::kNewKeyOfVerified;  // the triangle's centre is lower
        painter.setPen(QPen(sign, stroke, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(x, r.top() + side * (low ? 0.36 : 0.24)),
                         QPointF(x, r.top() + side * (low ? 0.62 : 0.56)));
        painter.drawPoint(QPointF(x, r.top() + side * (low ? 0.78 : 0.76)));
    }
    painter.restore();
}

void draw_key_notice(QPainter& painter, KeyNotice notice, const QString& text, const QRect& rect) {
    if (notice == KeyNotice::kNone) return;
    painter.save();
    if (notice == KeyNotice::kNewKeyOfVerified) {
        QFont bold = painter.font();
        bold.setBold(true);
        painter.setFont(bold);
    }
    // The mark's side is the smaller of the rect height and the font height, centred vertically.
    // The text starts 5 pixels to the right of it.
    const int side = std::min(rect.height(), painter.fontMetrics().height());
    draw_key_mark(painter, notice,
                  QRect(rect.left(), rect.top() + (rect.height() - side) / 2, side, side));
    const int x = rect.left() + side + 5;
    // QRect::right() is inclusive, hence the + 1. A width that would be negative becomes 0.
    const int width = std::max(0, rect.right() + 1 - x);
    painter.setPen(key_mark_colour(notice));
    painter.drawText(QRect(x, rect.top(), width, rect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(text, Qt::ElideRight, width));
    painter.restore();
}
