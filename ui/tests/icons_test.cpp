#include <QColor>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "ui/icons.h"

namespace {

std::vector<uint8_t> coverage(int icon, int size, bool slash) {
    std::vector<uint8_t> out(static_cast<size_t>(size) * size, 0xAB);
    EXPECT_TRUE(rasterise(icon, size, slash, out.data()));
    return out;
}

uint32_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

// A white image of w x h device-independent pixels at the given device pixel ratio.
QImage whiteImage(int w, int h, double ratio = 1) {
    QImage image(static_cast<int>(w * ratio), static_cast<int>(h * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    return image;
}

// Source-over of a premultiplied colour with coverage v onto white, per channel.
int blendOnWhite(int channel, int v) {
    return channel * v / 255 + 255 * (255 - v) / 255;
}

}  // namespace

// The coverage bytes are the contract shared with every build of the client: FNV-1a of
// rasterise() for each icon at the sizes the windows paint (buttons 26, send 22, call glyphs 24,
// discs 38 and 40, download pill 16), plus the slashed glyphs of the call window's mute buttons.
TEST(IconsTest, CoverageMatchesTheGoldenTable) {
    constexpr int kSizes[] = {26, 22, 24, 38, 40, 16};
    struct Row {
        int icon;
        bool slash;
        uint32_t fnv[6];
    };
    const Row kRows[] = {
        // clang-format off
        {1, false, {0x5e0969d1, 0x92c99762, 0x3a0727c2, 0x4c1123fb, 0x7097abf2, 0xa9a1707b}},
        {2, false, {0x0a8b6fc5, 0xd8b995f3, 0x71077cdb, 0xf15bf9f5, 0x16698759, 0x3c1be39d}},
        {3, false, {0x2559a3f5, 0x1511f519, 0x84945c29, 0xd85521ad, 0xa5e67629, 0x5d056831}},
        {4, false, {0x235f2781, 0xa23ef830, 0x1d3f00e2, 0x9f3d1e33, 0xe8d2a396, 0x9670721c}},
        {5, false, {0xea306de9, 0x25d15bb7, 0x3e3a1d7b, 0x72dcd255, 0x000c29cb, 0x73e47065}},
        {6, false, {0x32acb011, 0x348e93f9, 0x334b30c5, 0x7c3b7c61, 0xb2c1b305, 0x4873025d}},
        {7, false, {0x27ad4c4c, 0x3785536b, 0x7aaf9181, 0x6ec387d1, 0x511d7baf, 0xd7c334dd}},
        {8, false, {0x7f2e84e3, 0xf130b17f, 0xea803143, 0x68cf9795, 0x98a4008b, 0x3aa9ac25}},
        {9, false, {0xb8793bcd, 0x6bc41c65, 0xd733b019, 0xadfc98ad, 0x6e3ca061, 0xcb29176d}},
        {10, false, {0x5844832f, 0xfa4519cf, 0x40f2f829, 0x2ec405dc, 0xc8953819, 0x0778a303}},
        {11, false, {0x44052989, 0x1f1f97ad, 0x8451374d, 0x638cf57d, 0x4b22facd, 0x6266f081}},
        {12, false, {0x7f35f235, 0x26e0a9b7, 0xabdf1085, 0xcf9ddf13, 0x794066a5, 0xf5c7dd8d}},
        {13, false, {0xcb2a6e8d, 0x73178b55, 0xf91bd219, 0x76a51335, 0x89f21fd1, 0x850ecb35}},
        {14, false, {0x3587d317, 0x867682e7, 0x3244682f, 0x549c36dd, 0x7a1c0d0b, 0xd636371f}},
        {15, false, {0xfd4c373d, 0x14e66c41, 0xb4ccb2ad, 0xc564c159, 0x310c8edd, 0xcff45109}},
        {16, false, {0x64a0808d, 0x750bdeb7, 0x9b4c5749, 0x85414ad5, 0x3a97f7b3, 0xe3ce8f27}},
        {17, false, {0x07662f25, 0x46041b35, 0x7791cbad, 0xe3a99ef8, 0x9730688d, 0xcaa176f7}},
        {18, false, {0x352992c5, 0xf89922e5, 0xd8b4fb9d, 0x89d70bf5, 0x096f415d, 0xe9b9925d}},
        {19, false, {0xc8a51e09, 0x5ab643d5, 0x66ffe875, 0x9194cf69, 0x1fa70dc5, 0x1e56d1dd}},
        {0, true, {0x100839bd, 0x6e9fba37, 0xfcf785ff, 0xefd4e9b1, 0x3eead6d9, 0x0b7e3193}},
        {8, true, {0x6a8a2695, 0x55b1b103, 0xda4e8144, 0x5f0cd286, 0x73b54cc5, 0x6370ec55}},
        {9, true, {0x156db62b, 0xc6ad678b, 0xeb06c0e8, 0x948ec4fb, 0x66fe9483, 0xf3f24448}},
        // clang-format on
    };
    for (const Row& row : kRows) {
        for (int i = 0; i < 6; ++i) {
            const uint32_t got = fnv1a(coverage(row.icon, kSizes[i], row.slash));
            EXPECT_EQ(got, row.fnv[i])
                << "icon " << row.icon << " slash " << row.slash << " size " << kSizes[i];
        }
    }
}

TEST(IconsTest, RasteriseRefusesSizesOutsideItsRange) {
    uint8_t out[4] = {7, 7, 7, 7};
    for (int size : {0, -1, kIconMaxRasterSize + 1}) {
        EXPECT_FALSE(rasterise(kIconDisc, size, false, out)) << size;
        EXPECT_EQ(out[0], 7) << size;
    }
}

// draw_icon places the icon at (cx - size / 2, cy - size / 2) and blends its coverage, coloured
// and premultiplied, over what is there; at a device pixel ratio of 2 it is rasterised at twice
// the size (device pixel for device pixel), not scaled up. Sizes 0 and 129 draw nothing, size 1
// exactly one pixel.
TEST(IconsTest, DrawIconBlendsTheCoverageAtDevicePixels) {
    struct Case {
        int icon;
        int size;
        int cx, cy;
        double ratio;
        QRgb colour;
        bool slash;
    };
    const Case kCases[] = {
        {kIconSend, 26, 20, 21, 1, qRgb(0, 0, 0), false},
        {kIconMicrophone, 24, 17, 19, 1, qRgb(203, 57, 67), true},
        {kIconDisc, 1, 5, 6, 1, qRgb(26, 108, 98), false},
        {kIconDisc, 0, 20, 20, 1, qRgb(0, 0, 0), false},
        {kIconDisc, 129, 20, 20, 1, qRgb(0, 0, 0), false},
        {kIconSend, 25, 20, 21, 2, qRgb(0, 0, 0), false},
        {kIconSettings, 26, 19, 20, 2, qRgb(26, 108, 98), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << "icon " << c.icon << " size " << c.size << " ratio " << c.ratio);
        QImage image = whiteImage(48, 48, c.ratio);
        {
            QPainter painter(&image);
            draw_icon(painter, c.icon, c.cx, c.cy, c.size, QColor(c.colour), c.slash);
        }
        const bool drawn = c.size >= 1 && c.size <= 128;
        const int side = drawn ? static_cast<int>(c.size * c.ratio) : 0;
        const std::vector<uint8_t> cov =
            drawn ? coverage(c.icon, side, c.slash) : std::vector<uint8_t>();
        const int left = static_cast<int>((c.cx - c.size / 2) * c.ratio);
        const int top = static_cast<int>((c.cy - c.size / 2) * c.ratio);
        int changed = 0, wrong = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb got = image.pixel(x, y);
                int v = 0;
                if (x >= left && x < left + side && y >= top && y < top + side)
                    v = cov[static_cast<size_t>(y - top) * side + (x - left)];
                const int want[3] = {blendOnWhite(qRed(c.colour), v),
                                     blendOnWhite(qGreen(c.colour), v),
                                     blendOnWhite(qBlue(c.colour), v)};
                const int have[3] = {qRed(got), qGreen(got), qBlue(got)};
                for (int k = 0; k < 3; ++k)
                    if (std::abs(have[k] - want[k]) > 1) ++wrong;
                if (got != qRgb(255, 255, 255)) ++changed;
            }
        }
        EXPECT_EQ(wrong, 0);
        if (!drawn) {
            EXPECT_EQ(changed, 0);
        }
        if (c.size == 1) {
            EXPECT_EQ(changed, 1);
        }
    }
}

