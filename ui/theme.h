#pragma once
// The look every window shares: the two colour themes, the three fonts, the set-up of child
// controls (font, tooltip, accessible name), the owner-drawn round icon buttons of the main and
// call windows, drawing decoded images, contact photo tiles with their cache and default
// silhouette, and the emoji table. Main thread only; the state here is process-wide.
//
// Geometry is in device-independent pixels (the painter's); icons, discs and the silhouette are
// rasterised at device pixels so that they stay sharp on high-DPI screens.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QRect>
#include <array>
#include <cstdint>

#include "files/image_codec.h"

class QPainter;

// ---- Palette -------------------------------------------------------------------------------

// Colour numbers of a ThemePalette, with the places that use them.
enum PaletteColour : int {
    kColourPanel = 0,           // header and bottom bands, button backgrounds, static labels
    kColourSeparator = 1,       // separator lines
    kColourInputFrame = 2,      // frame round the input box
    kColourViewBackground = 3,  // message view background
    kColourOwnBubble = 4,       // the user's own message bubbles
    kColourSelectedRow = 5,     // selected row of the contacts list
    kColourAccent = 6,          // icons, send disc, primary pills, silhouette figure
    kColourAccentPressed = 7,
    kColourAccentHovered = 8,
    kColourPressedDisc = 9,  // disc behind a pressed header/bottom icon button
    kColourPill = 10,        // secondary pill; background of the default silhouette
    kColourPillHovered = 11,
    kColourPillPressed = 12,
    kColourPillText = 13,       // secondary pill text and icon
    kColourProgressTrack = 14,  // download progress
    kColourProgressFill = 15,
    kColourProgressText = 16,
    kColourUnread = 17,  // unread count
    kPaletteSize = 18,
};

struct ThemePalette {
    std::array<QRgb, kPaletteSize> rgb;  // 0xffRRGGBB
    // Colour number index (PaletteColour); black for a number outside the palette.
    QColor operator[](int index) const {
        return index >= 0 && index < kPaletteSize ? QColor(rgb[static_cast<size_t>(index)])
                                                  : QColor(Qt::black);
    }
};

// The call window's dark ground and its light text, whatever the theme: its picture area, the
// buttons drawn on it, and the bar shown while the screen is shared.
inline const QColor kCallGround(20, 30, 34);
inline const QColor kCallText(235, 240, 238);

// Theme 1 is "Petrol blue"; 0 and every other value "Green".
const ThemePalette& theme_palette(int theme);
// The palette of the theme in the settings.
const ThemePalette& current_palette();

// ---- Fonts -------------------------------------------------------------------------------

// The desktop's sans-serif family, sized in pixels so that layouts match their pixel geometry:
// normal 17 px weight 400 (every child control), small 13 px weight 400, bold 17 px weight 600.
const QFont& normal_font();
const QFont& small_font();
const QFont& bold_font();

// Start-up, after the QApplication exists: creates the fonts and decodes the emoji pictures.
// Everything here also initialises itself on first use; this only moves the work to start-up.
void theme_init();

// ---- Child controls and round icon buttons -----------------------------------------------

// Ids of the owner-drawn buttons (the main window's 102..108 and 119, the call window's 110..114
// and 120..124). Other ids draw a filled disc and have no tooltip.
enum ButtonId : int {
    kButtonSend = 102,
    kButtonAttach = 103,
    kButtonEmoji = 104,
    kButtonAudioCall = 105,
    kButtonVideoCall = 106,
    kButtonPhoneCamera = 107,
    kButtonSettings = 108,
    kButtonAnswer = 110,
    kButtonEndCall = 111,
    kButtonMuteMicrophone = 112,
    kButtonMuteSpeaker = 113,
    kButtonRotate = 114,
    kButtonScreenShare = 119,
    kButtonRemoteBack = 120,
    kButtonRemoteHome = 121,
    kButtonRemoteRecents = 122,
    kButtonFitToggle = 123,   // no tooltip
    kButtonFullScreen = 124,  // no tooltip
};

