/*
 * Turns a message's stored UTF-8 text into what the view draws, and holds the view's pixel-free
 * rules. message_source_text validates and converts to UTF-16. make_display_text builds a display
 * string plus two parallel arrays: a picture index per unit and the source offset of each unit.
 * break_lines, selection and copy work in display units. display_ranges and copy_text_append use
 * the source array to map between display units and the message text. The rest covers bubble and
 * scroll arithmetic, file-row texts and buttons, and a check of whether opening a file could run a
 * program.
 */
#include "ui/message_text.h"

#include <sys/stat.h>

#include <strings.h>
#include <QMimeDatabase>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/util.h"
#include "ui/icons.h"
#include "ui/theme.h"

// ---- Display text ---------------------------------------------------------------------------

QString message_source_text(const char* utf8) {
    // Any invalid byte empties the whole message, rather than showing a partial decode.
    if (!utf8 || !is_valid_utf8(utf8)) return QString();
    return QString::fromUtf8(utf8);
}

namespace {

bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The line breaks other than CR and LF: next line, line separator, paragraph separator.
bool is_line_separator(char32_t cp) {
    return cp == 0x0085 || cp == 0x2028 || cp == 0x2029;
}

int emoji_index(char32_t cp) {
    for (int i = 0; i < kEmojiCount; ++i)
        if (kEmojiTable[i].code_point == cp) return i;
    return -1;
}

}  // namespace

DisplayText make_display_text(const QString& source) {
    DisplayText d;
    // A high surrogate in the last capped unit is copied alone, because the pair test below needs
    // i + 1 < n.
    const int n = std::min<int>(static_cast<int>(source.size()), kSourceUnitCap);
    const char16_t* s = reinterpret_cast<const char16_t*>(source.utf16());
    d.text.reserve(n);
    d.emoji.reserve(static_cast<size_t>(n) + 1);
    // One entry more than the units, for the final end offset pushed after the loop.
    d.source.reserve(static_cast<size_t>(n) + 1);
    // Appends to all three outputs together, so text, emoji and source stay index-aligned. The
    // final end entry is the only exception.
    auto push = [&](char16_t unit, int emoji, int offset) {
        d.text.append(QChar(unit));
        d.emoji.push_back(static_cast<int8_t>(emoji));
        d.source.push_back(offset);
    };
    int i = 0;
    // Stops at whichever cap comes first. For 20000 'a' the display cap wins: 16001 units, and
    // source.back() is 16001.
    while (i < n && d.text.size() < kDisplayCap) {
        const char16_t u = s[i];
        if (u == u'\r') {
            push(u'\n', -1, i);
            // A CRLF becomes one "\n" whose source is the CR. For "a\r\nb" the source is {0, 1, 3,
            // 4}.
            i += (i + 1 < n && s[i + 1] == u'\n') ? 2 : 1;
            continue;
        }
        if (is_line_separator(u)) {
            // Shaped as one line, text after a separator would never be drawn.
            push(u'\n', -1, i);
            ++i;
            continue;
        }
        const bool pair = is_high(u) && i + 1 < n && is_low(s[i + 1]);
        const char32_t cp =
            pair ? 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00) : u;
        const int len = pair ? 2 : 1;
        const int index = emoji_index(cp);
        if (index >= 0) {
            const int next = i + len;
            // A neighbouring U+200D or a following skin tone keeps the emoji as text, so one
            // picture never replaces part of a combined sequence.
            const bool joined_before = i > 0 && s[i - 1] == 0x200D;
            const bool joined_after = next < n && s[next] == 0x200D;
            // Skin tones U+1F3FB..U+1F3FF are D83C DFFB..DFFF.
            const bool toned =
                next + 1 < n && s[next] == 0xD83C && s[next + 1] >= 0xDFFB && s[next + 1] <= 0xDFFF;
            if (!joined_before && !joined_after && !toned) {
                push(kEmojiPlaceholder, index, i);
                i = next;
                if (i < n && s[i] == 0xFE0F) ++i;
                continue;
            }
        }
        // Each unit that is not a picture keeps its own source offset, so a surrogate pair takes
        // two display entries.
        for (int k = 0; k < len && d.text.size() < kDisplayCap; ++k) push(s[i + k], -1, i + k);
        i += len;
    }
    // How far the source was consumed, which marks the end of the last display unit.
    d.source.push_back(i);
    return d;
}

