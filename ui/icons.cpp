/*
 * Draws the built-in icons as coverage bytes. Each icon is a run of capsule strokes, arcs made of
 * short chords and even-odd polygon fills on an IconCanvas four times the target side, scaled so
 * the 24-unit design square spans the whole canvas. rasterise() then averages each 4 x 4 block
 * into one output byte. draw_icon() turns those bytes into a premultiplied image of one colour at
 * the device's pixel ratio. Strokes of value 0 erase what earlier commands set, so within an icon
 * the erasing commands must come after the ones they cut into.
 */
#include "ui/icons.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The trailing () value-initialises the array, so the canvas starts all 0. A side of 0 or less, or
// a failed nothrow allocation, leaves pixels_ null.
IconCanvas::IconCanvas(int side, double scale)
    : side_(side),
      scale_(scale),
      pixels_(side > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(side) * side]() : nullptr) {
    // Keeps side() at 0 whenever ok() is false, so loops over side_ run no rows.
    if (!pixels_) side_ = 0;
}

// Scales to canvas pixels and scans only the capsule's bounding box, widened by one pixel. For
// each pixel centre it projects onto the segment, clamps t to [0, 1] and tests the squared
// distance. Example: scale 4, width 2 gives r = 4; the centre (10.5, 20.5) against (0, 20)-(40,
// 20) gives t = 10.5 / 40, ey = 0.5, and 0.25 <= 16, so the pixel is set.
void IconCanvas::segment(double x1, double y1, double x2, double y2, double width, uint8_t value) {
    if (!ok()) return;
    x1 *= scale_;
    y1 *= scale_;
    x2 *= scale_;
    y2 *= scale_;
    const double r = width * scale_ / 2;
    const double r2 = r * r;
    const int last = side_ - 1;
    // Clamping pulls a box that lies off the canvas onto the border row or column, where the
    // distance test then sets nothing.
    const int left = std::clamp(static_cast<int>(std::floor(std::min(x1, x2) - r - 1)), 0, last);
    const int right = std::clamp(static_cast<int>(std::ceil(std::max(x1, x2) + r + 1)), 0, last);
    const int top = std::clamp(static_cast<int>(std::floor(std::min(y1, y2) - r - 1)), 0, last);
    const int bottom = std::clamp(static_cast<int>(std::ceil(std::max(y1, y2) + r + 1)), 0, last);
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    const double len2 = dx * dx + dy * dy;
    for (int row = top; row <= bottom; ++row) {
        // Pixels are sampled at their centres, so pixel 0 covers 0..1.
        const double py = row + 0.5;
        uint8_t* line = pixels_.get() + static_cast<size_t>(row) * side_;
        for (int col = left; col <= right; ++col) {
            // Strokes overlap a lot (an arc is many short chords): a pixel that already holds
            // value needs no distance.
            if (line[col] == value) continue;
            const double px = col + 0.5;
            double t = 0;
            // For a zero-length segment len2 is 0 and t stays 0, so the distance is measured to
            // (x1, y1) and the result is a disc.
            if (len2 > 0) t = std::clamp(((px - x1) * dx + (py - y1) * dy) / len2, 0.0, 1.0);
            const double ex = px - (x1 + t * dx);
            const double ey = py - (y1 + t * dy);
            if (ex * ex + ey * ey <= r2) line[col] = value;
        }
    }
}

// A count below 2 draws nothing. Each segment uses the default value 255.
void IconCanvas::polyline(const IconPoint* points, int count, bool closed, double width) {
    for (int i = 0; i + 1 < count; ++i)
        segment(points[i].x, points[i].y, points[i + 1].x, points[i + 1].y, width);
    if (closed && count > 1)
        segment(points[count - 1].x, points[count - 1].y, points[0].x, points[0].y, width);
}