// The tooltip of a button id ("Send (Enter)"), or null when it has none.
const char* button_tooltip(int id);
// The icon (IconId, ui/icons.h) of a button id; kIconDisc for ids outside the table.
int button_icon(int id);

// An owner-drawn round icon button: paints itself with draw_button (pressed while held down) and
// carries the tooltip of its id as tooltip and accessible name (screen readers read it).
class IconButton : public QAbstractButton {
    Q_OBJECT

  public:
    explicit IconButton(int id, QWidget* parent = nullptr);
    int id() const { return id_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int id_;
};

// The shared set-up of every child control: the normal font, the geometry, shown. (An
// IconButton already carries its tooltip.) Returns child:
//     auto* send = create_child(new IconButton(kButtonSend, this), QRect(x, y, 48, 42));
void init_child(QWidget* child, const QRect& geometry);
template <class Widget>
Widget* create_child(Widget* child, const QRect& geometry) {
    init_child(child, geometry);
    return child;
}

// Paints the round icon button id into rect.
// - Mute buttons (112, 113) while a call exists: dark style, active (slashed glyph on a light
//   disc) while the call's microphone (112) or speaker (113) is muted.
// - Other call-window ids (110..114, 120..124): dark style, not active.
// - Everything else: light style on colour 0; the send button (102) a disc of 38 in colour 6
//   (7 pressed) with its icon at 22 in white, one pixel right of centre; others the icon at 26
//   in colour 6 over a disc of 38 in colour 9 while pressed.
// Dark style: rect filled 20,30,34, a disc of 40 and the glyph at 24 (colours by id and state).
void draw_button(QPainter& painter, int id, const QRect& rect, bool pressed);

// ---- Images -----------------------------------------------------------------------------

// Draws a top-down 32-bit image (blue, green, red, alpha per pixel, premultiplied, rows of
// width * 4 bytes) stretched into rect: with alpha blended over what is there, without alpha as
// an opaque smooth copy. Nothing for null pixels, a width or height below 1, or an empty rect.
void draw_image(QPainter& painter, const uint8_t* pixels, int width, int height, const QRect& rect,
                bool alpha);
inline void draw_image(QPainter& painter, const DecodedImage& image, const QRect& rect,
                       bool alpha) {
    draw_image(painter, image.pixels.get(), image.width, image.height, rect, alpha);
}

// Draws a contact photo tile. A hash of exactly 64 lower-case hexadecimal characters is looked
// up in the 24-slot photo cache; on a miss the slot at the round-robin cursor is replaced by the
// decoded "avatar_<hash>.jpg" of the data folder (tried again at every paint while it fails, so a
// photo that arrives later shows at the next paint). A photo is drawn stretched into rect;
// without one (any other hash, or no file) rect is filled with colour 10 and, when its shorter
// side is at least 8, the default silhouette is drawn centred in a square of that side.
void draw_avatar(QPainter& painter, const char* hash, const QRect& rect);

// The default silhouette of side x side pixels into out (side * side values 0xffRRGGBB, rows top
// to bottom): per pixel 16 samples against a head and shoulders figure that fills the middle
// 80 %, each channel (background x (16 - n) + figure x n) / 16 for n covered samples.
void silhouette_render(int side, QRgb background, QRgb figure, uint32_t* out);

// ---- Emoji ------------------------------------------------------------------------------

constexpr int kEmojiCount = 10;

struct EmojiEntry {
    const char* name;       // menu text, "Grin"
    char32_t code_point;    // U+1F600
    const char16_t* utf16;  // the character: two units, or one for the heart (U+2764)
    const char* utf8;
};

// In menu order: Grin, Joy, Smile, Love, Thumbs up, Wave, Heart, Celebrate, Thanks, Cry.
extern const EmojiEntry kEmojiTable[kEmojiCount];

// The 72 x 72 picture of entry index (decoded once, kept for the whole run; draw it with
// draw_image and alpha), or null when it did not load or index is outside 0..9; its users then
// draw the entry's text instead.
const DecodedImage* emoji_image(int index);
