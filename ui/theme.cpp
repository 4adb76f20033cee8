/*
 * Theme selection, fonts, button drawing, image drawing, contact photo tiles and emoji pictures
 * for every window, built on the declarations of ui/theme.h. Each palette lookup reads the theme
 * setting afresh, while the fonts and emoji pictures are function-local statics built on first
 * use, which theme_init only brings forward. Buttons map an id to a tooltip and icon through one
 * table; draw_button then picks the light or dark style from the id and the current call. Photo
 * tiles go through a 24-slot cache of decoded files and fall back to a supersampled silhouette,
 * kept per thread for up to eight size and colour combinations.
 */
#include "ui/theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "calls/calls.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "ui/icons.h"

// ---- Palette -------------------------------------------------------------------------------

namespace {

// Eighteen colours in PaletteColour order, one per entry of kPaletteSize, so kColourAccent is the
// seventh.
constexpr ThemePalette kGreen = {{
    qRgb(246, 250, 248),
    qRgb(216, 227, 223),
    qRgb(150, 184, 176),
    qRgb(240, 245, 244),
    qRgb(212, 241, 226),
    qRgb(215, 237, 229),
    qRgb(26, 108, 98),
    qRgb(16, 82, 74),
    qRgb(34, 126, 114),
    qRgb(212, 230, 224),
    qRgb(232, 242, 239),
    qRgb(216, 234, 228),
    qRgb(190, 218, 209),
    qRgb(20, 90, 82),
    qRgb(214, 232, 229),
    qRgb(120, 190, 176),
    qRgb(20, 70, 64),
    qRgb(15, 120, 95),
}};

constexpr ThemePalette kPetrolBlue = {{
    qRgb(244, 248, 250),
    qRgb(214, 224, 230),
    qRgb(140, 172, 190),
    qRgb(238, 243, 246),
    qRgb(205, 226, 236),
    qRgb(208, 226, 236),
    qRgb(18, 94, 122),
    qRgb(10, 66, 88),
    qRgb(30, 114, 144),
    qRgb(208, 224, 232),
    qRgb(228, 238, 243),
    qRgb(212, 228, 236),
    qRgb(186, 208, 220),
    qRgb(14, 78, 102),
    qRgb(212, 226, 234),
    qRgb(116, 168, 190),
    qRgb(12, 62, 82),
    qRgb(14, 110, 140),
}};

}  // namespace

const ThemePalette& theme_palette(int theme) {
    // Only 1 selects petrol blue; 0, negative or unknown stored values all fall back to green, so
    // no setting can index outside the two palettes.
    return theme == 1 ? kPetrolBlue : kGreen;
}

const ThemePalette& current_palette() {
    // The setting is read on every call, so a theme change shows at the next paint without any
    // cached palette to reset.
    return theme_palette(settings_theme());
}

// ---- Fonts -------------------------------------------------------------------------------