DisplayText make_display_text(const char* utf8) {
    return make_display_text(message_source_text(utf8));
}

// ---- Lines ----------------------------------------------------------------------------------

bool line_is_rtl(const QChar* units, int count) {
    // Digits, punctuation and CJK decide nothing. A line with no deciding letter is left to right.
    for (int i = 0; i < count; ++i) {
        const char16_t u = units[i].unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z')) return false;
        if (u >= 0x0590 && u <= 0x08FF) return true;
    }
    return false;
}

std::vector<TextLine> break_lines(const QString& display, int max_width, TextMeasure& measure) {
    std::vector<TextLine> lines;
    const int n = static_cast<int>(display.size());
    const QChar* s = display.constData();
    auto add = [&](int start, int end) {
        lines.push_back({start, end, line_is_rtl(s + start, end - start)});
    };
    int pos = 0;
    while (pos < n) {
        int para_end = pos;
        while (para_end < n && s[para_end] != u'\n') ++para_end;
        const int para = para_end - pos;
        // An empty paragraph becomes an empty line, and its "\n" is consumed.
        if (para == 0) {
            add(pos, pos);
            pos = para_end + 1;
            continue;
        }
        int fit = std::clamp(measure.fit(s + pos, para, max_width), 0, para);
        // Forcing at least one unit guarantees progress even when nothing fits, so the loop always
        // ends.
        if (fit < 1) fit = 1;
        // At least one character: a lone high surrogate takes its low half along.
        if (fit == 1 && para >= 2 && is_high(s[pos].unicode()) && is_low(s[pos + 1].unicode()))
            fit = 2;
        int end = pos + fit;
        if (fit < para) {
            // Steps back so a pair moves whole. For "ab😃cd" at 25 px with 10 px units, the measure
            // fits 3, s[2] is high, so end becomes 2.
            if (fit >= 2 && is_high(s[end - 1].unicode())) --end;
            // Searches back from the cut for a space, ignoring the first character. For "aa bb cc
            // dd" at 75 px, 7 units fit and the space at 5 makes the line [0, 6).
            for (int j = end - 1; j >= pos + 1; --j) {
                if (s[j] == u' ') {
                    end = j + 1;
                    break;
                }
            }
        }
        add(pos, end);
        pos = end;
        // Only a line that ended its paragraph is followed by "\n". A mid-paragraph cut continues
        // at end.
        if (pos < n && s[pos] == u'\n') ++pos;
    }
    // Callers always get at least one line, even for an empty text.
    if (lines.empty()) lines.push_back({0, 0, false});
    return lines;
}

// ---- Bubble geometry ------------------------------------------------------------------------

int bubble_width(int client_width) {
    // For a client of 400 this gives 330. For 800 it gives 730, which is clamped to 570.
    return std::clamp(client_width - 70, 100, 570);
}

BubbleBox bubble_box(int client_width, bool mine, bool has_buttons, int text_height, int top) {
    BubbleBox b;
    b.width = bubble_width(client_width);
    // Own bubbles sit 18 px from the right edge. For 800 and 570 the left edge is 212.
    b.left = mine ? client_width - b.width - 18 : 18;
    b.top = top;
    b.text_height = text_height;
    // 43 px of padding around the text. For text 25 this gives 68, or 108 with the button row.
    b.height = text_height + 43 + (has_buttons ? kButtonRowHeight : 0);
    return b;
}

int content_height(bool any_bubble, int last_bottom) {
    // Gap plus 10 px below the last bubble. For 84 this gives 106.
    return any_bubble ? last_bottom + kBubbleGap + 10 : 26;
}

