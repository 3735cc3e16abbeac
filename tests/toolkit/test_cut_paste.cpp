// Cut-out and paste between a large image and small ones, against direct
// pixel loops, with guard pixels around every large image.
#include "toolkit/cut_paste.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/spectra/spectra_test_util.h"

namespace {

// Each large image gets this many floats before and after it, so a write that strays up to 23
// floats past either end of the image lands in a guard and is caught by expect_guards_intact.
constexpr int kGuard = 23;
// Fills every guard slot; any other value found there afterwards means a write reached outside the
// image.
constexpr float kGuardValue = -777.f;

// A large image with kGuard sentinel floats before and after it.
struct Guarded {
    int NX, NY;
    std::vector<float> buf;
    // buf holds kGuard guards, then the image at offset kGuard, then kGuard more guards. With an
    // empty image only the 2 * kGuard guards remain, which the tests use as a shell whose buf they
    // then replace with a full downloaded buffer.
    Guarded(int nx, int ny, const std::vector<float>& image) : NX(nx), NY(ny), buf(image.size() + 2 * kGuard, kGuardValue)
    { std::copy(image.begin(), image.end(), buf.begin() + kGuard); }
    // Recomputed on each call, so it stays correct after buf is reassigned or reallocated, as
    // happens when a device buffer is downloaded into it.
    float* image() { return buf.data() + kGuard; }
    // The ASSERTs here leave only this helper on failure; the calling test records the failure and
    // carries on.
    void expect_guards_intact() const
    {
        for (int i = 0; i < kGuard; i++) {
            ASSERT_EQ(buf[i], kGuardValue) << "before, " << i;
            ASSERT_EQ(buf[buf.size() - 1 - i], kGuardValue) << "after, " << i;
        }
    }
};

// Pixel (x, y) of the small image at (x0, y0), or 0 outside the large one.
float large_at(const std::vector<float>& large, int NX, int NY, long long x, long long y)
{
    // Row-major lookup that stands for what a cut-out must hold: the large pixel where (x, y)
    // falls inside NX x NY, and 0 where it does not.
    return x >= 0 && x < NX && y >= 0 && y < NY ? large[(size_t)y * NX + x] : 0.f;
}

// Size nx x ny of the small image and the large-image position x0, y0 of its top-left pixel;
// offsets may be negative.
struct Place { int nx, ny, x0, y0; };

// Offsets that clip on every side, one inside, one wholly outside, and a
// small image larger than the large one.
const Place kPlaces[] = {
    {5, 4, 3, 2},  {5, 4, -2, -3}, {5, 4, 10, 7}, {6, 3, -4, 8}, {4, 7, 9, -5},
    {5, 4, 13, 0}, {5, 4, 0, -4},  {16, 12, -2, -1},
};
// The large image is 13 x 9. In kPlaces, {5, 4, 10, 7} covers x 10..14, y 7..10 and so clips right
// and bottom; {5, 4, 13, 0} starts at x = 13 = NX and misses entirely; {16, 12, -2, -1} overhangs
// all four sides.
const int NX = 13, NY = 9;

} // namespace