namespace {

struct Fonts {
    QFont normal, small, bold;
};

QFont make_font(int pixel_size, QFont::Weight weight) {
    // Pixel sizes rather than point sizes keep text measurements in the painter's
    // device-independent pixels, whatever the screen's DPI setting.
    QFont font(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setPixelSize(pixel_size);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

const Fonts& fonts() {
    // Function-local static, so it is built once on the first call, which must come after the
    // QApplication exists.
    static const Fonts f{make_font(17, QFont::Normal), make_font(13, QFont::Normal),
                         make_font(17, QFont::DemiBold)};
    return f;
}

}  // namespace

const QFont& normal_font() {
    return fonts().normal;
}
const QFont& small_font() {
    return fonts().small;
}
const QFont& bold_font() {
    return fonts().bold;
}

void theme_init() {
    // Both return values are ignored; the calls only force the lazy statics to be built now.
    fonts();
    emoji_image(0);
}

// ---- Buttons -------------------------------------------------------------------------------

namespace {

struct ButtonEntry {
    int id;
    const char* tooltip;  // null: none
    int icon;
};

constexpr ButtonEntry kButtons[] = {
    {kButtonSend, "Send (Enter)", kIconSend},
    {kButtonAttach, "Attach file", kIconAttach},
    {kButtonEmoji, "Emoji", kIconEmoji},
    {kButtonAudioCall, "Audio call", kIconCall},
    {kButtonVideoCall, "Video call", kIconVideo},
    {kButtonPhoneCamera, "View phone camera", kIconPhoneCamera},
    {kButtonSettings, "Settings", kIconSettings},
    {kButtonAnswer, "Answer call", kIconCall},
    {kButtonEndCall, "End call", kIconHangUp},
    {kButtonMuteMicrophone, "Mute microphone", kIconMicrophone},
    {kButtonMuteSpeaker, "Mute playback", kIconSpeaker},
    {kButtonRotate, "Rotate received video", kIconRotate},
    {kButtonScreenShare, "Screen share", kIconScreen},
    {kButtonRemoteBack, "Back (remote phone)", kIconBack},
    {kButtonRemoteHome, "Home (remote phone)", kIconHome},
    {kButtonRemoteRecents, "Recents (remote phone)", kIconRecents},
    {kButtonFitToggle, nullptr, kIconSquareInSquare},
    {kButtonFullScreen, nullptr, kIconCorners},
};

// Linear search over the eighteen entries; table order does not matter, and an unknown id gives
// null.
const ButtonEntry* find_button(int id) {
    for (const ButtonEntry& b : kButtons)
        if (b.id == id) return &b;
    return nullptr;
}

bool is_call_window_button(int id) {
    // Covers 110..114 and 120..124; the screen share button (119) lies in neither range and so
    // draws in the light style.
    return (id >= kButtonAnswer && id <= kButtonRotate) ||
           (id >= kButtonRemoteBack && id <= kButtonFullScreen);
}

}  // namespace

const char* button_tooltip(int id) {
    const ButtonEntry* b = find_button(id);
    return b ? b->tooltip : nullptr;
}

int button_icon(int id) {
    const ButtonEntry* b = find_button(id);
    // An id outside the table draws as a plain filled disc.
    return b ? b->icon : kIconDisc;
}

IconButton::IconButton(int id, QWidget* parent) : QAbstractButton(parent), id_(id) {
    // Ids without a tooltip (the fit and full-screen toggles) get neither a tooltip nor an
    // accessible name.
    if (const char* tip = button_tooltip(id)) {
        setToolTip(QString::fromUtf8(tip));
        setAccessibleName(QString::fromUtf8(tip));
    }
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A button that cannot act now (no contact chosen) is drawn faint, as the platform greys it.
    if (!isEnabled()) painter.setOpacity(0.4);
    draw_button(painter, id_, rect(), isDown());
    // The round buttons have no frame of their own, so a keyboard user would not see which one
    // Space or Enter acts on; a mouse click draws no ring.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(current_palette()[kColourAccentHovered], 1.5, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // Inset by 2 pixels so the 1.5-pixel pen stays inside the widget's rect instead of being
        // clipped at its edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 8, 8);
    }
}

void init_child(QWidget* child, const QRect& geometry) {
    child->setFont(normal_font());
    child->setGeometry(geometry);
    child->show();
}

void draw_button(QPainter& painter, int id, const QRect& rect, bool pressed) {
    // Halved toward zero like the rest of the pixel geometry (right and bottom exclusive).
    const int cx = (2 * rect.left() + rect.width()) / 2;
    const int cy = (2 * rect.top() + rect.height()) / 2;
    const int icon = button_icon(id);

    bool dark = is_call_window_button(id);
    bool active = false;
    // The active flag follows the call's muted state; when call_copy finds no call, active stays
    // false.
    if (id == kButtonMuteMicrophone || id == kButtonMuteSpeaker) {
        CallInfo call;
        if (call_copy(&call)) {
            dark = true;
            active = id == kButtonMuteMicrophone ? call.mic_muted : call.speaker_muted;
        }
    }

    if (!dark) {
        const ThemePalette& palette = current_palette();
        painter.fillRect(rect, palette[kColourPanel]);
        if (id == kButtonSend) {
            draw_icon(painter, kIconDisc, cx, cy, 38,
                      palette[pressed ? kColourAccentPressed : kColourAccent], false);
            draw_icon(painter, icon, cx + 1, cy, 22, Qt::white, false);
        } else {
            if (pressed)
                draw_icon(painter, kIconDisc, cx, cy, 38, palette[kColourPressedDisc], false);
            draw_icon(painter, icon, cx, cy, 26, palette[kColourAccent], false);
        }
        return;
    }

    painter.fillRect(rect, kCallGround);
    QColor glyph, disc;
    if (id == kButtonEndCall) {
        glyph = Qt::white;
        disc = pressed ? QColor(168, 40, 50) : QColor(214, 62, 72);
    } else if (id == kButtonAnswer) {
        glyph = Qt::white;
        disc = pressed ? QColor(28, 134, 76) : QColor(38, 166, 96);
    } else {
        glyph = active ? QColor(203, 57, 67) : QColor(236, 244, 241);
        // An active button inverts the usual colours, a red glyph on a light disc, and passes
        // active to draw_icon for the slashed glyph.
        disc = active ? QColor(236, 244, 241) : pressed ? QColor(78, 98, 106) : QColor(52, 68, 74);
    }
    draw_icon(painter, kIconDisc, cx, cy, 40, disc, false);
    draw_icon(painter, icon, cx, cy, 24, glyph, active);
}

// ---- Images -----------------------------------------------------------------------------

void draw_image(QPainter& painter, const uint8_t* pixels, int width, int height, const QRect& rect,
                bool alpha) {
    if (!pixels || width < 1 || height < 1 || rect.isEmpty()) return;
    // Wraps the caller's pixels without a copy; blue, green, red, alpha in memory is Qt's 32-bit
    // 0xAARRGGBB on a little-endian machine.
    const QImage image(pixels, width, height, static_cast<qsizetype>(width) * 4,
                       alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull()) return;
    // Saved and restored so the smoothing hint and composition mode do not leak into the caller's
    // later drawing.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Source mode replaces the pixels underneath instead of blending; with Format_RGB32 the alpha
    // byte is ignored, so the copy is opaque.
    if (!alpha) painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(rect, image);
    painter.restore();
}

// ---- Photo tiles ----------------------------------------------------------------------------

namespace {

constexpr int kAvatarSlots = 24;

struct AvatarSlot {
    // 64 hexadecimal characters plus the terminator; a failed or evicted slot keeps an empty hash,
    // which no valid lookup hash can match.
    char hash[65] = {};  // empty: holds nothing usable
    DecodedImage image;
};

AvatarSlot g_avatar_slots[kAvatarSlots];
int g_avatar_cursor = 0;

bool is_photo_hash(const char* hash) {
    if (!hash) return false;
    size_t n = 0;
    // The loop stops at 65 characters, so a longer string ends with n == 65 and is rejected, as
    // are upper-case digits.
    for (; n < 65 && hash[n]; ++n)
        if (!((hash[n] >= '0' && hash[n] <= '9') || (hash[n] >= 'a' && hash[n] <= 'f')))
            return false;
    return n == 64;
}

// The cached photo of hash, decoded from the data folder on a miss; null when there is none.
const DecodedImage* avatar_photo(const char* hash) {
    // Failed decodes leave the hash empty, so the same missing photo misses again on the next
    // paint and takes the next slot.
    for (const AvatarSlot& slot : g_avatar_slots)
        if (std::strcmp(slot.hash, hash) == 0) return &slot.image;
    AvatarSlot& slot = g_avatar_slots[g_avatar_cursor];
    g_avatar_cursor = (g_avatar_cursor + 1) % kAvatarSlots;
    // The slot is cleared before decoding, so a failed decode cannot leave an old picture under
    // the new hash.
    slot.image = DecodedImage{};
    slot.hash[0] = '\0';
    char name[80];
    std::snprintf(name, sizeof name, "avatar_%s.jpg", hash);
    char path[kPathCap];
    if (data_file_path(name, path, sizeof path) && image_decode(path, &slot.image))
        std::memcpy(slot.hash, hash, 65);
    return slot.image.pixels ? &slot.image : nullptr;
}

// The figure in its 512 x 512 design square: a head, and shoulders below a gap round it.
bool silhouette_covers(double x, double y) {
    const double hx = x - 256, hy = y - 124;
    const double head2 = hx * hx + hy * hy;
    // Inside the head disc centred at (256, 124), counted as covered before any shoulder test.
    if (head2 <= 15450.49) return true;
    // The shoulders lie inside the box x 35..477, y 255..512 and outside a wider disc round the
    // head, which leaves the gap.
    if (y < 255 || y > 512 || x < 35 || x > 477 || head2 <= 28224) return false;
    // The upper outer corners of the shoulders are rounded by quarter-ellipses centred at x 165
    // and 347, y 443.5.
    if (y < 443.5 && (x < 165 || x > 347)) {
        const double ex = (x - (x < 256 ? 165 : 347)) / 130, ey = (y - 443.5) / 188.5;
        if (ex * ex + ey * ey > 1) return false;
    }
    // The lower outer corners are cut by circles centred at x 85 and 427, y 462.
    if (y > 462 && (x < 85 || x > 427)) {
        const double cx = x - (x < 256 ? 85 : 427), cy = y - 462;
        if (cx * cx + cy * cy > 2500) return false;
    }
    return true;
}

}  // namespace

void silhouette_render(int side, QRgb background, QRgb figure, uint32_t* out) {
    if (side < 1) return;
    clear_vector_upper_state();
    // The design coordinate of every sample column (and row: the same values).
    std::unique_ptr<double[]> d(new (std::nothrow) double[static_cast<size_t>(side) * 4]);
    if (!d) return;
    for (int p = 0; p < side; ++p)
        for (int i = 0; i < 4; ++i)
            d[static_cast<size_t>(p) * 4 + i] =
                ((p + (i + 0.5) / 4) * 512 / side - 256) / 0.8 + 256;
    const int br = qRed(background), bg = qGreen(background), bb = qBlue(background);
    const int fr = qRed(figure), fg = qGreen(figure), fb = qBlue(figure);
    for (int py = 0; py < side; ++py) {
        for (int px = 0; px < side; ++px) {
            int n = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    n += silhouette_covers(d[static_cast<size_t>(px) * 4 + i],
                                           d[static_cast<size_t>(py) * 4 + j]);
            // n counts the covered samples, 0..16. For a background channel of 200, a figure
            // channel of 40 and n = 4: (200 × 12 + 40 × 4) / 16 = 160.
            out[static_cast<size_t>(py) * side + px] =
                qRgb((br * (16 - n) + fr * n) / 16, (bg * (16 - n) + fg * n) / 16,
                     (bb * (16 - n) + fb * n) / 16);
        }
    }
}

constexpr size_t kDrawnSilhouettesMax = 8;

void draw_avatar(QPainter& painter, const char* hash, const QRect& rect) {
    if (is_photo_hash(hash)) {
        if (const DecodedImage* photo = avatar_photo(hash)) {
            draw_image(painter, *photo, rect, false);
            return;
        }
    }
    const ThemePalette& palette = current_palette();
    painter.fillRect(rect, palette[kColourPill]);
    const int s = std::min(rect.width(), rect.height());
    if (s < 8) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    // The image is made in device pixels: s = 40 at ratio 1.5 gives side 60.
    const int side = std::max(1, static_cast<int>(std::lround(s * ratio)));
    // The figure costs 16 coverage tests a pixel, and every row of the contact list draws one on
    // each repaint: keep the few sizes and colours in use.
    struct Drawn {
        int side, shown;
        QRgb background, figure;
        QImage image;
    };
    // Per thread, and evicted in insertion order: a hit does not move its entry, so the oldest
    // made is dropped first.
    thread_local std::vector<Drawn> drawn;
    const QRgb background = palette.rgb[kColourPill], figure = palette.rgb[kColourAccent];
    auto hit = std::find_if(drawn.begin(), drawn.end(), [&](const Drawn& d) {
        // Both sizes are compared because the device pixel ratio set below is side / s, so the
        // same side at a different s would draw at the wrong size.
        return d.side == side && d.shown == s && d.background == background && d.figure == figure;
    });
    if (hit == drawn.end()) {
        QImage made(side, side, QImage::Format_RGB32);
        if (made.isNull()) return;
        silhouette_render(side, background, figure, reinterpret_cast<uint32_t*>(made.bits()));
        // The 60-pixel image then draws as 40 logical pixels, sharp on the high-DPI screen.
        made.setDevicePixelRatio(static_cast<double>(side) / s);
        if (drawn.size() >= kDrawnSilhouettesMax) drawn.erase(drawn.begin());
        drawn.push_back({side, s, background, figure, std::move(made)});
        // push_back may reallocate, so hit is taken again from the end rather than kept from
        // before the insertion.
        hit = drawn.end() - 1;
    }
    const QImage& image = hit->image;
    painter.drawImage(
        QPoint(rect.left() + (rect.width() - s) / 2, rect.top() + (rect.height() - s) / 2), image);
}

// ---- Emoji ------------------------------------------------------------------------------

const EmojiEntry kEmojiTable[kEmojiCount] = {
    {"Grin", 0x1F600, u"\U0001F600", "\U0001F600"},
    {"Joy", 0x1F602, u"\U0001F602", "\U0001F602"},
    {"Smile", 0x1F642, u"\U0001F642", "\U0001F642"},
    {"Love", 0x1F60D, u"\U0001F60D", "\U0001F60D"},
    {"Thumbs up", 0x1F44D, u"\U0001F44D", "\U0001F44D"},
    {"Wave", 0x1F44B, u"\U0001F44B", "\U0001F44B"},
    {"Heart", 0x2764, u"\u2764", "\u2764"},
    {"Celebrate", 0x1F389, u"\U0001F389", "\U0001F389"},
    {"Thanks", 0x1F64F, u"\U0001F64F", "\U0001F64F"},
    {"Cry", 0x1F622, u"\U0001F622", "\U0001F622"},
};

namespace {

// The pictures are compiled in as Qt resources and handed to the image decoder as embedded
// images "#101".."#110", the same road every other picture takes.
constexpr int kEmojiFirstResource = 101;

struct EmojiImages {
    DecodedImage images[kEmojiCount];
    EmojiImages() {
        for (int i = 0; i < kEmojiCount; ++i) {
            const int number = kEmojiFirstResource + i;
            // Resources ":/emoji/101.png" onward; a missing resource, failed registration or
            // failed decode leaves that image's pixels null.
            QFile file(QStringLiteral(":/emoji/%1.png").arg(number));
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray bytes = file.readAll();
            char name[16];
            std::snprintf(name, sizeof name, "#%d", number);
            // The bytes are registered under the number and then decoded by the name "#number",
            // through the same decoder as file paths.
            if (image_resource_register(number, bytes.constData(),
                                        static_cast<size_t>(bytes.size())))
                image_decode(name, &images[i]);
        }
    }
};

}  // namespace

const DecodedImage* emoji_image(int index) {
    // Function-local static: the first call decodes all ten pictures, and later calls only index
    // them.
    static const EmojiImages loaded;
    if (index < 0 || index >= kEmojiCount || !loaded.images[index].pixels) return nullptr;
    return &loaded.images[index];
}