// Icon 0 (and any unknown number) with the slash flag draws the diagonal stroke and nothing else.
TEST(IconsTest, UnknownIconWithSlashIsOnlyTheSlash) {
    for (int size : {16, 24, 40}) {
        EXPECT_EQ(coverage(kIconNone, size, false), std::vector<uint8_t>(size * size, 0)) << size;
        const std::vector<uint8_t> slash = coverage(kIconNone, size, true);
        EXPECT_EQ(coverage(kIconCount, size, true), slash) << size;
        EXPECT_EQ(coverage(-3, size, true), slash) << size;
        // A pixel block touches the stroke (half width 1 design unit) only near the diagonal.
        const double reach = size / 24.0 + std::numbers::sqrt2 / 2;
        int covered = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const uint8_t v = slash[static_cast<size_t>(y) * size + x];
                if (v == 0) continue;
                ++covered;
                EXPECT_LE(std::abs(x - y) / std::numbers::sqrt2, reach)
                    << size << ": " << x << "," << y;
            }
        }
        // The stroke runs from design (4.6, 4.6) to (19.4, 19.4): its middle is solid.
        EXPECT_EQ(slash[static_cast<size_t>(size / 2) * size + size / 2], 255) << size;
        EXPECT_GT(covered, size / 2) << size;
    }
}