TEST(CutPaste, CutOutThenPasteBackRestoresTheInside)
{
    const auto L = random_floats((size_t)NX * NY, 1.f, 2.f, 1u);
    for (const Place& p : kPlaces) {
        // Prefilled with 5 so that a pixel the cut-out skips keeps 5 and fails the comparison,
        // since outside pixels must read 0.
        std::vector<float> s((size_t)p.nx * p.ny, 5.f);
        // Argument order is small image and its size first, then large image and its size, then
        // the offset.
        cpu_x2d_extract_small_from_large(s.data(), p.nx, p.ny, L.data(), NX, NY, p.x0, p.y0);
        for (int y = 0; y < p.ny; y++)
            for (int x = 0; x < p.nx; x++)
                ASSERT_EQ(s[(size_t)y * p.nx + x], large_at(L, NX, NY, x + p.x0, y + p.y0)) << x << "," << y;

        // Pasted back into a blank image: L under the piece, 0 elsewhere.
        Guarded host(NX, NY, std::vector<float>((size_t)NX * NY, 0.f));
        // The paste takes large before small, but the large size before the small size, the
        // opposite of the cut-out call above.
        cpu_x2d_cp_small_to_large(host.image(), s.data(), NX, NY, p.nx, p.ny, p.x0, p.y0);
        // The whole guarded buffer goes to the device, and the kernel gets a pointer kGuard floats
        // in, so device writes outside the image hit the guards too.
        DevBuf<float> dl(Guarded(NX, NY, std::vector<float>((size_t)NX * NY, 0.f)).buf), ds(s);
        ASSERT_EQ(hcuda_x2d_cp_small_to_large(dl.p + kGuard, ds.p, NX, NY, p.nx, p.ny, p.x0, p.y0), cudaSuccess);
        Guarded dev(NX, NY, {});
        // Download covers guards and image alike, so dev.image() lines up with the device pointer
        // passed above.
        dev.buf = dl.download();
        for (int y = 0; y < NY; y++)
            for (int x = 0; x < NX; x++) {
                // Only pixels covered by the small image change: there the piece cut from L puts L
                // back, elsewhere the blank 0 stays. For a placement wholly outside, under is
                // false everywhere and the image must stay all 0.
                const bool under = x >= p.x0 && x < p.x0 + p.nx && y >= p.y0 && y < p.y0 + p.ny;
                const float want = under ? L[(size_t)y * NX + x] : 0.f;
                ASSERT_EQ(host.image()[(size_t)y * NX + x], want) << p.x0 << "," << p.y0 << " at " << x << "," << y;
                ASSERT_EQ(dev.image()[(size_t)y * NX + x], want) << p.x0 << "," << p.y0 << " at " << x << "," << y;
            }
        host.expect_guards_intact();
        dev.expect_guards_intact();
    }
}