// For each canvas row, collects where the edges cross the horizontal line through the pixel
// centres. The half-open test y0 <= y < y1 counts a vertex on that line once and never takes a
// horizontal edge, which would divide by zero. The crossings are sorted and filled in pairs. A
// column is filled when its centre lies in [xa, xb). Example: crossings 3.2 and 7.9 give from =
// ceil(2.7) = 3 and to = ceil(7.4) = 8, so columns 3..7 are filled. The fill is always 255.
void IconCanvas::fill_polygon(const IconPoint* points, int count) {
    if (!ok() || count < 3) return;
    constexpr int kMaxCrossings = 32;
    double crossings[kMaxCrossings];
    for (int row = 0; row < side_; ++row) {
        const double y = row + 0.5;
        int n = 0;
        for (int i = 0; i < count && n < kMaxCrossings; ++i) {
            const IconPoint& a = points[i];
            const IconPoint& b = points[(i + 1) % count];
            const double x0 = a.x * scale_, y0 = a.y * scale_;
            const double x1 = b.x * scale_, y1 = b.y * scale_;
            if ((y0 <= y && y < y1) || (y1 <= y && y < y0))
                crossings[n++] = x0 + (x1 - x0) * (y - y0) / (y1 - y0);
        }
        std::sort(crossings, crossings + n);
        uint8_t* line = pixels_.get() + static_cast<size_t>(row) * side_;
        for (int j = 0; j + 1 < n; j += 2) {
            // The bounds clamp to side_ rather than side_ - 1 because to is exclusive.
            const int from = std::clamp(static_cast<int>(std::ceil(crossings[j] - 0.5)), 0, side_);
            const int to =
                std::clamp(static_cast<int>(std::ceil(crossings[j + 1] - 0.5)), 0, side_);
            if (to > from) std::memset(line + from, 255, static_cast<size_t>(to - from));
        }
    }
}

// The chords are of equal angle. For 0..360, k = 120, giving 121 chords of about 2.98 degrees
// each. a1 below a0 walks backwards. Equal angles give k = 0 and one zero-length chord, which is a
// disc at the start point.
void IconCanvas::arc(double cx, double cy, double r, double a0, double a1, double width) {
    const int k = static_cast<int>(std::fabs(a1 - a0) / 3);
    constexpr double kRadians = std::numbers::pi / 180;
    double px = cx + r * std::cos(a0 * kRadians);
    double py = cy + r * std::sin(a0 * kRadians);
    for (int i = 1; i <= k + 1; ++i) {
        // The angle is recomputed from i each time rather than accumulated, so the last point
        // lands exactly on a1.
        const double a = (a0 + i * (a1 - a0) / (k + 1)) * kRadians;
        const double x = cx + r * std::cos(a);
        const double y = cy + r * std::sin(a);
        segment(px, py, x, y, width);
        px = x;
        py = y;
    }
}

// Straight sides run between the corner tangent points, and the corner arcs go from -90 round to
// 270 degrees, clockwise on screen since y points down. With r = 0 each corner arc shrinks to a
// disc at the corner.
void IconCanvas::rounded_rect(double x0, double y0, double x1, double y1, double r) {
    constexpr double w = 1.9;
    segment(x0 + r, y0, x1 - r, y0, w);
    arc(x1 - r, y0 + r, r, -90, 0, w);
    segment(x1, y0 + r, x1, y1 - r, w);
    arc(x1 - r, y1 - r, r, 0, 90, w);
    segment(x1 - r, y1, x0 + r, y1, w);
    arc(x0 + r, y1 - r, r, 90, 180, w);
    segment(x0, y1 - r, x0, y0 + r, w);
    arc(x0 + r, y0 + r, r, 180, 270, w);
}