// The button disc at 40: full inside, empty in the corners, and a ring of partly covered pixels
// (the anti-aliased edge), symmetric under a quarter turn.
TEST(IconsTest, DiscAt40HasAPartlyTransparentEdge) {
    const int n = 40;
    const std::vector<uint8_t> disc = coverage(kIconDisc, n, false);
    auto at = [&](int x, int y) { return disc[static_cast<size_t>(y) * n + x]; };
    EXPECT_EQ(at(20, 20), 255);
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(39, 39), 0);
    int partial = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            EXPECT_EQ(at(x, y), at(n - 1 - y, x)) << x << "," << y;
            const double d = std::hypot(x + 0.5 - 20, y + 0.5 - 20);
            if (d < 19) {
                EXPECT_EQ(at(x, y), 255) << x << "," << y;
            }
            if (d > 20.8) {
                EXPECT_EQ(at(x, y), 0) << x << "," << y;
            }
            if (at(x, y) > 0 && at(x, y) < 255) ++partial;
        }
    }
    EXPECT_GT(partial, 40);
}

// An arc is a polyline with one chord per at most 3 degrees: 0..360 has 121 chords, 0..2 one.
TEST(IconsTest, ArcChordCounts) {
    const double scale = 20, cx = 12, cy = 12, r = 9.4, width = 0.3;
    auto chords = [&](double a0, double a1, int count) {
        IconCanvas canvas(480, scale);
        std::vector<IconPoint> points;
        for (int i = 0; i <= count; ++i) {
            const double a = (a0 + i * (a1 - a0) / count) * std::numbers::pi / 180;
            points.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
        canvas.polyline(points.data(), static_cast<int>(points.size()), false, width);
        return std::vector<uint8_t>(canvas.pixels(), canvas.pixels() + 480 * 480);
    };
    struct Case {
        double a0, a1;
        int chords;
    };
    for (const Case& c : {Case{0, 360, 121}, Case{0, 2, 1}, Case{45, 225, 61}, Case{-48, 48, 33}}) {
        IconCanvas canvas(480, scale);
        canvas.arc(cx, cy, r, c.a0, c.a1, width);
        const std::vector<uint8_t> arc(canvas.pixels(), canvas.pixels() + 480 * 480);
        EXPECT_EQ(arc, chords(c.a0, c.a1, c.chords)) << c.a0 << ".." << c.a1;
        if (c.chords > 1) {
            EXPECT_NE(arc, chords(c.a0, c.a1, c.chords - 1)) << c.a0 << ".." << c.a1;
        }
    }
}

// The slashed microphone keeps a gap on both sides of the stroke: pixels covered by the plain
// icon are cleared next to the stroke, above and below the diagonal, while the stroke itself is
// solid where it crosses the microphone's body.
TEST(IconsTest, SlashedMicrophoneHasAGapOnBothSides) {
    for (int size : {40, 48}) {
        const std::vector<uint8_t> plain = coverage(kIconMicrophone, size, false);
        const std::vector<uint8_t> slashed = coverage(kIconMicrophone, size, true);
        int gapAbove = 0, gapBelow = 0, strokeOnBody = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const size_t i = static_cast<size_t>(y) * size + x;
                if (plain[i] < 250) continue;
                if (slashed[i] == 0) (x > y ? gapAbove : gapBelow)++;
                if (x == y && slashed[i] == 255) ++strokeOnBody;
            }
        }
        EXPECT_GT(gapAbove, 0) << size;
        EXPECT_GT(gapBelow, 0) << size;
        EXPECT_GT(strokeOnBody, 0) << size;
    }
}