TEST(CutPaste, CentredDevicePaste)
{
    // Centre offsets are (NX - nx) / 2 and (NY - ny) / 2 with C++ division truncating toward zero:
    // 5 x 4 goes to (4, 2), 16 x 12 to (-1, -1) since -3 / 2 is -1, and 13 x 9 to (0, 0), an exact
    // cover.
    for (auto [nx, ny] : {std::pair{5, 4}, std::pair{16, 12}, std::pair{13, 9}}) {
        const auto s = random_floats((size_t)nx * ny, 1.f, 2.f, 2u);
        DevBuf<float> dl(Guarded(NX, NY, std::vector<float>((size_t)NX * NY, 0.f)).buf), ds(s);
        ASSERT_EQ(hcuda_x2d_cp_small_to_large_center(dl.p + kGuard, ds.p, NX, NY, nx, ny), cudaSuccess);
        Guarded got(NX, NY, {});
        got.buf = dl.download();
        Guarded want(NX, NY, std::vector<float>((size_t)NX * NY, 0.f));
        cpu_x2d_cp_small_to_large(want.image(), s.data(), NX, NY, nx, ny, (NX - nx) / 2, (NY - ny) / 2);
        // Whole buffers are compared, so the guards must match as well as the pixels.
        EXPECT_EQ(got.buf, want.buf) << nx << "x" << ny;
    }
    // Catches a launch error left pending by any of the device calls above.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CutPaste, ListsStacksAndMovies)
{
    // L stacks nz = 2 frames of NX x NY pixels, frame 0 first.
    const int nx = 4, ny = 3, n = 3, nz = 2;
    const size_t m = (size_t)nx * ny;
    const auto L = random_floats((size_t)NX * NY * nz, 1.f, 2.f, 3u);
    // Position 1 at (-2, 7) clips on the left and at the bottom (rows 7..9, with row 9 outside).
    // Positions 0 and 2 share x 2..4, y 2..3.
    const int2 pos[n] = {make_int2(1, 1), make_int2(-2, 7), make_int2(2, 2)};   // 0 and 2 overlap
    PTCL_BOX boxes[n] = {};
    for (int i = 0; i < n; i++) boxes[i].x = pos[i].x, boxes[i].y = pos[i].y, boxes[i].w = nx, boxes[i].h = ny;

    // movie holds, per particle, nz consecutive frames of m pixels: particle i frame f starts at i
    // * m * nz + f * m.
    std::vector<float> smalls(m * n), ptcls(m * n), movie(m * nz * n);
    cpu_x2d_extract_smalls_from_large(smalls.data(), nx, ny, n, L.data(), NX, NY, pos);
    cpu_x2d_extract_ptcls_from_micrograph(ptcls.data(), nx, ny, n, L.data(), NX, NY, boxes);
    cpu_x2d_extract_ptcls_from_movie(movie.data(), nx, ny, nz, n, L.data(), NX, NY, boxes);
    std::vector<float> one(m * nz);
    // Cuts both frames at position 1 only; just frame 1 is checked below.
    cpu_x2d_movie_extract_small_from_large(one.data(), nx, ny, nz, L.data(), NX, NY, pos[1].x, pos[1].y);
    // A copy of frame 1 alone, so large_at can index it as one image.
    const std::vector<float> frame1(L.begin() + (size_t)NX * NY, L.end());
    for (int i = 0; i < n; i++)
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const size_t k = i * m + (size_t)y * nx + x;
                const float f0 = large_at(L, NX, NY, x + pos[i].x, y + pos[i].y);
                const float f1 = large_at(frame1, NX, NY, x + pos[i].x, y + pos[i].y);
                ASSERT_EQ(smalls[k], f0);
                ASSERT_EQ(ptcls[k], f0);
                ASSERT_EQ(movie[i * m * nz + (size_t)y * nx + x], f0);
                ASSERT_EQ(movie[i * m * nz + m + (size_t)y * nx + x], f1);
                if (i == 1) {
                    ASSERT_EQ(one[m + (size_t)y * nx + x], f1);
                }
            }

    // Pasting a stack: later images overwrite earlier ones where they overlap.
    const auto stack = random_floats(m * n, 5.f, 6.f, 4u);
    Guarded a(NX, NY, std::vector<float>((size_t)NX * NY, 0.f)), b = a;
    // The position list and the box list give the same placement, so both pastes must produce
    // identical buffers, guards included.
    cpu_x2d_cp_smalls_to_large(a.image(), stack.data(), NX, NY, nx, ny, n, pos);
    cpu_x2d_cp_ptcls_to_micrograph(b.image(), stack.data(), NX, NY, nx, ny, n, boxes);
    std::vector<float> want((size_t)NX * NY, 0.f);
    // Writing in stack order makes the later image win on overlap, so the x 2..4, y 2..3 overlap
    // takes image 2; clipped pixels are skipped.
    for (int i = 0; i < n; i++)
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const int tx = x + pos[i].x, ty = y + pos[i].y;
                if (tx >= 0 && tx < NX && ty >= 0 && ty < NY) want[(size_t)ty * NX + tx] = stack[i * m + (size_t)y * nx + x];
            }
    EXPECT_EQ(std::vector<float>(a.image(), a.image() + NX * NY), want);
    EXPECT_EQ(a.buf, b.buf);
    a.expect_guards_intact();
}