namespace {

// Point tables in design units. Where one is both filled and outlined, the stroke rounds off the
// fill's hard edges.
constexpr IconPoint kSendArrow[] = {{3.2, 4.0},  {21.4, 12.0}, {3.2, 20.0},
                                    {4.6, 14.0}, {14.6, 12.0}, {4.6, 10.0}};
constexpr IconPoint kSpeakerBody[] = {{3.0, 9.2},   {7.0, 9.2},  {12.0, 4.8},
                                      {12.0, 19.2}, {7.0, 14.8}, {3.0, 14.8}};
constexpr IconPoint kCameraLens[] = {{15.5, 10.9}, {21.4, 7.4}, {21.4, 16.6}, {15.5, 13.1}};
constexpr IconPoint kPhoneCameraBump[] = {{8.0, 7.6}, {9.4, 4.6}, {14.6, 4.6}, {16.0, 7.6}};
constexpr IconPoint kDownloadHead[] = {{6.8, 10.2}, {12.0, 15.4}, {17.2, 10.2}};
constexpr IconPoint kRotateHead[] = {
    {19.829555, 10.129689}, {19.734399, 4.726825}, {14.525296, 9.097780}};
constexpr IconPoint kHandset[] = {
    {4.44, 3.55},   {3.05, 4.95},   {2.58, 5.8},    {2.19, 7.27},   {2.19, 8.82},   {2.58, 10.45},
    {3.12, 11.53},  {4.52, 13.78},  {5.76, 15.41},  {8.24, 17.97},  {9.33, 18.9},   {11.03, 20.14},
    {13.51, 21.53}, {14.91, 21.92}, {16.92, 21.92}, {18.32, 21.53}, {18.86, 21.22}, {20.57, 19.52},
    {20.64, 19.21}, {20.57, 18.67}, {20.18, 17.97}, {18.01, 15.72}, {17.31, 15.33}, {16.53, 15.33},
    {16.15, 15.49}, {14.83, 16.81}, {14.13, 17.04}, {13.74, 17.04}, {13.05, 16.81}, {11.57, 15.57},
    {8.4, 12.31},   {7.31, 10.99},  {7.16, 10.6},   {7.08, 9.83},   {7.31, 9.21},   {8.63, 7.89},
    {8.78, 7.58},   {8.86, 6.81},   {8.71, 6.34},   {5.91, 3.55},   {5.29, 3.32},   {4.91, 3.32}};

// The array length as an int for polyline and fill_polygon, so the count cannot drift from the
// table.
template <size_t N>
constexpr int count_of(const IconPoint (&)[N]) {
    return static_cast<int>(N);
}

// Unknown icon numbers hit the default case and draw nothing.
void draw_commands(IconCanvas& c, int icon) {
    switch (icon) {
        case kIconAttach:
            c.segment(21.44, 11.05, 12.25, 20.24, 2.0);
            c.arc(8.005, 15.995, 6.0, 45, 225, 2.0);
            c.segment(3.76, 11.75, 12.95, 2.56, 2.0);
            c.arc(15.78, 5.39, 4.0, 225, 405, 2.0);
            c.segment(18.61, 8.22, 9.41, 17.41, 2.0);
            c.arc(8.0, 16.0, 2.0, 45, 225, 2.0);
            c.segment(6.59, 14.59, 15.07, 6.11, 2.0);
            break;
        case kIconEmoji:
            c.arc(12, 12, 9.4, 0, 360, 1.9);
            // A zero-length segment draws a dot of diameter 2.8.
            c.segment(8.9, 9.6, 8.9, 9.6, 2.8);
            c.segment(15.1, 9.6, 15.1, 9.6, 2.8);
            c.arc(12, 12.2, 5.3, 28, 152, 1.9);
            break;
        case kIconSend:
            c.fill_polygon(kSendArrow, count_of(kSendArrow));
            c.polyline(kSendArrow, count_of(kSendArrow), true, 1.8);
            break;
        case kIconCall:
            c.fill_polygon(kHandset, count_of(kHandset));
            c.arc(8.46, 15.61, 9.09, -63, -30, 1.3);
            c.arc(8.46, 15.61, 11.63, -65, -28, 1.3);
            c.arc(8.46, 15.61, 14.15, -66.5, -26.5, 1.3);
            break;
        case kIconHangUp:
            c.fill_polygon(kHandset, count_of(kHandset));
            c.segment(13.9, 5.3, 18.5, 9.9, 1.6);
            c.segment(18.5, 5.3, 13.9, 9.9, 1.6);
            break;
        case kIconVideo:
            c.rounded_rect(2.6, 6.6, 15.5, 17.4, 2.8);
            c.polyline(kCameraLens, count_of(kCameraLens), true, 1.9);
            break;
        case kIconPhoneCamera:
            c.rounded_rect(2.6, 7.6, 21.4, 19.6, 3.0);
            c.polyline(kPhoneCameraBump, count_of(kPhoneCameraBump), false, 1.9);
            c.arc(12, 13.6, 3.8, 0, 360, 1.9);
            c.segment(18.0, 10.9, 18.0, 10.9, 1.9);
            break;
        case kIconMicrophone:
            // A fat capsule and then a thinner erased one leave an outline of (6.4 - 2.6) / 2 =
            // 1.9 units around an empty inside.
            c.segment(12, 6.4, 12, 10.4, 6.4);
            c.segment(12, 6.4, 12, 10.4, 2.6, 0);
            c.arc(12, 10.6, 6.8, 12, 168, 1.9);
            c.segment(12, 17.4, 12, 20.8, 1.9);
            c.segment(8.6, 20.8, 15.4, 20.8, 1.9);
            break;
        case kIconSpeaker:
            c.fill_polygon(kSpeakerBody, count_of(kSpeakerBody));
            c.polyline(kSpeakerBody, count_of(kSpeakerBody), true, 1.4);
            c.arc(12, 12, 5.4, -48, 48, 1.9);
            c.arc(12, 12, 8.8, -48, 48, 1.9);
            break;
        case kIconRotate:
            c.arc(12, 12, 7.2, 30, 320, 1.9);
            c.fill_polygon(kRotateHead, count_of(kRotateHead));
            c.polyline(kRotateHead, count_of(kRotateHead), true, 1.0);
            break;
        case kIconSettings:
            // A disc of diameter 14.8 plus eight teeth, one every 45 degrees, running from radius
            // 7 to 9.6. The hole is erased last so nothing refills it.
            c.segment(12, 12, 12, 12, 14.8);
            for (int k = 0; k < 8; ++k) {
                const double a = 45.0 * k * std::numbers::pi / 180;
                const double ca = std::cos(a), sa = std::sin(a);
                c.segment(12 + 7.0 * ca, 12 + 7.0 * sa, 12 + 9.6 * ca, 12 + 9.6 * sa, 3.4);
            }
            c.segment(12, 12, 12, 12, 6.6, 0);
            break;
        case kIconDownload:
            c.segment(12, 3.5, 12, 15.0, 2.2);
            c.polyline(kDownloadHead, count_of(kDownloadHead), false, 2.2);
            c.segment(4.6, 20.0, 19.4, 20.0, 2.2);
            break;
        case kIconDisc:
            // Diameter 24 about the centre reaches every edge of the design square.
            c.segment(12, 12, 12, 12, 24.0);
            break;
        case kIconScreen:
            c.rounded_rect(2.6, 4.6, 21.4, 17.4, 2.0);
            c.segment(12, 17.4, 12, 21.0, 1.9);
            c.segment(8.0, 21.0, 16.0, 21.0, 1.9);
            break;
        case kIconBack:
            c.segment(19, 12, 5, 12, 1.9);
            c.segment(5, 12, 11, 6, 1.9);
            c.segment(5, 12, 11, 18, 1.9);
            break;
        case kIconHome:
            c.segment(4, 12, 12, 4, 1.9);
            c.segment(12, 4, 20, 12, 1.9);
            c.rounded_rect(6.5, 12, 17.5, 20, 1.0);
            c.segment(12, 20, 12, 15, 1.9);
            break;
        case kIconRecents:
            c.rounded_rect(4, 7, 15, 18, 2.0);
            c.rounded_rect(9, 3, 20, 14, 2.0);
            break;
        case kIconSquareInSquare:
            c.rounded_rect(3, 3, 21, 21, 2.0);
            c.rounded_rect(8, 8, 16, 16, 1.0);
            break;
        case kIconCorners: {
            // Each row is x1, y1, x2, y2 in design units.
            static constexpr double kSegments[8][4] = {
                {4, 10, 4, 4},  {4, 4, 10, 4},   {20, 4, 14, 4},   {20, 10, 20, 4},
                {4, 14, 4, 20}, {4, 20, 10, 20}, {20, 14, 20, 20}, {20, 20, 14, 20}};
            for (const auto& s : kSegments) c.segment(s[0], s[1], s[2], s[3], 1.9);
            break;
        }
        default:
            break;
    }
}

}  // namespace

