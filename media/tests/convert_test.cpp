// The colour conversions against the formulas written out plainly in 32-bit arithmetic: named
// pixels, every possible input value, and pictures with odd sizes and padded strides.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "media/codec.h"

namespace {

struct Bgra {
    int b, g, r, a;
};
bool operator==(const Bgra& x, const Bgra& y) {
    return x.b == y.b && x.g == y.g && x.r == y.r && x.a == y.a;
}
// Lets gtest print both sides of a failed EXPECT_EQ as numbers rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Bgra& p) {
    return os << "{b " << p.b << ", g " << p.g << ", r " << p.r << ", a " << p.a << "}";
}

// Pins a formula result to 0..255, the range a byte channel can hold.
int clamp(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Example: Y 235 with U and V 128 gives c 219, and 298 * 219 + 128 = 65390, which >> 8 is 255 in
// every channel. Y 255 gives 278, which clamps to 255. Y 0 gives a negative sum, which clamps to
// 0. Alpha is always 255.
Bgra formula_bgra(int y, int u, int v) {
    const int c = y - 16, d = u - 128, e = v - 128;
    return {clamp((298 * c + 516 * d + 128) >> 8), clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
            clamp((298 * c + 409 * e + 128) >> 8), 255};
}
// Example for red (255, 0, 0): 66 * 255 + 128 = 16958, which >> 8 is 66, and adding 16 gives the
// 82 in the red case.
int formula_y(int r, int g, int b) {
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
int formula_u(int r, int g, int b) {
    // The shift rounds a negative sum down. For red, -38 * 255 + 128 = -9562, which >> 8 is -38,
    // so U is 90, as the red case expects.
    return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
}
int formula_v(int r, int g, int b) {
    return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

// Pixel index to its four bytes in B, G, R, A order, widened to int.
Bgra at(const std::vector<uint8_t>& bgra, size_t pixel) {
    return {bgra[4 * pixel], bgra[4 * pixel + 1], bgra[4 * pixel + 2], bgra[4 * pixel + 3]};
}

// Luma stride 2 and chroma stride 1, so the single U and V sample covers all four pixels. Pixel 3
// is the bottom-right one, so it also tests the second row's offset.
Bgra convert_one(int y, int u, int v) {
    // A 2 x 2 picture of one colour: the smallest the conversion is asked for.
    const uint8_t luma[4] = {uint8_t(y), uint8_t(y), uint8_t(y), uint8_t(y)};
    const uint8_t cu = uint8_t(u), cv = uint8_t(v);
    std::vector<uint8_t> out(16);
    i420_to_bgra(luma, &cu, &cv, 2, 1, 2, 2, out.data());
    return at(out, 3);
}

TEST(I420ToBgra, NamedPixels) {
    struct Case {
        const char* name;
        int y, u, v;
        Bgra expected;
    } cases[] = {
        {"black", 16, 128, 128, {0, 0, 0, 255}},
        {"white", 235, 128, 128, {255, 255, 255, 255}},
        {"below black clamps", 0, 128, 128, {0, 0, 0, 255}},
        {"above white clamps", 255, 128, 128, {255, 255, 255, 255}},
        {"corner 16 16 16", 16, 16, 16, formula_bgra(16, 16, 16)},
        {"corner 240 240 240", 240, 240, 240, formula_bgra(240, 240, 240)},
        {"corner 16 240 16", 16, 240, 16, formula_bgra(16, 240, 16)},
        {"corner 240 16 240", 240, 16, 240, formula_bgra(240, 16, 240)},
        {"extremes 255 0 255", 255, 0, 255, formula_bgra(255, 0, 255)},
        {"extremes 0 255 0", 0, 255, 0, formula_bgra(0, 255, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_one(c.y, c.u, c.v), c.expected) << c.name;
    }
}

// The conversion works in 16-bit lanes; this checks it against the formula for every Y, U and V.
TEST(I420ToBgra, EveryInputMatchesTheFormula) {
    // Per V: 256 columns of Y 0..255, and one chroma row per U value.
    const int width = 256, height = 512;
    // The chroma planes are 128 x 256. The luma plane gets one Y per column, and chroma row crow
    // holds U = crow, so the 256 chroma rows give each U value exactly once.
    std::vector<uint8_t> y(width * height), u(width / 2 * height / 2), v(u.size());
    std::vector<uint8_t> out(width * height * 4);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) y[row * width + x] = uint8_t(x);
    }
    for (int crow = 0; crow < height / 2; ++crow) {
        for (int cx = 0; cx < width / 2; ++cx) u[crow * width / 2 + cx] = uint8_t(crow);
    }
    int mismatches = 0;
    // One pass per V value, 256 passes in all. The loop stops after a pass that reaches 5
    // mismatches, and only the first 5 are reported.
    for (int vv = 0; vv < 256 && mismatches < 5; ++vv) {
        std::fill(v.begin(), v.end(), uint8_t(vv));
        i420_to_bgra(y.data(), u.data(), v.data(), width, width / 2, width, height, out.data());
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                // Luma row row reads chroma row row / 2, so its U is row / 2. For example, row 301
                // has U 150.
                const Bgra want = formula_bgra(x, row / 2, vv);
                const Bgra got = at(out, size_t(row) * width + x);
                if (!(got == want) && ++mismatches <= 5) {
                    ADD_FAILURE() << "Y " << x << " U " << row / 2 << " V " << vv << ": " << got
                                  << " != " << want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(I420ToBgra, OddSizesAndPaddedStrides) {
    struct Case {
        int width, height, y_stride, uv_stride;
    } cases[] = {{1, 1, 1, 1}, {2, 2, 2, 1}, {5, 3, 8, 4}, {6, 4, 7, 5}, {34, 6, 40, 24}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        // Chroma rounds up. Height 3 needs 2 chroma rows, the last of them serving one luma row.
        // Width 5 likewise needs chroma columns 0..2, which fit in uv_stride 4.
        const int chroma_rows = (c.height + 1) / 2;
        std::vector<uint8_t> y(size_t(c.y_stride) * c.height), u(size_t(c.uv_stride) * chroma_rows),
            v(u.size());
        for (auto* plane : {&y, &u, &v}) {
            // A fixed seed gives every run the same samples. Padding is filled too, so a read from
            // it gives a pixel unlikely to match the formula.
            for (uint8_t& s : *plane) s = uint8_t(random());
        }
        // One byte past the picture, to see that nothing is written beyond it.
        std::vector<uint8_t> out(size_t(c.width) * c.height * 4 + 1, 0xee);
        i420_to_bgra(y.data(), u.data(), v.data(), c.y_stride, c.uv_stride, c.width, c.height,
                     out.data());
        for (int row = 0; row < c.height; ++row) {
            for (int x = 0; x < c.width; ++x) {
                // Both chroma planes share uv_stride, so one index serves U and V.
                const size_t ci = size_t(row / 2) * c.uv_stride + x / 2;
                EXPECT_EQ(at(out, size_t(row) * c.width + x),
                          formula_bgra(y[size_t(row) * c.y_stride + x], u[ci], v[ci]))
                    << c.width << "x" << c.height << " at " << row << "," << x;
            }
        }
        // The sentinel byte just past width * height * 4 must keep its 0xee.
        EXPECT_EQ(out.back(), 0xee) << c.width << "x" << c.height;
    }
}

TEST(BgraToI420, NamedPixels) {
    struct Case {
        const char* name;
        int r, g, b;
        int y, u, v;
    } cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 82, 90, 240},   {"green", 0, 255, 0, 144, 54, 34},
        {"blue", 0, 0, 255, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
    };
    for (const Case& c : cases) {
        // Alpha is 0 here, and the expected values do not depend on it.
        const uint8_t pixel[4] = {uint8_t(c.b), uint8_t(c.g), uint8_t(c.r), 0};
        // In a 2 x 2 picture, the packed I420 is 4 luma bytes, then one U byte at 4 and one V byte
        // at 5.
        std::vector<uint8_t> bgra(16), i420(6);
        for (int i = 0; i < 4; ++i) memcpy(&bgra[4 * i], pixel, 4);
        bgra_to_i420(bgra.data(), 2, 2, i420.data());
        // The first and last luma bytes, so both rows are checked.
        EXPECT_EQ(i420[0], c.y) << c.name;
        EXPECT_EQ(i420[3], c.y) << c.name;
        EXPECT_EQ(i420[4], c.u) << c.name;
        EXPECT_EQ(i420[5], c.v) << c.name;
        // The table's literals are the formula's results.
        EXPECT_EQ(formula_y(c.r, c.g, c.b), c.y) << c.name;
        EXPECT_EQ(formula_u(c.r, c.g, c.b), c.u) << c.name;
        EXPECT_EQ(formula_v(c.r, c.g, c.b), c.v) << c.name;
    }
}

// Luma for every colour, and chroma for every colour placed at the top-left of a 2 x 2 block.
TEST(BgraToI420, EveryColourMatchesTheFormula) {
    const int width = 512, height = 512;
    // The I420 output is packed: 512 * 512 luma bytes, then U and V planes of a quarter of that
    // each.
    std::vector<uint8_t> bgra(width * height * 4), i420(width * height * 3 / 2);
    int mismatches = 0;
    for (int r = 0; r < 256 && mismatches < 5; ++r) {
        // Pixel (row, x) is (r, row / 2, x / 2), alpha 0x5a, which must be ignored.
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &bgra[(size_t(row) * width + x) * 4];
                p[0] = uint8_t(x / 2);
                p[1] = uint8_t(row / 2);
                p[2] = uint8_t(r);
                p[3] = 0x5a;
            }
        }
        bgra_to_i420(bgra.data(), width, height, i420.data());
        // U starts right after the luma, and V right after the quarter-size U.
        const uint8_t* u = i420.data() + width * height;
        const uint8_t* v = u + width * height / 4;
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                const int g = row / 2, b = x / 2;
                bool ok = i420[size_t(row) * width + x] == formula_y(r, g, b);
                // G = row / 2 and B = x / 2 are the same across each 2 x 2 block, so chroma is
                // checked once per block at its top-left. The 256 x 256 blocks cover every G and B
                // for this R.
                if (row % 2 == 0 && x % 2 == 0) {
                    const size_t ci = size_t(row / 2) * (width / 2) + x / 2;
                    ok = ok && u[ci] == formula_u(r, g, b) && v[ci] == formula_v(r, g, b);
                }
                if (!ok && ++mismatches <= 5) {
                    ADD_FAILURE() << "R " << r << " G " << g << " B " << b;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(BgraToI420, ChromaComesFromTheTopLeftPixelOnly) {
    // A 4 x 4 picture whose 2 x 2 blocks each have one colour at the top-left and others elsewhere.
    const int width = 4, height = 4;
    std::mt19937 random(11);
    std::vector<uint8_t> bgra(width * height * 4);
    // Random bytes make the four pixels of a block differ, alpha included, so chroma drawn from
    // any other pixel would not match.
    for (uint8_t& byte : bgra) byte = uint8_t(random());
    std::vector<uint8_t> i420(width * height * 3 / 2, 0xee);
    bgra_to_i420(bgra.data(), width, height, i420.data());
    // U sits after the 16 luma bytes, and each chroma plane is 2 x 2.
    const uint8_t* u = i420.data() + 16;
    const uint8_t* v = u + 4;
    for (int block = 0; block < 4; ++block) {
        // For example, block 3 has its top-left at row 2, x 2, which is chroma index (2 / 2) * 2 +
        // 2 / 2 = 3.
        const int row = block / 2 * 2, x = block % 2 * 2;
        const uint8_t* p = &bgra[(row * width + x) * 4];
        // The formula takes R, G, B, which are p[2], p[1] and p[0] in BGRA memory.
        EXPECT_EQ(u[(row / 2) * 2 + x / 2], formula_u(p[2], p[1], p[0])) << "block " << block;
        EXPECT_EQ(v[(row / 2) * 2 + x / 2], formula_v(p[2], p[1], p[0])) << "block " << block;
    }
}

}  // namespace
