#pragma once
// The plain rules of the message view, without pixels: the display text of a message, line
// breaking over a measuring callback, the direction of a line, bubble geometry, size and progress
// texts, file buttons, link detection, selection ranges, word selection, copy text and the file
// types that can run programs. The widget (ui/chat_view.h) paints and hit-tests with these.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

// ---- Display text ---------------------------------------------------------------------------

constexpr int kSourceUnitCap = 16002;  // UTF-16 units of the message text that are displayed
constexpr int kDisplayCap = 16001;     // display characters at most
constexpr char16_t kEmojiPlaceholder = 0x3000;  // ideographic space under an emoji picture
constexpr int kLineHeight = 25;
constexpr int kMessageEnd = 1000000;  // selection character: the end of the message

// The text of a message as drawn. One entry per UTF-16 unit of text:
// - emoji: the emoji table index (0..9) of a placeholder, else -1;
// - source: the offset of its first unit in the UTF-16 message text, plus one final entry for
//   the end of what was displayed.
struct DisplayText {
    QString text;
    std::vector<int8_t> emoji;
    std::vector<int> source;
};

// The message text (UTF-8, strict: invalid text displays empty) as UTF-16.
QString message_source_text(const char* utf8);

// Builds the display text from the first kSourceUnitCap units of the message text:
// "\r\n", a lone "\r", U+0085, U+2028 and U+2029 become "\n"; a table emoji (a surrogate pair
// counts as one character) becomes one placeholder with its index, unless U+200D precedes or
// follows it or a skin-tone modifier U+1F3FB..U+1F3FF follows it, and a U+FE0F right after it is
// absorbed. At most kDisplayCap characters.
DisplayText make_display_text(const QString& source);
DisplayText make_display_text(const char* utf8);

// ---- Lines ----------------------------------------------------------------------------------

// One line of a display text: units [start, end); rtl when laid out right to left.
struct TextLine {
    int start;
    int end;
    bool rtl;
    bool operator==(const TextLine& o) const {
        return start == o.start && end == o.end && rtl == o.rtl;
    }
};

// How many leading units of units[0..count) fit into max_width by measured advance.
class TextMeasure {
  public:
    virtual ~TextMeasure() = default;
    virtual int fit(const QChar* units, int count, int max_width) = 0;
};

// Breaks the display text into lines: a paragraph ends at "\n" (an empty one is an empty line);
// otherwise the fitting units are taken, at least one character (a whole surrogate pair); when
// the paragraph does not fit whole, a line never ends inside a surrogate pair and ends just after
// the last space from its second character on, if there is one. A "\n" right after a line is
// skipped. An empty text is one empty line.
std::vector<TextLine> break_lines(const QString& display, int max_width, TextMeasure& measure);

// A line is right to left when its first letter that is either Latin (A-Z, a-z) or in
// U+0590..U+08FF (Hebrew, Arabic, Syriac, Thaana, ...) is of the latter kind.
bool line_is_rtl(const QChar* units, int count);

// ---- Bubble geometry ------------------------------------------------------------------------

constexpr int kBubbleFirstTop = 16;
constexpr int kBubbleGap = 12;
constexpr int kTextInsetX = 14;
constexpr int kTextInsetY = 10;
constexpr int kButtonRowHeight = 40;

struct BubbleBox {
    int left;
    int top;
    int width;
    int height;
    int text_height;
    int bottom() const { return top + height; }
    // The text's maximum width inside the bubble.
    int text_width() const { return width - 2 * kTextInsetX; }
};

// Bubble width for a client width: client width - 70, within 100..570.
int bubble_width(int client_width);
// The bubble of a message whose text measures text_height, placed at top.
BubbleBox bubble_box(int client_width, bool mine, bool has_buttons, int text_height, int top);
// Height of the whole column given the bottom of the last bubble (none: 26).
int content_height(bool any_bubble, int last_bottom);
// The scroll position kept within 0 .. max(0, content - client).
int clamp_scroll(int position, int content, int client);
// The position after a wheel turn of delta (120 per notch): position - delta * 75 / 120.
int wheel_scroll(int position, int delta);
// Auto-scroll step while dragging with the pointer at y outside 0 .. client_height - 1; 0 inside.
int drag_scroll_step(int y, int client_height);

