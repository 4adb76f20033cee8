#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/util.h"
#include "files/download.h"
#include "files/file_names.h"
#include "storage/message_store.h"
#include "ui/chat_view.h"
#include "ui/message_text.h"
#include "ui/tests/message_fixture.h"
#include "ui/text_block.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

const char kPeer[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char kOtherPeer[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string utf8(const std::u16string& s) {
    return QString::fromStdU16String(s).toStdString();
}

// Every unit measures 10 px, except that a surrogate pair counts its advance on the low half:
// line breaking is checked against a known measure, independent of the desktop's fonts.
class TenPixels : public TextMeasure {
  public:
    int fit(const QChar* units, int count, int max_width) override {
        int x = 0;
        for (int i = 0; i < count; ++i) {
            if (!units[i].isHighSurrogate()) x += 10;
            if (x > max_width) return i;
        }
        return count;
    }
};

// ---------------------------------------------------------------------------------------------
// Display text

TEST(DisplayText, LineEndsEmojiAndSourceOffsets) {
    struct Case {
        std::u16string in;
        std::u16string text;
        std::vector<int> emoji;
        std::vector<int> source;
    };
    const std::vector<Case> cases = {
        {u"a\r\nb", u"a\nb", {-1, -1, -1}, {0, 1, 3, 4}},
        {u"a\rb\r", u"a\nb\n", {-1, -1, -1, -1}, {0, 1, 2, 3, 4}},
        {u"\r\r\n", u"\n\n", {-1, -1}, {0, 1, 3}},
        // The other line breaks are line breaks too: shaped as one line, what follows them would
        // never be drawn.
        {u"a\u2028b\u2029c\u0085d",
         u"a\nb\nc\nd",
         {-1, -1, -1, -1, -1, -1, -1},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {u"x\U0001F600y", u"x\u3000y", {-1, 0, -1}, {0, 1, 3, 4}},
        {u"\U0001F44D", u"\u3000", {4}, {0, 2}},
        // The variation selector is absorbed into the picture.
        {u"\u2764\uFE0F!", u"\u3000!", {6, -1}, {0, 2, 3}},
        {u"\u2764", u"\u3000", {6}, {0, 1}},
        // Joined sequences and skin tones stay text.
        {u"\u2764\u200D\U0001F525", u"\u2764\u200D\U0001F525", {-1, -1, -1, -1}, {0, 1, 2, 3, 4}},
        {u"\u200D\U0001F600", u"\u200D\U0001F600", {-1, -1, -1}, {0, 1, 2, 3}},
        {u"\U0001F44D\U0001F3FB", u"\U0001F44D\U0001F3FB", {-1, -1, -1, -1}, {0, 1, 2, 3, 4}},
        {u"\U0001F44D\U0001F3FF", u"\U0001F44D\U0001F3FF", {-1, -1, -1, -1}, {0, 1, 2, 3, 4}},
        // A skin tone before the emoji does not tone it.
        {u"\U0001F3FB\U0001F44B", u"\U0001F3FB\u3000", {-1, -1, 5}, {0, 1, 2, 4}},
        // Not in the table.
        {u"\U0001F603", u"\U0001F603", {-1, -1}, {0, 1, 2}},
        {u"", u"", {}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.in));
        const DisplayText d = make_display_text(QString::fromStdU16String(c.in));
        EXPECT_EQ(d.text.toStdU16String(), c.text);
        EXPECT_EQ(std::vector<int>(d.emoji.begin(), d.emoji.end()), c.emoji);
        EXPECT_EQ(d.source, c.source);
        // The same through the stored UTF-8.
        EXPECT_EQ(make_display_text(utf8(c.in).c_str()).text.toStdU16String(), c.text);
    }
}

TEST(DisplayText, CapsAndInvalidText) {
    // 16001 display characters at most.
    const DisplayText many = make_display_text(std::string(20000, 'a').c_str());
    EXPECT_EQ(many.text.size(), kDisplayCap);
    EXPECT_EQ(many.source.back(), kDisplayCap);
    // At most 16002 source units: 8001 pictures of two units each use them all.
    std::string emoji;
    for (int i = 0; i < 8100; ++i) emoji += "\xF0\x9F\x98\x80";
    const DisplayText pictures = make_display_text(emoji.c_str());
    EXPECT_EQ(pictures.text.size(), 8001);
    EXPECT_EQ(pictures.source.back(), kSourceUnitCap);
    EXPECT_TRUE(make_display_text("ok \xC3\x28").text.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Line breaking

TEST(LineBreaking, RulesOnAKnownMeasure) {
    struct Case {
        std::u16string text;
        int width;
        std::vector<std::pair<int, int>> lines;
    };
    std::u16string cjk(30, u'\u4E2D');
    const std::vector<Case> cases = {
        {u"", 100, {{0, 0}}},
        {u"\n", 100, {{0, 0}}},
        {u"a\n\nb\n", 100, {{0, 1}, {2, 2}, {3, 4}}},
        // A full line: the line feed after it is skipped.
        {u"abc\ndef", 30, {{0, 3}, {4, 7}}},
        // A word longer than the width breaks where it stops fitting.
        {u"abcdefghij", 35, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {u"ab cdefgh", 50, {{0, 3}, {3, 8}, {8, 9}}},
        // Break after the last space.
        {u"aa bb cc dd", 75, {{0, 6}, {6, 11}}},
        // A space as the first character does not count.
        {u" abcdef", 30, {{0, 3}, {3, 6}, {6, 7}}},
        // A surrogate pair at the break moves whole to the next line.
        {u"ab\U0001F603cd", 25, {{0, 2}, {2, 5}, {5, 6}}},
        // At least one character, and never half of a pair.
        {u"\U0001F603\U0001F603", 5, {{0, 2}, {2, 4}}},
        {u"abc", 5, {{0, 1}, {1, 2}, {2, 3}}},
        // A long line of CJK without spaces.
        {cjk, 95, {{0, 9}, {9, 18}, {18, 27}, {27, 30}}},
    };
    TenPixels measure;
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        const std::vector<TextLine> lines =
            break_lines(QString::fromStdU16String(c.text), c.width, measure);
        std::vector<std::pair<int, int>> got;
        for (const TextLine& l : lines) got.emplace_back(l.start, l.end);
        EXPECT_EQ(got, c.lines);
    }
}

// Whatever advances the desktop's font gives, the rules hold: lines follow each other over the
// whole text, fit the width (or are one character), never split a surrogate pair, and a line cut
// inside a paragraph that has a space after its first character ends after a space.
TEST(LineBreaking, RulesHoldWithTheDesktopFont) {
    const char* const texts[] = {
        "The quick brown fox jumps over the lazy dog, again and again, until the line wraps.",
        "Supercalifragilisticexpialidocious-and-then-some-more-without-any-spaces-at-all",
        "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85 \xD9\x81\xD9\x8A "
        "\xD8\xA7\xD9\x84\xD8\xB4\xD8\xA8\xD9\x83\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x85\xD8\xAD"
        "\xD9\x84\xD9\x8A\xD8\xA9 hello",
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE6\xB5\x8B\xE8\xAF\x95"
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE6\xB5\x8B\xE8\xAF\x95",
        "\xF0\x9F\x98\x83\xF0\x9F\x98\x83\xF0\x9F\x98\x83\xF0\x9F\x98\x83\xF0\x9F\x98\x83"
        "\xF0\x9F\x98\x83\xF0\x9F\x98\x83\xF0\x9F\x98\x83 \xF0\x9F\x98\x80\xF0\x9F\x98\x80",
        "a\n\nb  c\r\n   d",
    };
    FontMeasure measure(normal_font());
    for (const char* text : texts) {
        const DisplayText d = make_display_text(text);
        const QString& s = d.text;
        for (int width : {1, 30, 72, 150, 302}) {
            SCOPED_TRACE(testing::Message() << text << " at " << width);
            const std::vector<TextLine> lines = break_lines(s, width, measure);
            int expected_start = 0;
            for (size_t k = 0; k < lines.size(); ++k) {
                const TextLine& l = lines[k];
                EXPECT_EQ(l.start, expected_start);
                const int len = l.end - l.start;
                EXPECT_FALSE(l.start < s.size() && s[l.start].isLowSurrogate());
                EXPECT_FALSE(len > 0 && s[l.end - 1].isHighSurrogate());
                const int one = len > 0 && s[l.start].isHighSurrogate() ? 2 : 1;
                if (len > one) {
                    EXPECT_EQ(measure.fit(s.constData() + l.start, len, width), len);
                }
                const bool cut = l.end < s.size() && s[l.end] != u'\n';
                if (cut) {
                    bool space = false;
                    for (int j = l.start + 1; j < l.end; ++j) space |= s[j] == u' ';
                    if (space) {
                        EXPECT_EQ(s[l.end - 1], u' ');
                    }
                }
                expected_start = l.end < s.size() && s[l.end] == u'\n' ? l.end + 1 : l.end;
            }
            EXPECT_EQ(expected_start, s.size());
        }
    }
}

TEST(LineBreaking, DirectionByTheFirstDecidingLetter) {
    const struct {
        std::u16string text;
        bool rtl;
    } cases[] = {
        {u"\u0645\u0631\u062D\u0628\u0627 hello", true},  // Arabic before Latin
        {u"hello \u05E9\u05DC\u05D5\u05DD", false},       // Latin then Hebrew
        {u"123 \u05E9\u05DC\u05D5\u05DD", true},          // digits decide nothing
        {u"\u4E2D\u6587", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        const QString s = QString::fromStdU16String(c.text);
        EXPECT_EQ(line_is_rtl(s.constData(), static_cast<int>(s.size())), c.rtl) << utf8(c.text);
    }
}

// Columns of a drawn text block that hold ink (anything but white).
std::pair<int, int> ink_span(TextBlock& block, int width) {
    QImage image(width + 40, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setPen(Qt::black);
        block.draw(p, 20, 2, 0, 0);
    }
    int lo = image.width(), hi = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255))
                lo = std::min(lo, x), hi = std::max(hi, x);
    return {lo, hi};
}

// A line separator hid the rest of a text: "https://good.example" showed while the link went on
// to "@evil.example/login" out of sight.
TEST(LineBreaking, TextAfterALineSeparatorIsDrawnOnTheNextLine) {
    FontMeasure measure(normal_font());
    TextBlock block;
    block.layout("https://good.example\xE2\x80\xA8@evil.example/login", 400, measure);
    ASSERT_EQ(block.lines().size(), 2u);
    QImage image(440, 2 * kLineHeight + 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setPen(Qt::black);
        block.draw(p, 20, 2, 0, 0);
    }
    int ink = 0;
    for (int y = 2 + kLineHeight; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += image.pixel(x, y) != qRgb(255, 255, 255);
    EXPECT_GT(ink, 50) << "the second line is not drawn";
}

// Bidirectional controls before a link, or right-to-left letters in it, drew it reordered:
// "\u202Ehttps://a.example/x" read backwards. A link's characters are drawn from left to right in
// their stored order, so the display character under the pointer only grows along the link.
TEST(LineBreaking, LinksAreDrawnLeftToRight) {
    const char* const texts[] = {
        "\xE2\x80\xAEhttps://a.example/path",                      // U+202E before
        "see \xE2\x81\xA7https://a.example/path done",             // U+2067 before
        "https://a.example/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D/x",    // Hebrew letters inside
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D https://a.example/b c",  // a right-to-left line
    };
    FontMeasure measure(normal_font());
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TextBlock block;
        block.layout(text, 500, measure);
        ASSERT_EQ(block.lines().size(), 1u);
        const QString display = block.display().text;
        const int start = static_cast<int>(display.indexOf(QStringLiteral("https://")));
        const int end = start + static_cast<int>(find_link(text).size());
        int last = -1, seen = 0;
        for (int x = 0; x < 520; ++x) {
            const int at = block.hit_test(0, 0, QPoint(x, 12));
            if (at <= start || at >= end) continue;
            EXPECT_GE(at, last) << "at x " << x;
            last = std::max(last, at);
            ++seen;
        }
        EXPECT_GT(seen, 0);
    }
}

TEST(LineBreaking, RightToLeftLinesEndAtTheRightEdge) {
    FontMeasure measure(normal_font());
    const int width = 400;
    TextBlock rtl, ltr;
    rtl.layout("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D abc", width, measure);  // Hebrew first
    ltr.layout("abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", width, measure);  // Latin first
    const auto [rlo, rhi] = ink_span(rtl, width);
    const auto [llo, lhi] = ink_span(ltr, width);
    EXPECT_GT(rlo, 20 + width / 2);
    EXPECT_LE(rhi, 20 + width);
    EXPECT_GE(rhi, 20 + width - 8);
    EXPECT_LT(llo, 20 + 8);
    EXPECT_LT(lhi, 20 + width / 2);
}

// The layout cache must give what a fresh layout gives, whatever the order of widths and texts a
// message goes through.
TEST(LayoutCache, CachedLayoutsEqualFreshOnes) {
    const std::vector<std::string> texts = {
        "",
        "short",
        "A longer Latin sentence that wraps over several lines at narrow widths.",
        "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85 hello world "
        "\xD9\x81\xD9\x8A \xD8\xA7\xD9\x84\xD8\xB4\xD8\xA8\xD9\x83\xD8\xA9",
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE6\xB5\x8B\xE8\xAF\x95"
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE6\xB5\x8B\xE8\xAF\x95",
        "hi \xF0\x9F\x98\x80 there \xE2\x9D\xA4\xEF\xB8\x8F\r\nnext\n\nlast",
        std::string(600, 'x'),
    };
    const int widths[] = {300, 72, 542, 300};
    TextLayoutCache cache(normal_font());
    FontMeasure fresh_measure(normal_font());
    auto render = [](TextBlock& b) {
        QImage image(b.max_width() + 30, b.height() + 4, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setPen(Qt::black);
        b.draw(p, 2, 2, 3, 40);
        return image;
    };
    for (int width : widths) {
        for (size_t t = 0; t < texts.size(); ++t) {
            // Message 0 of each text, and message 1 that keeps one text, go through every width.
            for (int r = 0; r < 2; ++r) {
                const std::string& text = r == 0 ? texts[t] : texts[3];
                const std::string key = r == 0 ? "text " + std::to_string(t) : "one";
                SCOPED_TRACE(testing::Message()
                             << "width " << width << " text " << t << " r " << r);
                TextBlock& cached = *cache.get(key, text.c_str(), width);
                TextBlock fresh;
                fresh.layout(text.c_str(), width, fresh_measure);
                EXPECT_EQ(cached.lines(), fresh.lines());
                EXPECT_EQ(cached.height(), fresh.height());
                EXPECT_EQ(cached.display().text, fresh.display().text);
                EXPECT_EQ(cached.display().source, fresh.display().source);
                EXPECT_EQ(render(cached), render(fresh));
                for (int x : {0, 30, width - 1})
                    EXPECT_EQ(cached.hit_test(2, 2, QPoint(x, 14)),
                              fresh.hit_test(2, 2, QPoint(x, 14)));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers and texts

TEST(BubbleLayout, BubbleGeometryAndScrolling) {
    const struct {
        int client;
        bool mine;
        bool buttons;
        int text_height;
        int left, width, height;
    } cases[] = {
        {800, false, false, 25, 18, 570, 68},  // widest bubble
        {800, true, false, 50, 212, 570, 93},  // own: right side
        {400, true, true, 25, 52, 330, 108},   // the button row
        {400, false, true, 75, 18, 330, 158},
        {150, true, false, 25, 32, 100, 68},  // narrowest bubble
        {60, false, false, 25, 18, 100, 68},
    };
    for (const auto& c : cases) {
        const BubbleBox b = bubble_box(c.client, c.mine, c.buttons, c.text_height, 16);
        EXPECT_EQ(b.left, c.left) << c.client;
        EXPECT_EQ(b.width, c.width) << c.client;
        EXPECT_EQ(b.height, c.height) << c.client;
        EXPECT_EQ(b.text_width(), c.width - 28);
    }
    EXPECT_EQ(content_height(false, 0), 26);
    EXPECT_EQ(content_height(true, 84), 106);
    const int scroll[][4] = {// position, content, client, clamped
                             {-5, 1000, 300, 0},
                             {350, 1000, 300, 350},
                             {900, 1000, 300, 700},
                             {50, 200, 300, 0}};
    for (const auto& s : scroll) EXPECT_EQ(clamp_scroll(s[0], s[1], s[2]), s[3]);
    EXPECT_EQ(wheel_scroll(500, 120), 425);
    EXPECT_EQ(wheel_scroll(500, -120), 575);
    EXPECT_EQ(wheel_scroll(500, 1), 500);  // 75 / 120 truncates toward zero
    EXPECT_EQ(wheel_scroll(500, -2), 501);
    EXPECT_EQ(drag_scroll_step(-11, 300), -11);  // -5 - 6
    EXPECT_EQ(drag_scroll_step(150, 300), 0);
    EXPECT_EQ(drag_scroll_step(311, 300), 11);  // 5 + 6
}

TEST(FileRow, SizeTextsAndProgress) {
    const std::pair<uint32_t, const char*> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1048575, "1023 KB"},
        {1048576, "1.0 MB"},
        {1572863, "1.4 MB"},
        {104857600, "100.0 MB"},
        {4294967295u, "4095.9 MB"},
    };
    for (const auto& [size, text] : sizes) EXPECT_EQ(size_text(size), text) << size;

    const std::pair<const char*, int> states[] = {
        {"receiving 42%", 42},   {"receiving 250%", 100},
        {"receiving 0%", 0},     {"receiving -5%", 0},
        {"receiving x", 0},      {"offered", 0},
        {"receiving 100%", 100}, {"receiving 99999999999999999999%", 100},
    };
    for (const auto& [state, percent] : states)
        EXPECT_EQ(receiving_percent(state), percent) << state;
    EXPECT_EQ(progress_text(100), "Receiving 100%");
    EXPECT_EQ(progress_text(0), "Connecting...");

    // Downloaded: Open and Show in folder; offered: Download; failed: Retry; running: nothing.
    auto labels = [](const char* path, bool busy, const char* state) {
        std::vector<std::string> out;
        for (const FileButton& b : file_buttons(path, busy, state, 2048))
            out.push_back(b.label.toStdString());
        return out;
    };
    EXPECT_EQ(labels("/d/received/x", false, "downloaded"),
              (std::vector<std::string>{"Open", "Show in folder"}));
    EXPECT_EQ(labels("", false, "offered"), (std::vector<std::string>{"Download (2 KB)"}));
    EXPECT_EQ(labels("", false, "retry download"),
              (std::vector<std::string>{"Retry download (2 KB)"}));
    EXPECT_TRUE(labels("", true, "receiving 3%").empty());
}

TEST(Links, FirstHttpOrHttpsLinkToItsEnd) {
    const std::pair<const char*, const char*> cases[] = {
        {"see https://a.example/x?y=1 now", "https://a.example/x?y=1"},
        {"http://b.example\tand https://c.example", "http://b.example"},
        {"x https://c.example then http://b.example", "https://c.example"},
        {"line\nhttp://d.example/p\r\n", "http://d.example/p"},
        {"ftp://e.example and www.f.example", ""},
        {"", ""},
        // Every line break, space and separator ends a link, and so does a bidirectional control.
        {"https://good.example\xE2\x80\xA8@evil.example/login", "https://good.example"},
        {"https://good.example\xE2\x80\xA9@evil.example", "https://good.example"},
        {"https://good.example\xC2\x85@evil.example", "https://good.example"},
        {"https://good.example\xC2\xA0@evil.example", "https://good.example"},      // no-break
        {"https://good.example\xE3\x80\x80@evil.example", "https://good.example"},  // ideographic
        {"https://good.example\xE2\x80\x89@evil.example", "https://good.example"},  // thin
        {"https://good.example\xE2\x80\xAE"
         "elpmaxe.live",
         "https://good.example"},
        {"https://good.example\xE2\x81\xA6x", "https://good.example"},
        {"https://a.example/\xD7\xA9\xD7\x9C/b c", "https://a.example/\xD7\xA9\xD7\x9C/b"},
    };
    for (const auto& [text, link] : cases) EXPECT_EQ(find_link(text).toStdString(), link) << text;
    EXPECT_EQ(copy_text({{"a\xE2\x80\xA8"
                          "b\xE2\x80\xA9"
                          "c\xC2\x85"
                          "d",
                          0, kMessageEnd}}),
              QStringLiteral("a\nb\nc\nd"));
    EXPECT_EQ(copy_text({{"a\xE2\x80\xA8"
                          "b",
                          0, 2}}),
              QStringLiteral("a\n"));
    const std::string long_link = "http://" + std::string(3000, 'a');
    EXPECT_EQ(find_link(long_link.c_str()).size(), 2000);
}

// ---------------------------------------------------------------------------------------------
// The view

class ChatViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        select(kPeer);
        view.resize(520, 400);
        calls.clear();
        view.actions().start_download = [this](const char* id, const char* peer) {
            MessageCopy m;
            calls.push_back("download " + (message_copy(id, peer, &m) ? m.text : "(none)"));
            return true;
        };
        view.actions().confirm_run = [this](QWidget*) {
            calls.push_back("ask");
            return answer;
        };
        view.actions().open_url = [this](const QUrl& url) {
            calls.push_back("open " + url.toString().toStdString());
            return true;
        };
        view.actions().show_in_folder = [this](const QString& path) {
            calls.push_back("show " + path.toStdString());
        };
        QApplication::clipboard()->setText(QStringLiteral("(before)"));
    }
    void TearDown() override { app_state_init(); }

    static void select(const char* peer) {
        copy_text(window_state().selected_id, kSelectedIdCap, peer);
    }

    // The point of display character ch of a one-line message (layout index), found through the
    // font's advance of the text before it, one pixel past that boundary.
    QPoint pointAt(int layout_index, const QString& before) {
        const BubbleBox b = view.bubble(layout_index);
        const double x = QFontMetricsF(normal_font()).horizontalAdvance(before);
        return QPoint(b.left + kTextInsetX + static_cast<int>(x) + 1,
                      b.top - view.scrollPosition() + kTextInsetY + 12);
    }
    void key(int k, Qt::KeyboardModifiers m = Qt::ControlModifier) {
        QKeyEvent event(QEvent::KeyPress, k, m);
        QApplication::sendEvent(&view, &event);
    }
    QString clipboard() { return QApplication::clipboard()->text(); }
    QImage grab() { return view.grab().toImage(); }
    void wheel(int delta) {
        QWheelEvent event(QPointF(50, 50), view.mapToGlobal(QPointF(50, 50)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &event);
    }
    // The laid-out bubble of message id, or -1.
    int bubbleOf(const std::string& id) {
        for (int i = 0; i < view.bubbleCount(); ++i)
            if (view.bubbleId(i) == id) return i;
        return -1;
    }
    // The first laid-out bubble that reaches into the view.
    int topBubble() {
        for (int i = 0; i < view.bubbleCount(); ++i)
            if (view.bubble(i).bottom() > view.scrollPosition()) return i;
        return -1;
    }

    ChatView view;
    std::vector<std::string> calls;
    bool answer = false;
};

TEST_F(ChatViewTest, LaysOutTheSelectedConversationOnly) {
    add_message(kPeer, "text", "first", false);
    add_message(kOtherPeer, "text", "elsewhere", false);
    add_message(kPeer, "text", "mine\ntwo lines", true);
    add_message(kPeer, "file", "report.pdf", false, "offered");
    view.refreshView();
    ASSERT_EQ(view.bubbleCount(), 3);
    const int client = view.clientWidth();
    const int width = bubble_width(client);
    const BubbleBox a = view.bubble(0), b = view.bubble(1), c = view.bubble(2);
    EXPECT_EQ(a.left, 18);
    EXPECT_EQ(a.top, 16);
    EXPECT_EQ(a.height, 25 + 43);
    EXPECT_EQ(b.left, client - width - 18);
    EXPECT_EQ(b.top, a.bottom() + 12);
    EXPECT_EQ(b.height, 50 + 43);
    EXPECT_EQ(c.top, b.bottom() + 12);
    EXPECT_EQ(c.height, 25 + 43 + 40);
    EXPECT_EQ(view.contentHeight(), c.bottom() + 22);

    select("");
    view.refreshView();
    EXPECT_EQ(view.bubbleCount(), 0);
    EXPECT_EQ(view.contentHeight(), 26);
}

TEST_F(ChatViewTest, SelectsAcrossMessagesAndCopiesWithLineFeeds) {
    add_message(kPeer, "text", "one two", false);
    add_message(kPeer, "text", "middle\r\nline", true);
    add_message(kPeer, "text", "gamma delta", false);
    view.refreshView();
    // Drag from inside the first message's second word to inside the third message.
    QTest::mousePress(&view, Qt::LeftButton, {}, pointAt(0, QStringLiteral("one t")));
    QTest::mouseMove(&view, pointAt(2, QStringLiteral("gam")));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, pointAt(2, QStringLiteral("gam")));
    ASSERT_TRUE(view.selectionActive());
    key(Qt::Key_C);
    EXPECT_EQ(clipboard(), QStringLiteral("wo\nmiddle\nline\ngam"));

    QApplication::clipboard()->setText(QStringLiteral("(before)"));
    key(Qt::Key_Insert);
    EXPECT_EQ(clipboard(), QStringLiteral("wo\nmiddle\nline\ngam"));

    key(Qt::Key_A);
    key(Qt::Key_C);
    EXPECT_EQ(clipboard(), QStringLiteral("one two\nmiddle\nline\ngamma delta"));

    key(Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(view.selectionActive());
    QApplication::clipboard()->setText(QStringLiteral("(before)"));
    key(Qt::Key_C);
    EXPECT_EQ(clipboard(), QStringLiteral("(before)"));
}

TEST_F(ChatViewTest, DragBelowTheViewScrollsAndExtendsTheSelection) {
    for (int i = 0; i < 40; ++i) add_message(kPeer, "text", "line of text", false);
    view.refreshView();
    QWheelEvent wheel(QPointF(50, 50), view.mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, 120 * 100), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    ASSERT_EQ(view.scrollPosition(), 0);
    QTest::mousePress(&view, Qt::LeftButton, {}, pointAt(0, QStringLiteral("line")));
    auto move = [&](QPoint p) {
        QMouseEvent event(QEvent::MouseMove, p, view.mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    };
    // 20 px below the view: every 40 ms the view scrolls by 20 / 2 + 6.
    move(QPoint(60, view.clientHeight() + 20));
    QTest::qWait(200);
    const int scrolled = view.scrollPosition();
    EXPECT_GE(scrolled, 2 * 16);
    EXPECT_EQ(scrolled % 16, 0);
    EXPECT_TRUE(view.selectionActive());
    const QString text = view.selectionText();
    EXPECT_TRUE(text.startsWith(QStringLiteral(" of text\nline of text\n"))) << text.toStdString();
    // Back inside the view only the selection moves; after the release nothing scrolls.
    move(QPoint(60, 100));
    QTest::qWait(100);
    EXPECT_EQ(view.scrollPosition(), scrolled);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(60, 100));
    move(QPoint(60, view.clientHeight() + 20));
    QTest::qWait(100);
    EXPECT_EQ(view.scrollPosition(), scrolled);
}

TEST_F(ChatViewTest, DoubleClickSelectsAWordOrARunOfSpaces) {
    add_message(kPeer, "text", "word   next one", false);
    view.refreshView();
    const struct {
        const char* before;
        const char* selected;
    } cases[] = {{"word ", "   "}, {"wo", "word"}, {"word   ne", "next"}};
    for (const auto& c : cases) {
        QTest::mouseDClick(&view, Qt::LeftButton, {}, pointAt(0, QString::fromUtf8(c.before)));
        EXPECT_EQ(view.selectionText().toStdString(), c.selected) << c.before;
    }
}

TEST_F(ChatViewTest, CopyMapsPicturesBackToTheirSource) {
    // The heart with its variation selector is one picture; a copy gives back both units.
    add_message(kPeer, "text", "a \xE2\x9D\xA4\xEF\xB8\x8F b", false);
    view.refreshView();
    view.selectAll();
    EXPECT_EQ(view.selectionText(), QString::fromUtf8("a \xE2\x9D\xA4\xEF\xB8\x8F b"));
}

TEST_F(ChatViewTest, FileButtonsAndOpenQuestion) {
    QTemporaryDir dir;
    const std::string tool = dir.filePath(QStringLiteral("tool")).toStdString();
    {
        FILE* f = fopen(tool.c_str(), "w");
        fputs("#!/bin/sh\n", f);
        fclose(f);
    }
    chmod(tool.c_str(), 0755);
    // A received file as download writes it: no execute bit, so it opens without the question.
    const std::string received = dir.filePath(QStringLiteral("received_notes")).toStdString();
    struct Empty : ByteSource {
        bool recv_exact(void*, size_t count) override { return count == 0; }
    } source;
    ASSERT_TRUE(receive_file(source, (received + ".part").c_str(), received.c_str(), 0,
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                             nullptr, nullptr));
    struct stat st {};
    ASSERT_EQ(stat(received.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);

    MessageRecord* offer = add_message(kPeer, "file", "setup.bin", false, "offered");
    offer->size = 1048576;
    view.refreshView();
    const QRect button = view.fileButtonRect(0, 0);
    ASSERT_FALSE(button.isEmpty());
    QTest::mouseClick(&view, Qt::LeftButton, {}, button.center());
    EXPECT_EQ(calls, std::vector<std::string>{"download setup.bin"});

    // Open asks first for what can run programs; only Yes opens.
    const struct {
        std::string path;
        bool asks;
    } cases[] = {{"/data/received/ID_setup.EXE", true},
                 {"/data/received/ID_run.sh", true},
                 {"/data/received/ID_x.desktop", true},
                 {"/data/received/ID_a.AppImage", true},
                 {tool, true},
                 {"/data/received/ID_photo.jpg", false},
                 {received, false}};
    for (const auto& c : cases) {
        for (bool yes : {false, true}) {
            calls.clear();
            answer = yes;
            copy_text(offer->path, sizeof offer->path, c.path.c_str());
            view.runCommand(ChatView::kOpenFile, offer->id);
            std::vector<std::string> expected;
            if (c.asks) expected.push_back("ask");
            if (!c.asks || yes)
                expected.push_back(
                    "open " +
                    QUrl::fromLocalFile(QString::fromStdString(c.path)).toString().toStdString());
            EXPECT_EQ(calls, expected) << c.path << " yes " << yes;
        }
    }
    // Show in folder through the button of a downloaded file.
    calls.clear();
    copy_text(offer->path, sizeof offer->path, "/data/received/ID_photo.jpg");
    view.refreshView();
    const QRect show = view.fileButtonRect(0, 1);
    ASSERT_FALSE(show.isEmpty());
    QTest::mouseClick(&view, Qt::LeftButton, {}, show.center());
    EXPECT_EQ(calls, std::vector<std::string>{"show /data/received/ID_photo.jpg"});

    // Without a path open and show do nothing.
    calls.clear();
    offer->path[0] = 0;
    view.runCommand(ChatView::kOpenFile, offer->id);
    view.runCommand(ChatView::kShowFile, offer->id);
    EXPECT_TRUE(calls.empty());
}

// "Open" warned by the extension of the name as the sender spelled it, while the desktop opens a
// file by its saved name and its content: a Windows program as "setup.exe." or "Setup", or under a
// name that a right-to-left override shows as "invoice.pdf", opened without a question. Each file
// is saved as a download names it and opened from there.
TEST_F(ChatViewTest, OpenAsksByTheSavedNameAndTheContent) {
    const std::string windows_program = std::string("MZ\x90\0\3\0\0\0\4\0", 10) + "PE";
    const std::string elf = std::string(
        "\x7F"
        "ELF\2\1\1\0\0\0\0\0\0\0\0\0\2\0\x3E\0",
        20);
    const std::string rlo = "\xE2\x80\xAE";
    const struct {
        std::string name, content;
        bool asks;
    } cases[] = {
        {"setup.exe.", windows_program, true},
        {"setup.exe ", windows_program, true},
        {"Setup", windows_program, true},
        {std::string(230, 'A') + ".pdf", windows_program, true},
        {rlo + "fdp.eciovni", windows_program, true},  // shows as "invoice.pdf"
        {"report.pdf", windows_program, true},
        {"Setup", "MZ", true},
        {"notes", "#!/bin/sh\nrm -rf ~\n", true},
        {"readme", "[Desktop Entry]\nType=Application\nExec=sh\n", true},
        {"tool", elf, true},
        {"library.dll", windows_program, true},
        {"report.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", false},
        {"photo.jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0", false},
        {"notes.txt", "plain words\n", false},
        {"data.json", "{\"a\": 1}\n", false},
        {"empty", "", false},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("received")));
    view.refreshView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageRecord* offer = add_message(kPeer, "file", c.name.c_str(), false, "downloaded");
        char name[kReceivedNameBytes + 1];
        ASSERT_TRUE(received_file_name(offer->id, offer->filename, name, sizeof name));
        const std::string path = dir.filePath(QString::fromUtf8(name)).toStdString();
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.content.data(), 1, c.content.size(), f);
        fclose(f);
        copy_text(offer->path, sizeof offer->path, path.c_str());
        calls.clear();
        answer = false;
        view.runCommand(ChatView::kOpenFile, offer->id);
        const std::string open =
            "open " + QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();
        EXPECT_EQ(calls, c.asks ? std::vector<std::string>{"ask"} : std::vector<std::string>{open});
    }
}

// The bubble of a received file named it as the sender spelled it, controls and trailing dots
// included, not as it is saved and opened.
TEST_F(ChatViewTest, AReceivedFileShowsItsSavedName) {
    const std::string rlo = "\xE2\x80\xAE";
    const struct {
        std::string name, shown;
    } cases[] = {
        {rlo + "fdp.eciovni", "fdp.eciovni"},
        {"setup.exe. ", "setup.exe"},
        {"a/b.txt", "a_b.txt"},
        {"report.pdf", "report.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_state_init();
        add_message(kPeer, "file", c.name.c_str(), false, "offered");
        view.refreshView();
        view.selectAll();
        EXPECT_EQ(view.selectionText().toStdString(), c.shown);
    }
    // Once downloaded, the name of the file it was saved as; an own file keeps its name.
    app_state_init();
    MessageRecord* got = add_message(kPeer, "file", "x.exe.", false, "downloaded");
    const std::string path = std::string("/d/received/") + got->id + "_y.exe";
    copy_text(got->path, sizeof got->path, path.c_str());
    add_message(kPeer, "file", (rlo + "mine.txt").c_str(), true, "delivered");
    view.refreshView();
    view.selectAll();
    EXPECT_EQ(view.selectionText().toStdString(), "y.exe\n" + rlo + "mine.txt");
}

TEST_F(ChatViewTest, ContextMenuOffersLinkAndFileCommands) {
    MessageRecord* text = add_message(kPeer, "text", "look at https://x.example/a b", false);
    add_message(kPeer, "file", "a.txt", false, "offered");
    view.refreshView();
    auto commands = [&](QPoint p, std::string* id) {
        std::vector<int> out;
        for (const ChatView::MenuItem& item : view.contextMenu(p, id)) out.push_back(item.command);
        return out;
    };
    std::string r;
    const BubbleBox a = view.bubble(0), b = view.bubble(1);
    EXPECT_EQ(commands(QPoint(a.left + 5, a.top + 5), &r), (std::vector<int>{1, 2, 3, 0, 4}));
    EXPECT_EQ(r, text->id);
    EXPECT_EQ(commands(QPoint(b.left + 5, b.top + 5), &r), (std::vector<int>{1, 2, 3, 0, 11}));
    EXPECT_EQ(commands(QPoint(2, 2), &r), (std::vector<int>{1, 3}));
    EXPECT_EQ(r, "");
    // Copy is grey without a selection.
    auto copy_enabled = [&] { return view.contextMenu(QPoint(2, 2), &r).front().enabled; };
    EXPECT_FALSE(copy_enabled());
    view.selectAll();
    EXPECT_TRUE(copy_enabled());
    view.clearSelection();
    EXPECT_FALSE(copy_enabled());
    view.runCommand(ChatView::kOpenLink, text->id);
    EXPECT_EQ(calls, std::vector<std::string>{"open https://x.example/a"});
    view.runCommand(ChatView::kCopyWhole, text->id);
    EXPECT_EQ(clipboard(), QStringLiteral("look at https://x.example/a b"));
}

TEST_F(ChatViewTest, NewMessagesFollowABottomViewAndLeaveAScrolledUpOne) {
    for (int i = 0; i < 40; ++i) add_message(kPeer, "text", "message", i % 2 == 0);
    view.refreshView();
    const int bottom = view.contentHeight() - view.clientHeight();
    ASSERT_GT(bottom, 0);
    EXPECT_EQ(view.scrollPosition(), bottom);

    add_message(kPeer, "text", "arrives at the bottom", false);
    view.refreshView();
    EXPECT_EQ(view.scrollPosition(), view.contentHeight() - view.clientHeight());
    EXPECT_GT(view.scrollPosition(), bottom);

    QWheelEvent wheel(QPointF(50, 50), view.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    const int up = view.scrollPosition();
    EXPECT_EQ(up, view.contentHeight() - view.clientHeight() - 150);
    add_message(kPeer, "text", "arrives while scrolled up", false);
    view.refreshView();
    EXPECT_EQ(view.scrollPosition(), up);

    // Another conversation opens at its bottom.
    for (int i = 0; i < 30; ++i) add_message(kOtherPeer, "text", "other", false);
    select(kOtherPeer);
    view.refreshView();
    EXPECT_EQ(view.scrollPosition(), view.contentHeight() - view.clientHeight());
}

TEST_F(ChatViewTest, PaintsBubblesTextSelectionAndProgress) {
    {
        AppLock lock(g_app.lock);
        g_app.settings.theme = 1;
    }
    const ThemePalette& pal = theme_palette(1);
    add_message(kPeer, "text", "IIIIIIIIII", false);
    add_message(kPeer, "text", "IIIIIIIIII", true);
    MessageRecord* half = add_message(kPeer, "file", "big.iso", false, "receiving 50%");
    half->busy = 1;
    MessageRecord* over = add_message(kPeer, "file", "big2.iso", false, "receiving 250%");
    over->busy = 1;
    MessageRecord* zero = add_message(kPeer, "file", "big3.iso", false, "receiving 0%");
    zero->busy = 1;
    view.resize(520, 800);
    view.refreshView();
    ASSERT_EQ(view.bubbleCount(), 5);
    QImage image = grab();
    auto at = [&](int x, int y) { return QColor(image.pixel(x, y)); };
    const BubbleBox other = view.bubble(0), own = view.bubble(1);
    const int s = view.scrollPosition();
    EXPECT_EQ(at(other.left + 6, other.bottom() - s - 12), QColor(Qt::white));
    EXPECT_EQ(at(own.left + 6, own.bottom() - s - 12), pal[kColourOwnBubble]);
    EXPECT_EQ(at(2, 2), pal[kColourViewBackground]);
    // Some pixel of the glyph stems carries the text colour exactly.
    auto has_colour = [&](const BubbleBox& b, const QColor& colour) {
        for (int y = b.top - s + 10; y < b.top - s + 35; ++y)
            for (int x = b.left + 14; x < b.left + 120; ++x)
                if (at(x, y) == colour) return true;
        return false;
    };
    EXPECT_TRUE(has_colour(other, QColor(30, 46, 43)));
    EXPECT_FALSE(has_colour(other, QColor(163, 205, 249)));
    view.selectAll();
    image = grab();
    EXPECT_TRUE(has_colour(other, QColor(163, 205, 249)));
    EXPECT_TRUE(has_colour(own, QColor(163, 205, 249)));

    // Progress: half filled at 50, full at 250 (counted as 100), track only at 0.
    auto row = [&](int i) {
        const BubbleBox b = view.bubble(i);
        return std::pair<int, int>(b.left, b.top - s + b.text_height + 10 + 9);
    };
    const auto [x50, y50] = row(2);
    EXPECT_EQ(at(x50 + 30, y50), pal[kColourProgressFill]);
    EXPECT_EQ(at(x50 + 190, y50), pal[kColourProgressTrack]);
    const auto [x250, y250] = row(3);
    EXPECT_EQ(at(x250 + 30, y250), pal[kColourProgressFill]);
    EXPECT_EQ(at(x250 + 190, y250), pal[kColourProgressFill]);
    const auto [x0, y0] = row(4);
    EXPECT_EQ(at(x0 + 30, y0), pal[kColourProgressTrack]);
    EXPECT_EQ(at(x0 + 190, y0), pal[kColourProgressTrack]);
}

TEST_F(ChatViewTest, FileButtonsShowHoverAndPressedStates) {
    const ThemePalette& pal = theme_palette(0);
    MessageRecord* file = add_message(kPeer, "file", "a.txt", false, "downloaded");
    copy_text(file->path, sizeof file->path, "/data/received/ID_a.txt");
    view.refreshView();
    const QRect open = view.fileButtonRect(0, 0), show = view.fileButtonRect(0, 1);
    ASSERT_FALSE(open.isEmpty());
    ASSERT_FALSE(show.isEmpty());
    auto colours = [&] {
        const QImage image = grab();
        return std::pair<QColor, QColor>(image.pixel(open.left() + 4, open.center().y()),
                                         image.pixel(show.left() + 4, show.center().y()));
    };
    auto move = [&](QPoint p) {
        QMouseEvent event(QEvent::MouseMove, p, view.mapToGlobal(p), Qt::NoButton,
                          QApplication::mouseButtons(), Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    };
    using Pair = std::pair<QColor, QColor>;
    EXPECT_EQ(colours(), Pair(pal[kColourAccent], pal[kColourPill]));
    move(open.center());
    EXPECT_EQ(colours(), Pair(pal[kColourAccentHovered], pal[kColourPill]));
    move(show.center());
    EXPECT_EQ(colours(), Pair(pal[kColourAccent], pal[kColourPillHovered]));
    QTest::mousePress(&view, Qt::LeftButton, {}, show.center());
    EXPECT_EQ(colours(), Pair(pal[kColourAccent], pal[kColourPillPressed]));
    // Pressed counts only while hovered; released elsewhere, the button does nothing.
    move(open.center());
    EXPECT_EQ(colours(), Pair(pal[kColourAccentHovered], pal[kColourPill]));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, open.center());
    EXPECT_TRUE(calls.empty());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    EXPECT_EQ(colours(), Pair(pal[kColourAccent], pal[kColourPill]));
}

// ---------------------------------------------------------------------------------------------
// Large conversations

TEST(LayoutCache, StaysWithinItsBytesAndHandsOutBlocksThatOutliveIt) {
    const size_t budget = size_t{512} << 10;
    TextLayoutCache cache(normal_font(), budget);
    const std::string breaks(8000, '\n');
    const std::string word(8000, 'x');
    std::shared_ptr<TextBlock> first;
    for (int i = 0; i < 40; ++i) {
        std::shared_ptr<TextBlock> block =
            cache.get("m" + std::to_string(i), (i % 2 ? word : breaks).c_str(), 300);
        // Shaped lines count too.
        QImage image(320, 200, QImage::Format_RGB32);
        QPainter p(&image);
        p.setClipRect(image.rect());
        block->draw(p, 0, 0, 0, 0);
        p.end();
        cache.trim();
        if (i == 0) first = block;
        EXPECT_LE(cache.bytes(), budget) << i;
    }
    EXPECT_LT(cache.count(), 40u);
    // The first block was dropped long ago; its holder still has it whole.
    EXPECT_EQ(first->lines().size(), 8000u);
    EXPECT_EQ(first->height(), 8000 * kLineHeight);
    // Asked for again, it is laid out anew, the same.
    EXPECT_EQ(cache.get("m0", breaks.c_str(), 300)->lines(), first->lines());
}

// Opening a full conversation must not lay out every message (the view once laid out all 10000
// texts on opening and at every width, and kept every layout): only the bubbles in view and a
// margin are laid out, whatever the texts are, and the cache keeps within its bound after a trip
// through the whole conversation.
TEST_F(ChatViewTest, OpensALargeConversationLayingOutOnlyWhatIsSeen) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"short texts", "a message of some words"},
        {"8000 line breaks", std::string(8000, '\n')},
        {"8000 letters", std::string(8000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_state_init();
        select("");
        view.refreshView();
        std::string firstId, lastId;
        for (int i = 0; i < kMaxMessages; ++i) {
            const MessageRecord* r = add_message(kPeer, "text", c.text.c_str(), i % 2 == 0);
            if (i == 0) firstId = r->id;
            lastId = r->id;
        }
        select(kPeer);
        view.refreshView();
        EXPECT_EQ(view.messageCount(), kMaxMessages);
        ASSERT_GT(view.bubbleCount(), 0);
        EXPECT_LE(view.bubbleCount(), 40);
        EXPECT_EQ(view.bubbleId(view.bubbleCount() - 1), lastId);
        EXPECT_EQ(view.scrollPosition(), view.contentHeight() - view.clientHeight());
        // Across the whole conversation through the scroll bar, and to its top.
        QScrollBar* bar = view.findChild<QScrollBar*>();
        ASSERT_NE(bar, nullptr);
        for (int k = 0; k <= 20; ++k) {
            bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * (20 - k) / 20));
            view.repaint();
            EXPECT_LE(view.bubbleCount(), 40);
        }
        EXPECT_EQ(view.scrollPosition(), 0);
        EXPECT_EQ(view.bubbleId(0), firstId);
        EXPECT_LE(view.layoutCacheBytes(), TextLayoutCache::kDefaultMaxBytes);
    }
}

// When estimated heights above the view are corrected, the bubble at the top of the view stays
// where it was: scrolling up by wheel steps through texts whose many short lines the estimate
// misses moves the top bubble by exactly each step.
TEST_F(ChatViewTest, CorrectedHeightsKeepTheTopBubbleInPlace) {
    for (int i = 0; i < 600; ++i)
        add_message(kPeer, "text", i % 3 ? "one line" : "a\n\n\n\n\n\n\n\n\n\n\n\nb", i % 2);
    view.refreshView();
    const int bottom = view.scrollPosition();
    ASSERT_EQ(bottom, view.contentHeight() - view.clientHeight());
    for (int step = 0; step < 120; ++step) {
        const int top = topBubble();
        ASSERT_GE(top, 0);
        const std::string id = view.bubbleId(top);
        const int y = view.bubble(top).top - view.scrollPosition();
        wheel(120);
        const int now = bubbleOf(id);
        ASSERT_GE(now, 0) << step;
        EXPECT_EQ(view.bubble(now).top - view.scrollPosition(), y + 75) << step;
    }
    // The conversation's height grew as the estimates were corrected.
    EXPECT_GT(view.contentHeight() - view.clientHeight(), bottom);
}

// A selection, a hovered bubble and a context menu's message follow the message when an older
// item joins the table before it (the view once kept table indices and record pointers).
TEST_F(ChatViewTest, SelectionFollowsItsMessageWhenTheTableChanges) {
    add_message(kPeer, "text", "alpha beta", false);
    add_message(kPeer, "text", "gamma delta", true);
    const MessageRecord* last = add_message(kPeer, "text", "epsilon zeta", false);
    view.refreshView();
    QTest::mouseDClick(&view, Qt::LeftButton, {}, pointAt(1, QStringLiteral("gam")));
    ASSERT_EQ(view.selectionText(), QStringLiteral("gamma"));
    std::string id;
    const BubbleBox c = view.bubble(2);
    view.contextMenu(QPoint(c.left + 5, c.top - view.scrollPosition() + 5), &id);
    ASSERT_EQ(id, last->id);

    // An older item arrives (its time sorts it first): every table position moves by one.
    MessageRecord* older = add_message(kPeer, "text", "older words", true);
    older->created = 1;
    {
        AppLock lock(g_app.lock);
        std::rotate(g_app.messages, g_app.messages + g_app.message_count - 1,
                    g_app.messages + g_app.message_count);
    }
    view.messagesChanged({{kPeer, older->id}});
    ASSERT_EQ(view.messageCount(), 4);
    EXPECT_EQ(view.selectionText(), QStringLiteral("gamma"));
    view.runCommand(ChatView::kCopyWhole, id);
    EXPECT_EQ(clipboard(), QStringLiteral("epsilon zeta"));
    view.selectAll();
    EXPECT_EQ(view.selectionText(),
              QStringLiteral("older words\nalpha beta\ngamma delta\nepsilon zeta"));
}

// A changed item is read again and only its bubble repainted; a new one joins a view at the
// bottom; another peer's changes leave the view alone.
TEST_F(ChatViewTest, MessagesChangedUpdatesOneBubbleOrAddsOne) {
    for (int i = 0; i < 30; ++i) add_message(kPeer, "text", "message", false);
    MessageRecord* file = add_message(kPeer, "file", "a.bin", false, "offered");
    file->size = 2048;
    view.refreshView();
    const int index = bubbleOf(file->id);
    ASSERT_GE(index, 0);
    ASSERT_FALSE(view.fileButtonRect(index, 0).isEmpty());
    {
        AppLock lock(g_app.lock);
        file->busy = 1;
        copy_text(file->state, sizeof file->state, "receiving 50%");
    }
    const int count = view.bubbleCount();
    const int scroll = view.scrollPosition();
    view.messagesChanged({{kOtherPeer, ""}, {kPeer, file->id}});
    EXPECT_TRUE(view.fileButtonRect(index, 0).isEmpty());  // the progress bar instead
    EXPECT_EQ(view.bubbleCount(), count);
    EXPECT_EQ(view.scrollPosition(), scroll);

    const MessageRecord* added = add_message(kPeer, "text", "new one", true);
    view.messagesChanged({{kPeer, added->id}});
    EXPECT_EQ(view.bubbleId(view.bubbleCount() - 1), added->id);
    EXPECT_EQ(view.scrollPosition(), view.contentHeight() - view.clientHeight());
    add_message(kPeer, "text", "unannounced", false);
    view.messagesChanged({{kOtherPeer, ""}});
    EXPECT_EQ(view.messageCount(), 32);
    view.messagesChanged({{"", ""}});
    EXPECT_EQ(view.messageCount(), 33);
}

// Select all and copy over a full conversation reads the texts it has not laid out; a word
// selected at the top stays selected when its bubble is no longer laid out; links and whole
// messages are found by id anywhere.
TEST_F(ChatViewTest, SelectsAndCopiesAcrossALargeConversation) {
    QString expected;
    std::string linkId, firstId;
    for (int i = 0; i < kMaxMessages; ++i) {
        const std::string text = i == 3 ? "see https://x.example/" + std::to_string(i)
                                        : "message " + std::to_string(i) + "\r\nline two";
        const MessageRecord* r = add_message(kPeer, "text", text.c_str(), i % 2 == 0);
        if (i == 3) linkId = r->id;
        if (i == 0) firstId = r->id;
        if (i) expected += QChar(u'\n');
        expected += QString::fromStdString(text).replace(QStringLiteral("\r\n"), "\n");
    }
    view.refreshView();
    ASSERT_LE(view.bubbleCount(), 40);
    key(Qt::Key_A);
    key(Qt::Key_C);
    EXPECT_EQ(clipboard(), expected);
    EXPECT_LE(view.bubbleCount(), 40);

    wheel(120 * 100000);
    ASSERT_EQ(view.scrollPosition(), 0);
    QTest::mouseDClick(&view, Qt::LeftButton, {}, pointAt(0, QStringLiteral("mess")));
    ASSERT_EQ(view.selectionText(), QStringLiteral("message"));
    std::string id;
    std::vector<int> commands;
    const BubbleBox link = view.bubble(3);
    for (const ChatView::MenuItem& item :
         view.contextMenu(QPoint(link.left + 5, link.top - view.scrollPosition() + 5), &id))
        commands.push_back(item.command);
    EXPECT_EQ(id, linkId);
    EXPECT_EQ(commands, (std::vector<int>{1, 2, 3, 0, 4}));
    wheel(-120 * 100000);
    EXPECT_EQ(bubbleOf(firstId), -1);  // no longer laid out
    EXPECT_EQ(view.selectionText(), QStringLiteral("message"));
    view.runCommand(ChatView::kOpenLink, linkId);
    EXPECT_EQ(calls, std::vector<std::string>{"open https://x.example/3"});
    view.runCommand(ChatView::kCopyWhole, linkId);
    EXPECT_EQ(clipboard(), QStringLiteral("see https://x.example/3"));
}

}  // namespace
