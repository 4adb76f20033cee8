#pragma once
// The built-in vector icons. Every glyph of the round buttons (and the download pill) is a short
// list of drawing commands in a 24 x 24 design square (x to the right, y downward), rasterised at
// four times the target size with hard-edged primitives and averaged down 4 x 4. The coverage
// bytes that rasterise() produces are exact (the golden table in the tests pins them); draw_icon
// only colours and blends them.
//
// The header needs no Qt: the rasteriser is plain C++, testable and benchmarkable on its own;
// draw_icon at the end is the Qt entry point.

#include <cstdint>
#include <memory>

class QColor;
class QPainter;

// Icon numbers; 0 and anything from 20 on draw nothing (a slash is still drawn).
enum IconId : int {
    kIconNone = 0,
    kIconAttach = 1,       // paper clip
    kIconEmoji = 2,        // smiling face
    kIconSend = 3,         // paper plane
    kIconCall = 4,         // handset with waves (audio call, answer)
    kIconHangUp = 5,       // handset with a cross
    kIconVideo = 6,        // video camera
    kIconPhoneCamera = 7,  // phone camera
    kIconMicrophone = 8,   // microphone
    kIconSpeaker = 9,      // loudspeaker
    kIconRotate = 10,      // circular arrow
    kIconSettings = 11,    // gear
    kIconDownload = 12,    // download arrow
    kIconDisc = 13,        // filled disc: the background of the round buttons
    kIconScreen = 14,      // monitor
    kIconBack = 15,        // left arrow
    kIconHome = 16,        // house
    kIconRecents = 17,     // two overlapping cards
    kIconSquareInSquare = 18,
    kIconCorners = 19,  // four corner brackets
    kIconCount = 20,    // one past the last icon
};

// Sizes (pixels) that draw_icon accepts; anything outside draws nothing.
constexpr int kIconMinSize = 1;
constexpr int kIconMaxSize = 128;
// rasterise() also serves high-DPI screens, where draw_icon asks for size x device pixel ratio.
constexpr int kIconMaxRasterSize = 512;

struct IconPoint {
    double x;
    double y;
};

// A square coverage buffer (0 = empty, 255 = covered) of side N with a scale in canvas pixels per
// design unit. Every primitive takes design units and multiplies them by the scale; pixels are
// hit by their centres, with no anti-aliasing of their own (the 4 x 4 average provides it).
class IconCanvas {
  public:
    // A zeroed side x side canvas. When memory is short the canvas is empty (ok() is false) and
    // every primitive does nothing.
    IconCanvas(int side, double scale);

    bool ok() const { return pixels_ != nullptr; }
    int side() const { return side_; }
    double scale() const { return scale_; }
    const uint8_t* pixels() const { return pixels_.get(); }
    uint8_t at(int x, int y) const { return pixels_[static_cast<size_t>(y) * side_ + x]; }

    // A capsule: every pixel whose centre lies within width / 2 of the segment is set to value
    // (255 draws, 0 erases). A zero-length segment is a disc of diameter width.
    void segment(double x1, double y1, double x2, double y2, double width, uint8_t value = 255);
    // Segments between consecutive points, plus the closing one when closed.
    void polyline(const IconPoint* points, int count, bool closed, double width);
    // Even-odd scan-line fill (at most 32 crossings per row).
    void fill_polygon(const IconPoint* points, int count);
    // Angles in degrees, 0 = +x, 90 = +y (downward): trunc(|a1 - a0| / 3) + 1 chords, so one
    // chord per at most 3 degrees.
    void arc(double cx, double cy, double r, double a0, double a1, double width);
    // Outline with pen width 1.9 and quarter arcs of radius r at the corners.
    void rounded_rect(double x0, double y0, double x1, double y1, double r);

  private:
    int side_;
    double scale_;
    std::unique_ptr<uint8_t[]> pixels_;
};

// Rasterises icon at size x size pixels into out (size * size bytes, rows top to bottom): the
// icon's commands on a 4 x size canvas, then, with slash, a diagonal stroke from top left to
// bottom right with a gap erased on both sides of it, then each 4 x 4 block summed and shifted
// right by 4. An unknown icon gives an empty picture (plus the slash). False, out untouched, for
// a size outside 1..kIconMaxRasterSize; when memory is short out is all 0 (and true).
bool rasterise(int icon, int size, bool slash, uint8_t* out);

// Qt's painting can leave the upper halves of the AVX registers dirty; the plain SSE code of the
// rasterisers that runs next then pays a false dependency on every instruction (measured: three
// times the time). Clears them where the processor has AVX, does nothing elsewhere. rasterise()
// calls it itself.
void clear_vector_upper_state();

// Draws icon in colour into the size x size square centred on (cx, cy) (left = cx - size / 2,
// top = cy - size / 2, integer division), alpha-blended over what is there. Sizes outside
// kIconMinSize..kIconMaxSize draw nothing. Coordinates are the painter's (device-independent)
// pixels; on a high-DPI device the icon is rasterised at size x device pixel ratio (at most
// kIconMaxRasterSize) so that it stays sharp instead of being scaled up.
void draw_icon(QPainter& painter, int icon, int cx, int cy, int size, const QColor& colour,
               bool slash);