#if defined(__x86_64__)
namespace {
// The target attribute lets the AVX intrinsic compile in this one function. It is reached only
// after the runtime check below.
__attribute__((target("avx"))) void zero_upper() {
    _mm256_zeroupper();
}
// The processor is queried once, during static initialisation.
const bool g_have_avx = __builtin_cpu_supports("avx");
}  // namespace
void clear_vector_upper_state() {
    if (g_have_avx) zero_upper();
}
#else
void clear_vector_upper_state() {}
#endif

// The canvas side is n = 4 x size and the scale is n / 24; size 24 gives n = 96 and scale 4. The
// 16 bytes of a block sum to at most 4080, and >> 4 brings that to 255. Eight covered pixels out
// of 16 give 2040 >> 4 = 127.
bool rasterise(int icon, int size, bool slash, uint8_t* out) {
    if (size < 1 || size > kIconMaxRasterSize) return false;
    clear_vector_upper_state();
    const int n = 4 * size;
    IconCanvas canvas(n, n / 24.0);
    if (!canvas.ok()) {
        std::memset(out, 0, static_cast<size_t>(size) * size);
        return true;
    }
    draw_commands(canvas, icon);
    if (slash) {
        // The slash erases a 4.6-wide band, then draws a 2.0-wide stroke in its middle. That
        // leaves a clear gap of 1.3 units on each side of the slash.
        canvas.segment(4.6, 4.6, 19.4, 19.4, 4.6, 0);
        canvas.segment(4.6, 4.6, 19.4, 19.4, 2.0);
    }
    const uint8_t* src = canvas.pixels();
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            unsigned sum = 0;
            for (int dy = 0; dy < 4; ++dy) {
                const uint8_t* p = src + static_cast<size_t>(4 * y + dy) * n + 4 * x;
                sum += p[0] + p[1] + p[2] + p[3];
            }
            out[static_cast<size_t>(y) * size + x] = static_cast<uint8_t>(sum >> 4);
        }
    }
    return true;
}