int clamp_scroll(int position, int content, int client) {
    // The max keeps the upper bound at least 0, which std::clamp requires. Content shorter than
    // the client clamps to 0.
    return std::clamp(position, 0, std::max(0, content - client));
}

int wheel_scroll(int position, int delta) {
    // Division truncates toward zero. One notch (120) moves 75 px, while a delta of 1 moves
    // nothing.
    return position - delta * 75 / 120;
}

int drag_scroll_step(int y, int client_height) {
    // Speed grows with distance, from a minimum of 6. For y = -11: -11 / 2 = -5, and -5 - 6 = -11.
    // For 311 with 300: 5 + 6 = 11.
    if (y < 0) return y / 2 - 6;
    if (y >= client_height) return (y - client_height) / 2 + 6;
    return 0;
}

// ---- File items -----------------------------------------------------------------------------

std::string size_text(uint32_t size) {
    char out[32];
    const unsigned long s = size;
    if (s >= 1048576) {
        // The 64-bit multiply keeps size * 10 from overflowing. Tenths are truncated: 1572863
        // gives 14, shown as "1.4 MB".
        const unsigned long t = static_cast<unsigned long>(uint64_t{s} * 10 / 1048576);
        std::snprintf(out, sizeof out, "%lu.%lu MB", t / 10, t % 10);
    } else if (s >= 1024) {
        std::snprintf(out, sizeof out, "%lu KB", s / 1024);
    } else {
        std::snprintf(out, sizeof out, "%lu B", s);
    }
    return out;
}

