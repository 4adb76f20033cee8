#pragma once
// The text layout operation of the message view: one message text broken into lines (by the
// rules of ui/message_text.h, measured with the font's advances), each line shaped by its own
// QTextLayout (right-to-left lines with right-to-left direction) for drawing, selection and
// hit-testing; and the cache of those layouts, bounded by bytes.

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QTextLayout>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/message_text.h"

class QPainter;

// Measures by the font's advance of each character (a surrogate pair's advance is counted on
// its low unit), with a table of advances filled on first use. An emoji placeholder measures as
// the space it is drawn with (see placeholder_unit).
class FontMeasure : public TextMeasure {
  public:
    explicit FontMeasure(const QFont& font);
    int fit(const QChar* units, int count, int max_width) override;
    const QFont& font() const { return font_; }
    // The character a placeholder is shaped and measured as: the ideographic space when the
    // desktop's fonts have one, else an em space of the same width (so that no missing-glyph box
    // shows under an emoji picture).
    char16_t placeholder_unit() const { return placeholder_; }

  private:
    float advance(char32_t cp);

    QFont font_;
    std::vector<float> bmp_;  // advance per BMP unit, negative = not measured yet
    std::unordered_map<char32_t, float> astral_;
    char16_t placeholder_;
};

// One laid-out message text. Links are drawn left to right as one run, isolated from the text
// around them and with their characters in their stored order, whatever bidirectional controls or
// right-to-left letters are in or around them, so that a link reads as what it opens.
class TextBlock {
  public:
    // Lays out utf8 (the display text rules) at max_width.
    void layout(const char* utf8, int max_width, FontMeasure& measure);

    const DisplayText& display() const { return display_; }
    const std::vector<TextLine>& lines() const { return lines_; }
    int max_width() const { return max_width_; }
    // Lines x 25; an empty text measures 25.
    int height() const { return static_cast<int>(lines_.size()) * kLineHeight; }

    // Draws the text with its left at x and first line top at y in the painter's pen colour,
    // with the display characters [from, to) (clamped) selected and the emoji pictures.
    void draw(QPainter& painter, int x, int y, int from, int to);
    // The display character at point for the text drawn at (x, y): on the first line whose
    // bottom is at or below the point; the display length when the point is below every line.
    int hit_test(int x, int y, QPoint point);
    // Shapes every line now (normally lines are shaped when first drawn or hit).
    void shape_all();
    // An estimate of the memory the block holds: its texts and lines, and for each shaped line
    // the layout with its glyphs.
    size_t bytes() const;

  private:
    QTextLayout& shaped(size_t line);
    int line_x(size_t line, int x);
    // Between display characters (relative to the line) and positions in the shaped line's text,
    // which holds bidirectional controls around the parts of links.
    int to_layout(size_t line, int at) const;
    int from_layout(size_t line, int position) const;

    DisplayText display_;
    std::vector<TextLine> lines_;
    std::vector<TextRange> links_;  // display characters of each link
    int max_width_ = 0;
    QFont font_;
    char16_t placeholder_ = kEmojiPlaceholder;
    std::vector<std::unique_ptr<QTextLayout>> shaped_;  // per line, made on first draw/hit-test
    // Per shaped line that holds part of a link: the text position of each of its display
    // characters and of its end; empty when they are the same.
    std::vector<std::vector<int>> positions_;
    size_t shaped_units_ = 0;  // units of the shaped lines
    size_t shaped_count_ = 0;
    size_t positions_bytes_ = 0;  // held by positions_' vectors
};

// Per-message layouts, keyed by the message (its id and peer) and the width: a paint lays out
// only messages that are new or seen at another width, and shapes only the lines it draws. A
// stored text never changes, so the key stands for the text. The cache keeps at most about
// max_bytes of layouts (TextBlock::bytes, shaped lines included) and drops the least recently
// used ones beyond that; a block handed out stays valid for its holder after it is dropped.
class TextLayoutCache {
  public:
    static constexpr size_t kDefaultMaxBytes = size_t{24} << 20;

    explicit TextLayoutCache(const QFont& font, size_t max_bytes = kDefaultMaxBytes)
        : measure_(font), max_bytes_(max_bytes) {}
    // The layout of utf8 for key at max_width: the cached one, or a new one.
    std::shared_ptr<TextBlock> get(const std::string& key, const char* utf8, int max_width);
    // Counts the lines shaped since the blocks were handed out and drops the least recently
    // used blocks until the cache holds at most max_bytes (the newest one always stays).
    void trim();
    size_t bytes() const { return bytes_; }
    size_t count() const { return entries_.size(); }
    FontMeasure& measure() { return measure_; }
    void clear();

  private:
    struct Entry {
        std::string key;
        int width = -1;
        size_t bytes = 0;  // the block's size when last counted
        std::shared_ptr<TextBlock> block;
    };
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    FontMeasure measure_;
    size_t max_bytes_;
    size_t bytes_ = 0;
};
