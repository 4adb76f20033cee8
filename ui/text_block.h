#pragma once
// The text layout operation of the message view: one message text broken into lines (by the
// rules of ui/message_text.h, measured with the font's advances), each line shaped by its own
// QTextLayout (right-to-left lines with right-to-left direction) for drawing, selection and
// hit-testing; and the per-message cache of those layouts.

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QTextLayout>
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

// One laid-out message text.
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

  private:
    QTextLayout& shaped(size_t line);
    int line_x(size_t line, int x);

    DisplayText display_;
    std::vector<TextLine> lines_;
    int max_width_ = 0;
    QFont font_;
    char16_t placeholder_ = kEmojiPlaceholder;
    std::vector<std::unique_ptr<QTextLayout>> shaped_;  // per line, made on first draw/hit-test
};

// Per-message layouts, keyed by message (record and store index), text and width: a paint lays
// out only messages that are new, changed or seen at another width, and shapes only the lines it
// draws. The text is keyed by its pointer: the message store allocates an item's text with the
// item and never changes or replaces it, and a paint over 10000 items must not read every text.
class TextLayoutCache {
  public:
    explicit TextLayoutCache(const QFont& font) : measure_(font) {}
    TextBlock& get(const void* record, int store_index, const char* text, int max_width);
    FontMeasure& measure() { return measure_; }
    void clear() { entries_.clear(); }

  private:
    struct Entry {
        const void* record = nullptr;
        const char* text = nullptr;
        int width = -1;
        std::unique_ptr<TextBlock> block;
    };
    std::vector<Entry> entries_;  // by store index
    FontMeasure measure_;
};