int receiving_percent(const char* state) {
    static const char kPrefix[] = "receiving ";
    // sizeof - 1 leaves the NUL out of the compared prefix.
    if (!state || std::strncmp(state, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char* p = state + sizeof kPrefix - 1;
    bool negative = false;
    // The sign is consumed here. A negative value still parses but returns 0.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    long value = 0;
    while (*p >= '0' && *p <= '9' && value <= 100) value = value * 10 + (*p++ - '0');
    if (negative) return 0;
    return static_cast<int>(std::min(value, 100L));
}

QString progress_text(int percent) {
    return percent > 0 ? QStringLiteral("Receiving %1%").arg(percent)
                       : QStringLiteral("Connecting...");
}

bool has_file_row(const char* kind, bool mine) {
    // A null kind compares as "", which is not "text", so a received item with no kind gets the
    // row.
    return !mine && std::strcmp(kind ? kind : "", "text") != 0;
}

std::vector<FileButton> file_buttons(const char* path, bool busy, const char* state,
                                     uint32_t size) {
    std::vector<FileButton> out;
    // A non-empty path means downloaded. The x ranges 14..110 and 118..258 are relative to the
    // bubble's left edge.
    if (path && path[0]) {
        out.push_back({kFileOpen, 14, 110, true, kIconNone, QStringLiteral("Open")});
        out.push_back({kFileShow, 118, 258, false, kIconNone, QStringLiteral("Show in folder")});
    } else if (!busy) {
        const QString sz = QString::fromStdString(size_text(size));
        // Only the exact state "retry download" changes the label.
        const bool retry = state && std::strcmp(state, "retry download") == 0;
        out.push_back({kFileDownload, 14, 204, true, kIconDownload,
                       retry ? QStringLiteral("Retry download (%1)").arg(sz)
                             : QStringLiteral("Download (%1)").arg(sz)});
    }
    return out;
}

namespace {

// Types the desktop's opener hands to something that runs them: programs and libraries, scripts
// (most script types derive from application/x-executable), desktop entries, installers and
// packages, and Windows programs, libraries and shortcuts, which Wine runs.
const char* const kProgramTypes[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-php",
    "text/tcl",
    "text/vbscript",
    "text/x-ms-regedit",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-source-rpm",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/x-ms-dos-executable",
    "application/x-ms-ne-executable",
    "application/x-msdownload",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-mswinurl",
    "application/x-bat",
};

// inherits also matches ancestors, so subtypes of the listed types count as programs.
bool is_program_type(const QMimeType& type) {
    if (!type.isValid()) return false;
    // JSON derives from JavaScript in the shared database, yet it is data that nothing runs.
    if (type.inherits(QStringLiteral("application/json"))) return false;
    for (const char* name : kProgramTypes)
        if (type.inherits(QLatin1String(name))) return true;
    return false;
}

}  // namespace

bool file_runs_programs(const char* path) {
    // Windows program types (a Windows peer may send them, and Wine opens them) and what runs
    // on Linux.
    static const char* const kTypes[] = {
        ".exe", ".bat", ".cmd", ".com",     ".scr", ".msi",    ".ps1", ".vbs", ".vbe",
        ".js",  ".jse", ".wsf", ".wsh",     ".hta", ".jar",    ".reg", ".lnk", ".dll",
        ".cpl", ".pif", ".msc", ".desktop", ".sh",  ".bash",   ".run", ".bin", ".AppImage",
        ".deb", ".rpm", ".py",  ".pl",      ".rb",  ".x86_64",
    };
    if (!path || !path[0]) return false;
    // The extension is searched only in the last path component, so a dot in a directory name is
    // ignored. For "setup.exe." the suffix is just ".", which matches nothing, and the file falls
    // through to the content checks.
    const char* slash = std::strrchr(path, '/');
    if (const char* dot = std::strrchr(slash ? slash + 1 : path, '.')) {
        for (const char* type : kTypes)
            if (strcasecmp(dot, type) == 0) return true;
    }
    struct stat st {};
    // Any of the owner, group or other execute bits counts.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
    // The desktop's opener decides by name and content through the same shared database, and
    // some openers by content alone: a program under a harmless name is a program.
    const QString file = QString::fromUtf8(path);
    const QMimeDatabase db;
    // The default match uses both name and content. The content-only match catches a program whose
    // name maps to a harmless type.
    return is_program_type(db.mimeTypeForFile(file)) ||
           is_program_type(db.mimeTypeForFile(file, QMimeDatabase::MatchContent));
}

// ---- Links, selection, copy -----------------------------------------------------------------

namespace {

// The link length cap, counted in UTF-8 bytes rather than UTF-16 units.
constexpr int kLinkBytes = 2000;

// Where a link ends: a line break, tab or NUL, any space or separator (Unicode Z*), or a
// bidirectional control, which would reorder what follows it (the link is drawn left to right as
// one run, so it holds none).
bool ends_link(char32_t cp) {
    if (cp == 0 || cp == u'\t' || cp == u'\n' || cp == u'\r' || is_line_separator(cp)) return true;
    if (is_bidi_control(cp)) return true;
    switch (QChar::category(cp)) {
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A match always starts with 'h', which ends no link, so each link is non-empty and from always
// advances.
std::vector<TextRange> find_link_ranges(const QString& text) {
    std::vector<TextRange> out;
    const int n = static_cast<int>(text.size());
    const char16_t* s = reinterpret_cast<const char16_t*>(text.utf16());
    int from = 0;
    while (from < n) {
        const qsizetype https = text.indexOf(QLatin1String("https://"), from);
        const qsizetype http = text.indexOf(QLatin1String("http://"), from);
        // Takes the earlier of the two matches, ignoring a -1 for whichever prefix is absent.
        const qsizetype start = https < 0 ? http : http < 0 ? https : std::min(https, http);
        if (start < 0) break;
        int end = static_cast<int>(start);
        int bytes = 0;
        while (end < n) {
            const bool pair = is_high(s[end]) && end + 1 < n && is_low(s[end + 1]);
            const char32_t cp = pair ? 0x10000 + ((char32_t(s[end]) - 0xD800) << 10) +
                                           (char32_t(s[end + 1]) - 0xDC00)
                                     : s[end];
            if (ends_link(cp)) break;
            const int size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (bytes + size > kLinkBytes) break;
            bytes += size;
            end += pair ? 2 : 1;
        }
        out.push_back({static_cast<int>(start), end});
        from = end;
    }
    return out;
}

std::vector<TextRange> display_ranges(const DisplayText& d, const std::vector<TextRange>& ranges) {
    std::vector<TextRange> out;
    const int n = static_cast<int>(d.text.size());
    for (const TextRange& r : ranges) {
        // The display characters whose source lies in the range; source offsets only grow.
        const auto first = std::lower_bound(d.source.begin(), d.source.begin() + n, r.start);
        const auto last = std::lower_bound(first, d.source.begin() + n, r.end);
        const int a = static_cast<int>(first - d.source.begin());
        const int b = static_cast<int>(last - d.source.begin());
        // A range lying only in absorbed or undisplayed units maps to nothing and is dropped.
        if (a < b) out.push_back({a, b});
    }
    return out;
}

QString find_link(const char* utf8) {
    const QString text = message_source_text(utf8);
    const std::vector<TextRange> links = find_link_ranges(text);
    if (links.empty()) return QString();
    // Only the first link is returned, from the source text rather than the display text.
    return text.mid(links.front().start, links.front().end - links.front().start);
}

bool selection_range(SelectionPoint a, SelectionPoint b, int index, int* from, int* to) {
    // Orders the endpoints by message and then character, so a drag upward gives the same range as
    // one downward.
    if (b.index < a.index || (b.index == a.index && b.ch < a.ch)) std::swap(a, b);
    if (index < a.index || index > b.index) return false;
    *from = index == a.index ? a.ch : 0;
    *to = index == b.index ? b.ch : kMessageEnd;
    return true;
}

void word_bounds(const QString& display, int at, int* from, int* to) {
    const int n = static_cast<int>(display.size());
    // Position n counts as word, because space() returns false past the end.
    at = std::clamp(at, 0, n);
    auto space = [&](int i) {
        if (i >= n) return false;
        const char16_t u = display[i].unicode();
        return u == u'\t' || u == u'\n' || u == u' ';
    };
    const bool cls = space(at);
    int a = at;
    while (a > 0 && space(a - 1) == cls) --a;
    int b = at;
    while (b < n && space(b) == cls) ++b;
    *from = a;
    *to = b;
}

void copy_text_append(QString* out, bool* first, const CopyPart& part) {
    const QString source = message_source_text(part.utf8);
    // The whole message is appended as its source. Its line breaks are normalised later, in
    // copy_text_finish.
    if (part.from <= 0 && part.to >= kMessageEnd) {
        // The whole message: its display text is empty exactly when its source is.
        if (source.isEmpty()) return;
        if (!*first) *out += QChar(u'\n');
        *first = false;
        *out += source;
        return;
    }
    const DisplayText d = make_display_text(source);
    const int n = static_cast<int>(d.text.size());
    const int from = std::clamp(part.from, 0, n);
    const int to = std::clamp(part.to, 0, n);
    if (from >= to) return;
    const int s0 = d.source[static_cast<size_t>(from)];
    const int s1 = to == n ? static_cast<int>(source.size()) : d.source[static_cast<size_t>(to)];
    if (!*first) *out += QChar(u'\n');
    *first = false;
    *out += QStringView(source).mid(s0, s1 - s0);
}

void copy_text_finish(QString* out) {
    // Clipboard text on Linux breaks lines with "\n" alone: a carriage return would paste into
    // terminals and editors as a stray character.
    out->replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (char16_t u : {u'\r', u'\u0085', u'\u2028', u'\u2029'})
        out->replace(QChar(u), QChar(u'\n'));
}

QString copy_text(const std::vector<CopyPart>& parts) {
    QString out;
    bool first = true;
    // Parts that add nothing leave first untouched, so no empty line appears between the parts.
    for (const CopyPart& part : parts) copy_text_append(&out, &first, part);
    copy_text_finish(&out);
    return out;
}