TEST(CutPaste, NormalisedPasteMatchesTheAreaItReplaces)
{
    const int w = 6, h = 4, n = 3;
    const size_t m = (size_t)w * h;
    const auto mic0 = random_floats((size_t)NX * NY, -3.f, 7.f, 5u);
    auto stack = random_floats(m * n, 0.f, 1.f, 6u);
    const auto ref = stack;
    // w and h of each box stay 0; the paste is given the size through its w and h arguments.
    PTCL_BOX boxes[n] = {};
    // Box 0 covers x 0..5, y 0..3; box 1 x 7..12, y 0..3 (the last column is NX - 1); box 2 x
    // 3..8, y 4..7, below both.
    const int xy[n][2] = {{0, 0}, {7, 0}, {3, 4}};   // side by side, no overlap
    for (int i = 0; i < n; i++) boxes[i].x = xy[i][0], boxes[i].y = xy[i][1];

    Guarded mic(NX, NY, mic0);
    cpu_x2d_norm_cp_ptcls_to_micrograph(mic.image(), stack.data(), ref.data(), NX, NY, w, h, n, boxes);
    mic.expect_guards_intact();
    for (int i = 0; i < n; i++) {
        // Sums of values and squares for the area before and after pasting give each side's mean
        // and population spread (divided by m).
        double sa = 0, saa = 0, sp = 0, spp = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const size_t at = (size_t)(y + xy[i][1]) * NX + x + xy[i][0];
                const double before = mic0[at], after = mic.image()[at];
                EXPECT_EQ(after, stack[i * m + (size_t)y * w + x]);   // the stack is left normalised
                sa += before, saa += before * before, sp += after, spp += after * after;
            }
        const double ma = sa / m, mp = sp / m;
        EXPECT_NEAR(mp, ma, 1e-5) << i;
        // The spread tolerance is ten times the mean's, since the square root of a difference of
        // sums loses more precision.
        EXPECT_NEAR(std::sqrt(spp / m - mp * mp), std::sqrt(saa / m - ma * ma), 1e-4) << i;
    }

    // A blank reference matches the level only, and pastes finite values.
    auto plain = random_floats(m, 0.f, 1.f, 7u);
    const auto before = plain;
    // A constant reference has zero spread, so only the level can be matched: each pasted value is
    // its input shifted by the area mean minus the reference mean 0.25.
    const std::vector<float> blank(m, 0.25f);
    Guarded mic2(NX, NY, mic0);
    // One particle only, box 0 at (0, 0), hence the area sum below reads rows 0..3, columns 0..5
    // with no offset.
    cpu_x2d_norm_cp_ptcls_to_micrograph(mic2.image(), plain.data(), blank.data(), NX, NY, w, h, 1, boxes);
    double area_mean = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) area_mean += mic0[(size_t)y * NX + x];
    area_mean /= m;
    for (size_t k = 0; k < m; k++) {
        ASSERT_TRUE(std::isfinite(plain[k]));
        EXPECT_NEAR(plain[k], before[k] + area_mean - 0.25, 1e-5);
    }
}

TEST(CutPaste, GridTiles)
{
    const int nx = 100, ny = 80;
    const auto img = random_floats((size_t)nx * ny, 0.f, 1.f, 8u);
    struct Case { int box, step, rows, cols, used; };
    // On 100 x 80: box 32, step 16 gives tile starts y 0..48 (4 rows) and x 0..64 (5 columns). Box
    // 120 exceeds both sides and is cut to 80, leaving x starts 0 and 16. Box 7, step 30 fits y 0,
    // 30, 60 and x 0, 30, 60, 90.
    for (const Case c : {Case{32, 16, 4, 5, 32}, Case{120, 16, 1, 2, 80}, Case{7, 30, 3, 4, 7}}) {
        const size_t tile = (size_t)c.used * c.used, count = (size_t)c.rows * c.cols;
        // Five slots past the last tile stay -1 unless a call writes beyond rows * cols tiles.
        std::vector<float> host(tile * count + 5, -1.f);
        DevBuf<float> di(img), ds(std::vector<float>(tile * count + 5, -1.f));
        testing::internal::CaptureStdout();
        EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_autogrids(img.data(), nx, ny, host.data(), c.box, c.step), 0);
        EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_autogrids(di.p, nx, ny, ds.p, c.box, c.step), 0);
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.used != c.box) {
            const std::string reason = ": boxsize larger than Nx or Ny, set as the smaller!\n";
            // A cut box prints the host warning first, then the reason followed by the device
            // warning, and the output ends with the reason; the line numbers inside the messages
            // are not checked.
            EXPECT_EQ(said.rfind("Warning in function host_2d_read_ptcls_to_2ds_from_autogrids(), file process2d_raw on line ", 0), 0u) << said;
            EXPECT_NE(said.find(reason + "Warning in function hcuda_2d_read_ptcls_to_2ds_from_autogrids(), file process2d_raw on line "), std::string::npos) << said;
            EXPECT_EQ(said.size() - said.rfind(reason), reason.size()) << said;
        } else {
            EXPECT_EQ(said, "");
        }
        // The device result must equal the host result, trailing slots included.
        EXPECT_EQ(ds.download(), host);
        // Tiles are stored row by row of the grid: tile (i, j) is at index j + cols * i, and its
        // pixel (x, y) comes from image pixel (x + step * j, y + step * i).
        for (int i = 0; i < c.rows; i++)
            for (int j = 0; j < c.cols; j++)
                for (int y = 0; y < c.used; y++)
                    for (int x = 0; x < c.used; x++)
                        ASSERT_EQ(host[(j + (size_t)c.cols * i) * tile + (size_t)y * c.used + x],
                                  img[(size_t)(y + c.step * i) * nx + x + c.step * j]);
        for (size_t k = tile * count; k < host.size(); k++) EXPECT_EQ(host[k], -1.f);
    }
    // Tile (1, 2) of box 32, step 16 starts at pixel (32, 16).
    std::vector<float> t(32 * 32 * 20);
    host_2d_read_ptcls_to_2ds_from_autogrids(img.data(), nx, ny, t.data(), 32, 16);
    EXPECT_EQ(t[(2 + 5 * 1) * 32 * 32], img[16 * nx + 32]);
}

