/*
 * Lays out message text for painting. FontMeasure caches the advance of each code point, with a
 * flat table for the Basic Multilingual Plane and a map for the rest, and counts how many UTF-16
 * units fit a width. TextBlock turns UTF-8 into display text, breaks it into lines with that
 * measure, and shapes each line on first use into a one-line QTextLayout. It wraps link ranges in
 * bidi controls and keeps a map from display offsets to layout offsets, which draw and hit_test go
 * through. TextLayoutCache keeps blocks per key, most recently used first, and evicts from the
 * back when the estimated bytes pass its limit.
 */
#include "ui/text_block.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QRawFont>
#include <QTextLine>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/theme.h"

namespace {

// UTF-16 surrogate ranges; fit uses them to join a pair into one code point so the pair is
// measured once.
bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Side of the square each emoji picture is painted in, over the placeholder character's place on
// the line.
constexpr int kEmojiBox = 21;

}  // namespace

// ---- FontMeasure ----------------------------------------------------------------------------

FontMeasure::FontMeasure(const QFont& font) : font_(font), bmp_(0x10000, -1.0f) {
    // Font fallback: any font of the desktop that has the ideographic space will do.
    const QRawFont raw = QRawFont::fromFont(font_, QFontDatabase::SimplifiedChinese);
    // The placeholder character is measured and shaped only if the desktop's font can draw it;
    // otherwise U+2003 stands in, so an emoji's space is still a visible width.
    placeholder_ = raw.isValid() && raw.supportsCharacter(char32_t{kEmojiPlaceholder})
                       ? kEmojiPlaceholder
                       : char16_t{0x2003};
}

// A cached value below zero means the BMP code point has not been measured yet; code points above
// the BMP are measured once and kept in astral_.
float FontMeasure::advance(char32_t cp) {
    if (cp < 0x10000) {
        float& a = bmp_[cp];
        if (a < 0) {
            // The placeholder is measured as the character that is actually shaped, so measured
            // widths match the drawn line.
            const char16_t u = cp == kEmojiPlaceholder ? placeholder_ : static_cast<char16_t>(cp);
            a = static_cast<float>(QFontMetricsF(font_).horizontalAdvance(QChar(u)));
        }
        return a;
    }
    auto it = astral_.find(cp);
    if (it != astral_.end()) return it->second;
    const char32_t ucs[1] = {cp};
    const float a =
        static_cast<float>(QFontMetricsF(font_).horizontalAdvance(QString::fromUcs4(ucs, 1)));
    astral_.emplace(cp, a);
    return a;
}

// Returns the index of the first unit whose advance takes the running width past max_width, or
// count if every unit fits. With advances 4, 4, 4 and max_width 10, x becomes 12 at i = 2, so the
// result is 2.
int FontMeasure::fit(const QChar* units, int count, int max_width) {
    double x = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t u = units[i].unicode();
        // A high surrogate followed by a low one adds nothing here; the pair's whole advance is
        // added at the low unit. An unpaired surrogate is measured as a single unit.
        if (is_high(u) && i + 1 < count && is_low(units[i + 1].unicode())) continue;  // 0 wide
        char32_t cp = u;
        if (is_low(u) && i > 0 && is_high(units[i - 1].unicode()))
            cp = 0x10000 + ((char32_t(units[i - 1].unicode()) - 0xD800) << 10) + (u - 0xDC00);
        x += advance(cp);
        if (x > max_width) return i;
    }
    return count;
}

// ---- TextBlock ------------------------------------------------------------------------------

void TextBlock::layout(const char* utf8, int max_width, FontMeasure& measure) {
    // Every layout starts over: link ranges found in the source are mapped to display offsets, no
    // line is shaped yet, and the counters restart so bytes() counts only this text.
    const QString source = message_source_text(utf8);
    display_ = make_display_text(source);
    links_ = display_ranges(display_, find_link_ranges(source));
    max_width_ = max_width;
    font_ = measure.font();
    placeholder_ = measure.placeholder_unit();
    lines_ = break_lines(display_.text, max_width, measure);
    shaped_.clear();
    shaped_.resize(lines_.size());
    positions_.clear();
    positions_.resize(lines_.size());
    shaped_units_ = 0;
    shaped_count_ = 0;
    positions_bytes_ = 0;
}