// Example: size 24 at ratio 1.5 gives side 36 and an image ratio of 1.5, so it paints 24 logical
// pixels. Size 128 at ratio 5 would give 640, clamped to 512, with an image ratio of 4.
void draw_icon(QPainter& painter, int icon, int cx, int cy, int size, const QColor& colour,
               bool slash) {
    if (size < kIconMinSize || size > kIconMaxSize) return;
    // A painter with no device is treated as ratio 1.
    const double ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    const int side =
        std::clamp(static_cast<int>(std::lround(size * ratio)), kIconMinSize, kIconMaxRasterSize);
    std::unique_ptr<uint8_t[]> coverage(new (std::nothrow)
                                            uint8_t[static_cast<size_t>(side) * side]);
    if (!coverage || !rasterise(icon, side, slash, coverage.get())) return;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return;
    const uint32_t r = static_cast<uint32_t>(colour.red());
    const uint32_t g = static_cast<uint32_t>(colour.green());
    const uint32_t b = static_cast<uint32_t>(colour.blue());
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
        const uint8_t* v = coverage.get() + static_cast<size_t>(y) * side;
        for (int x = 0; x < side; ++x) {
            const uint32_t a = v[x];
            // Premultiplied format needs every channel at or below alpha, and c * a / 255 <= a
            // holds for c <= 255. The colour's own alpha is never read; opacity comes from
            // coverage alone.
            line[x] = a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
        }
    }
    // The image's own ratio makes its logical size exactly size, so on a device of the same ratio
    // it lands pixel for pixel.
    image.setDevicePixelRatio(static_cast<double>(side) / size);
    // Integer division puts an odd size one pixel left and up of true centre: size 7 at cx 10
    // gives left 7.
    painter.drawImage(QPoint(cx - size / 2, cy - size / 2), image);
}