TEST(CutPaste, GridCountsBelowOneWriteNothing)
{
    const std::vector<float> img(64, 1.f), init(64, -1.f);
    DevBuf<float> di(img), ds(init);
    // A zero box, a zero step and a negative box each make both forms return -1 and leave their
    // output untouched.
    for (auto [box, step] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-2, 1}}) {
        std::vector<float> s = init;
        EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_autogrids(img.data(), 8, 8, s.data(), box, step), -1);
        EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_autogrids(di.p, 8, 8, ds.p, box, step), -1);
        EXPECT_EQ(s, init);
    }
    EXPECT_EQ(ds.download(), init);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CutPaste, BoxListTakesBoxesInsideAndClearsRefusedSlots)
{
    const int nx = 20, ny = 16, w = 5, h = 4;
    const size_t m = (size_t)w * h;
    const auto img = random_floats((size_t)nx * ny, 1.f, 2.f, 9u);
    PTCL_BOX boxes[5] = {};
    // Box 1 ends exactly at nx and is refused, so the range check treats x + w == nx as outside;
    // box 2 ends at x 18 and y 14 and is taken.
    const int xy[5][2] = {{0, 0}, {nx - w, 3}, {14, 11}, {-1, 2}, {3, 5}};   // 1: x + w = nx; 3: x < 0
    for (int i = 0; i < 5; i++) boxes[i].x = xy[i][0], boxes[i].y = xy[i][1], boxes[i].w = w, boxes[i].h = h;
    std::vector<float> stack(m * 5 + 3, 9.f);
    testing::internal::CaptureStdout();
    // The return value counts the boxes read, 3 of 5; refused slots are filled with 0 instead of
    // being skipped in the output layout.
    EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_boxes(stack.data(), boxes, 5, img.data(), nx, ny), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: box (15 3 5 4)out of range, skip extracting this particle!\n"
                   "Warning: box (-1 2 5 4)out of range, skip extracting this particle!\n");
    for (int i = 0; i < 5; i++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const float want = (i == 1 || i == 3) ? 0.f : img[(size_t)(y + xy[i][1]) * nx + x + xy[i][0]];
                ASSERT_EQ(stack[i * m + (size_t)y * w + x], want) << i;
            }
    // The three slots after the five images must still hold 9.
    for (int k = 0; k < 3; k++) EXPECT_EQ(stack[m * 5 + k], 9.f);

    // No boxes reads nothing (not even box 0); a box 0 without a size is refused.
    EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_boxes(stack.data(), nullptr, 0, img.data(), nx, ny), 0);
    const auto kept = stack;
    boxes[0].w = 0;
    // One box without a size refuses the whole call with -1 before anything is written, so even
    // the valid boxes 1..4 are not read again.
    EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_boxes(stack.data(), boxes, 5, img.data(), nx, ny), -1);
    EXPECT_EQ(stack, kept);
}