// ---- File items -----------------------------------------------------------------------------

// "1.0 MB" (tenths truncated) from 1048576 bytes on, "1023 KB" from 1024 on, else "1023 B".
std::string size_text(uint32_t size);

// The percentage in a "receiving N%" state: within 0..100, 0 when absent or unparsable.
int receiving_percent(const char* state);
// "Receiving N%" for a percentage above 0, else "Connecting...".
QString progress_text(int percent);

enum FileAction : int { kFileDownload = 1, kFileOpen = 2, kFileShow = 3 };

// A pill button of a received file's row: x from x0 to x1 relative to the bubble's left, y 6..34
// relative to the row.
struct FileButton {
    FileAction action;
    int x0;
    int x1;
    bool primary;
    int icon;  // IconId, 0 for none
    QString label;
};
constexpr int kButtonTop = 6;
constexpr int kButtonBottom = 34;
constexpr int kProgressX0 = 14;
constexpr int kProgressX1 = 204;

// Whether a message has the row of file buttons: a received item that is not a text.
bool has_file_row(const char* kind, bool mine);
// The buttons of a received file: "Open" and "Show in folder" once downloaded (path not empty),
// "Download (size)" / "Retry download (size)" while no download runs, none while one runs (the
// progress bar takes the place).
std::vector<FileButton> file_buttons(const char* path, bool busy, const char* state, uint32_t size);

// True when opening the file may run a program: its extension (from the last "." of its name, any
// case) is one of the Windows and Linux program types, it is a regular file with an execute bit
// set, or its type in the shared MIME database, by name and content or by content alone, is a
// program, library, script, desktop entry, installer or Windows program (or derives from one).
bool file_runs_programs(const char* path);

// ---- Links, selection, copy -----------------------------------------------------------------

// Units [start, end) of a text.
struct TextRange {
    int start;
    int end;
    bool operator==(const TextRange& o) const { return start == o.start && end == o.end; }
};

// Every link of a text, in order: from each "http://" or "https://" up to a line break (line feed,
// carriage return, U+0085, U+2028, U+2029), tab or NUL, any space or separator (Unicode
// categories Zs, Zl, Zp), a bidirectional control, or 2000 bytes in UTF-8 (ending between
// characters). A link starts again after the end of the one before.
std::vector<TextRange> find_link_ranges(const QString& text);
// Ranges of the text d was made from, as display characters of d (empty ones left out).
std::vector<TextRange> display_ranges(const DisplayText& d, const std::vector<TextRange>& ranges);
// The first link of a UTF-8 text (find_link_ranges); empty when there is none or the text is not
// valid UTF-8.
QString find_link(const char* utf8);

// A selection end: (the message's place in its conversation, display character; kMessageEnd is
// the end of the message).
struct SelectionPoint {
    int index = -1;
    int ch = 0;
    bool operator==(const SelectionPoint& o) const { return index == o.index && ch == o.ch; }
};

// The part of the message at index that the selection between a and b covers:
// [*from, *to) in display characters (not yet clamped to the text); false when it covers none.
bool selection_range(SelectionPoint a, SelectionPoint b, int index, int* from, int* to);

// The run of the same class around position at (whitespace = tab, line feed, space; everything
// else, also the end of the text, is word): [*from, *to).
void word_bounds(const QString& display, int at, int* from, int* to);

// One message's part of a copy: its UTF-8 text and a display range (clamped here).
struct CopyPart {
    const char* utf8;
    int from;
    int to;
};
// The copied text: each part with a non-empty range mapped back to the message text (to its end
// when the range reaches the display end), parts separated by a line break; line breaks are
// "\n" (a "\r\n", lone "\r", U+0085, U+2028 or U+2029 of a message becomes "\n").
QString copy_text(const std::vector<CopyPart>& parts);
// The same one part at a time, for a copy of more messages than are worth holding at once: each
// part is appended to *out (after a line break unless *first; *first is cleared once a part was
// added), and copy_text_finish turns the result's line breaks into "\n". A part that covers its
// whole message is appended without building its display text.
void copy_text_append(QString* out, bool* first, const CopyPart& part);
void copy_text_finish(QString* out);
