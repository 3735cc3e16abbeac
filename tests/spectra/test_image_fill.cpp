// Clearing, filling and copying whole device images.
#include "spectra/image_fill.h"

#include <gtest/gtest.h>

#include <vector>

#include "spectra_test_util.h"

// Each operation must change only the first nx*ny elements of a buffer that has 37 random values
// past the image.
TEST(ImageFill, FillsExactlyTheImage)
{
    struct Case { int nx, ny; };
    for (const Case c : {Case{3, 2}, Case{17, 1}, Case{257, 9}, Case{16, 16}}) {
        const size_t n = (size_t)c.nx * c.ny, pad = 37;
        const auto init = random_floats(n + pad, 1.f, 2.f, (unsigned)n);
        DevBuf<float> d(init);
        hcuda_2d_memset(d.p, 1.5f, c.nx, c.ny);
        auto r = d.download();
        for (size_t i = 0; i < n + pad; i++) ASSERT_EQ(r[i], i < n ? 1.5f : init[i]) << i;
        d.upload(init);
        // Clearing must give all-zero bits, so +0 and never -0.
        hcuda_2d_empty(d.p, c.nx, c.ny);
        r = d.download();
        for (size_t i = 0; i < n + pad; i++) {
            if (i < n) ASSERT_EQ(float_bits(r[i]), 0u) << i;
            else ASSERT_EQ(r[i], init[i]) << i;
        }
        DevBuf<float> src(random_floats(n, -1.f, 1.f, 3u)), dst(init);
        hcuda_2d_memcpy(dst.p, src.p, c.nx, c.ny);
        const auto s = src.download();
        r = dst.download();
        for (size_t i = 0; i < n + pad; i++) ASSERT_EQ(r[i], i < n ? s[i] : init[i]) << i;
        // Copying an image onto itself leaves it as it was.
        hcuda_2d_memcpy(src.p, src.p, c.nx, c.ny);   // same array: unchanged
        EXPECT_EQ(src.download(), s);
    }
}

// The 3 elements past the image keep (4, -4); only the first of them is checked.
TEST(ImageFill, ClearsComplexImages)
{
    const int nx = 257, ny = 512;
    std::vector<float2> init((size_t)nx * ny + 3, make_float2(4.f, -4.f));
    DevBuf<float2> d(init);
    hcuda_2d_cx_empty(d.p, nx, ny);
    const auto r = d.download();
    for (size_t i = 0; i < (size_t)nx * ny; i++) ASSERT_TRUE(r[i].x == 0.f && r[i].y == 0.f) << i;
    EXPECT_EQ(r[(size_t)nx * ny].x, 4.f);
}

// A whole stack cleared as one tall image: 45 images of 512 x 512, and one
// taller than a single launch can cover along y.
TEST(ImageFill, ClearsTallStacks)
{
    // Each pixel starts at 9, so any pixel left uncleared anywhere in the tall image shows up in
    // the count.
    for (auto [nx, ny] : {std::pair{512, 512 * 45}, std::pair{2, 65535 * 16 + 20}}) {
        const size_t n = (size_t)nx * ny;
        DevBuf<float> d(std::vector<float>(n, 9.f));
        hcuda_2d_empty(d.p, nx, ny);
        const auto r = d.download();
        size_t nonzero = 0;
        for (float v : r) nonzero += v != 0.f;
        EXPECT_EQ(nonzero, 0u) << nx << "x" << ny;
    }
}