// The result grows as more lines are shaped, since it counts only lines shaped so far. This is why
// TextLayoutCache::trim measures the blocks again.
size_t TextBlock::bytes() const {
    // A shaped line holds its layout engine, line and item tables (about half a kilobyte) and
    // per unit its glyph, advance, offset, attribute and cluster entries (about 48 bytes).
    constexpr size_t kShapedLine = 512;
    constexpr size_t kShapedUnit = 48;
    return sizeof *this + static_cast<size_t>(display_.text.capacity()) * sizeof(QChar) +
           display_.emoji.capacity() + display_.source.capacity() * sizeof(int) +
           lines_.capacity() * sizeof(TextLine) + shaped_.capacity() * sizeof(shaped_[0]) +
           links_.capacity() * sizeof(TextRange) + positions_.capacity() * sizeof(positions_[0]) +
           positions_bytes_ + shaped_count_ * kShapedLine + shaped_units_ * kShapedUnit;
}

// Builds line k on first use. When links touch the line, positions_[k] maps each display offset in
// the line, plus one for the line's end, to its offset in the marked text. For "ab" with a link on
// "b", it is [0, 3, 6].
QTextLayout& TextBlock::shaped(size_t k) {
    if (!shaped_[k]) {
        const TextLine& line = lines_[k];
        QString text = display_.text.mid(line.start, line.end - line.start);
        if (placeholder_ != kEmojiPlaceholder)
            text.replace(QChar(kEmojiPlaceholder), QChar(placeholder_));
        std::vector<TextRange> parts;  // of links on this line
        for (const TextRange& r : links_)
            if (r.start < line.end && r.end > line.start)
                parts.push_back({std::max(r.start, line.start), std::min(r.end, line.end)});
        if (!parts.empty()) {
            // Each part of a link on this line: a left-to-right isolate (the text around cannot
            // reorder it) holding a left-to-right override (nor can its own letters).
            static const QString kOpen = QStringLiteral(u"\u2066\u202D");
            static const QString kClose = QStringLiteral(u"\u202C\u2069");
            QString marked;
            std::vector<int>& at = positions_[k];
            at.clear();
            for (int i = line.start; i < line.end; ++i) {
                for (const TextRange& r : parts)
                    if (i == r.start) marked += kOpen;
                at.push_back(static_cast<int>(marked.size()));
                marked += text[i - line.start];
                for (const TextRange& r : parts)
                    if (i + 1 == r.end) marked += kClose;
            }
            at.push_back(static_cast<int>(marked.size()));
            positions_bytes_ += at.capacity() * sizeof(int);
            text = marked;
        }
        // break_lines has already chosen the line, so the layout gets no wrapping and a very large
        // width. AlignAbsolute keeps left alignment for right-to-left lines; line_x does their
        // alignment.
        auto layout = std::make_unique<QTextLayout>(text, font_);
        QTextOption option;
        option.setTextDirection(line.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        option.setWrapMode(QTextOption::NoWrap);
        option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine tl = layout->createLine();
        if (tl.isValid()) {
            tl.setLineWidth(1e6);
            tl.setPosition(QPointF(0, 0));
        }
        layout->endLayout();
        shaped_[k] = std::move(layout);
        // These counts feed the per-line and per-unit estimates in bytes().
        shaped_units_ += static_cast<size_t>(line.end - line.start);
        ++shaped_count_;
    }
    return *shaped_[k];
}

// An empty map means the line has no link controls, so offsets are the same in both texts.
int TextBlock::to_layout(size_t k, int at) const {
    const std::vector<int>& p = positions_[k];
    return p.empty() ? at : p[static_cast<size_t>(at)];
}

int TextBlock::from_layout(size_t k, int position) const {
    const std::vector<int>& p = positions_[k];
    if (p.empty()) return position;
    // A position among the controls belongs to the character after them.
    return static_cast<int>(std::lower_bound(p.begin(), p.end(), position) - p.begin());
}

int TextBlock::line_x(size_t k, int x) {
    if (!lines_[k].rtl) return x;
    QTextLine tl = shaped(k).lineAt(0);
    const double width = tl.isValid() ? tl.naturalTextWidth() : 0;
    // Right-to-left lines end at the right edge of max_width_. For example, a width of 200 and a
    // text width of 120.4 shift the line by 200 - 121 = 79.
    return x + max_width_ - static_cast<int>(std::ceil(width));
}

// from and to give a selection in display offsets. The highlight is filled before the text so the
// text shows on top, and emoji pictures are drawn last, over their placeholders.
void TextBlock::draw(QPainter& painter, int x, int y, int from, int to) {
    const int n = static_cast<int>(display_.text.size());
    from = std::clamp(from, 0, n);
    to = std::clamp(to, 0, n);
    const QRect clip = painter.hasClipping() ? painter.clipBoundingRect().toAlignedRect() : QRect();
    for (size_t k = 0; k < lines_.size(); ++k) {
        const TextLine& line = lines_[k];
        const int top = y + static_cast<int>(k) * kLineHeight;
        // Lines wholly outside the painter's clip are skipped before shaping, so lines that never
        // come into view are never shaped.
        if (!clip.isNull() && (top + kLineHeight <= clip.top() || top > clip.bottom())) continue;
        if (line.start == line.end) continue;
        QTextLayout& layout = shaped(k);
        QTextLine tl = layout.lineAt(0);
        if (!tl.isValid()) continue;
        const int lx = line_x(k, x);
        if (from < to && from < line.end && to > line.start) {
            const double x1 = tl.cursorToX(to_layout(k, std::max(from, line.start) - line.start));
            const double x2 = tl.cursorToX(to_layout(k, std::min(to, line.end) - line.start));
            // In right-to-left text the end cursor can lie left of the start, so the rectangle is
            // ordered by x and not by offset.
            const double left = std::min(x1, x2), right = std::max(x1, x2);
            painter.fillRect(QRectF(lx + left, top, right - left, kLineHeight),
                             QColor(163, 205, 249));
        }
        layout.draw(&painter, QPointF(lx, top));
        for (int i = line.start; i < line.end; ++i) {
            const int e = display_.emoji[static_cast<size_t>(i)];
            if (e < 0) continue;
            const DecodedImage* image = emoji_image(e);
            if (!image) continue;
            const double a = tl.cursorToX(to_layout(k, i - line.start));
            const double b = tl.cursorToX(to_layout(k, i + 1 - line.start));
            // The same ordering holds for one emoji: in right-to-left text b can be less than a.
            const int left = lx + static_cast<int>(std::floor(std::min(a, b)));
            const int bottom = top + kLineHeight - 1;
            draw_image(painter, *image, QRect(left, bottom - 22, kEmojiBox, kEmojiBox), true);
        }
    }
}

// Returns a display offset for point. The first line whose bottom is at or below the point
// answers, so points above the block go to the first line. Points below every line give the text's
// length.
int TextBlock::hit_test(int x, int y, QPoint point) {
    for (size_t k = 0; k < lines_.size(); ++k) {
        const TextLine& line = lines_[k];
        const int bottom = y + static_cast<int>(k) * kLineHeight + kLineHeight - 1;
        if (bottom < point.y()) continue;
        if (line.start == line.end) return line.start;
        QTextLine tl = shaped(k).lineAt(0);
        if (!tl.isValid()) return line.start;
        const int pos = from_layout(
            k, tl.xToCursor(point.x() - line_x(k, x), QTextLine::CursorBetweenCharacters));
        // The result stays within the line's own start and end, whatever offset the layout
        // returns.
        return std::clamp(line.start + std::max(pos, 0), line.start, line.end);
    }
    return static_cast<int>(display_.text.size());
}

void TextBlock::shape_all() {
    for (size_t k = 0; k < lines_.size(); ++k) shaped(k);
}

// ---- TextLayoutCache ------------------------------------------------------------------------

std::shared_ptr<TextBlock> TextLayoutCache::get(const std::string& key, const char* utf8,
                                                int max_width) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        // A hit moves the entry to the front, so eviction from the back drops the least recently
        // used key.
        entries_.splice(entries_.begin(), entries_, found->second);
        Entry& e = entries_.front();
        if (e.width == max_width) return e.block;
        // Another width: a new block, as a holder may still draw the old one.
        bytes_ -= e.bytes;
        e.block = std::make_shared<TextBlock>();
        // A null text is laid out as empty text.
        e.block->layout(utf8 ? utf8 : "", max_width, measure_);
        e.width = max_width;
        e.bytes = e.block->bytes();
        bytes_ += e.bytes;
        trim();
        return e.block;
    }
    Entry e;
    e.key = key;
    e.width = max_width;
    e.block = std::make_shared<TextBlock>();
    e.block->layout(utf8 ? utf8 : "", max_width, measure_);
    e.bytes = e.block->bytes();
    bytes_ += e.bytes;
    entries_.push_front(std::move(e));
    index_.emplace(key, entries_.begin());
    trim();
    return entries_.front().block;
}

void TextLayoutCache::trim() {
    // Every block is measured again because shaping after a block entered the cache makes it
    // larger.
    bytes_ = 0;
    for (Entry& e : entries_) {
        e.bytes = e.block->bytes();
        bytes_ += e.bytes;
    }
    // The front entry is never evicted, so a block larger than max_bytes_ on its own is still
    // kept. Callers holding an evicted block keep it through their shared_ptr.
    while (bytes_ > max_bytes_ && entries_.size() > 1) {
        const Entry& last = entries_.back();
        bytes_ -= last.bytes;
        index_.erase(last.key);
        entries_.pop_back();
    }
}

void TextLayoutCache::clear() {
    // Blocks that callers still hold stay alive after this; the cache just forgets them.
    entries_.clear();
    index_.clear();
    bytes_ = 0;
}
