// Cutting particle boxes out of a device micrograph into a packed stack.
#include "spectra/particle_cutout.h"

#include <gtest/gtest.h>

#include <vector>

#include "spectra_test_util.h"

namespace {

PTCL_BOX box(int x, int y, int w, int h, float dist)
{
    PTCL_BOX b{};
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.dist = dist;
    return b;
}

// Pixel value that encodes its position.
float pix(int x, int y) { return (float)(y * 10000 + x); }

std::vector<float> coded_image(int nx, int ny)
{
    std::vector<float> m((size_t)nx * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) m[(size_t)y * nx + x] = pix(x, y);
    return m;
}

} // namespace

// Rejected boxes leave no gap; every record is cut with the first one's size;
// a box whose right or bottom edge lies on the border is rejected.
TEST(ParticleCutout, AcceptedBoxesArePacked)
{
    const int nx = 64, ny = 48, w = 8, h = 6;
    DevBuf<float> mic(coded_image(nx, ny));
    std::vector<PTCL_BOX> boxes{box(3, 4, w, h, 1.5f),     box(-1, 4, w, h, 9.f),     box(10, 20, 99, 99, 2.5f),
                                box(nx - w, 0, w, h, 9.f), box(nx - w - 1, ny - h - 1, w, h, 3.5f),
                                box(0, ny - h, w, h, 9.f), box(5, -2, w, h, 9.f)};
    const int count = (int)boxes.size();
    DevBuf<float> stack(std::vector<float>((size_t)w * h * count, -1.f));
    DevBuf<float> dist(std::vector<float>(count, -1.f));
    const int m = hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, count, mic.p, nx, ny);
    ASSERT_EQ(m, 3);
    const auto s = stack.download();
    const auto d = dist.download();
    const int kept[3] = {0, 2, 4};
    for (int i = 0; i < 3; i++) {
        const PTCL_BOX& b = boxes[kept[i]];
        EXPECT_EQ(d[i], b.dist);
        for (int k = 0; k < h; k++)
            for (int x = 0; x < w; x++) ASSERT_EQ(s[(size_t)i * w * h + k * w + x], pix(b.x + x, b.y + k)) << i;
    }
    for (size_t i = (size_t)3 * w * h; i < s.size(); i++) ASSERT_EQ(s[i], -1.f);
    for (int i = 3; i < count; i++) EXPECT_EQ(d[i], -1.f);
}

// With nx = 1024 and w = 512, x = 511 is accepted and x = 512 rejected.
TEST(ParticleCutout, RightBorderIsExclusive)
{
    const int nx = 1024, ny = 600, w = 512;
    DevBuf<float> mic(std::vector<float>((size_t)nx * ny, 1.f));
    std::vector<PTCL_BOX> boxes{box(511, 0, w, w, 1.f), box(512, 0, w, w, 2.f)};
    DevBuf<float> stack((size_t)w * w * 2), dist(2);
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, 2, mic.p, nx, ny), 1);
    EXPECT_EQ(dist.download()[0], 1.f);
}

// Nothing inside: 0 and nothing written; an empty list is 0 as well.
TEST(ParticleCutout, NothingAccepted)
{
    const int nx = 32, ny = 32, w = 8;
    DevBuf<float> mic(coded_image(nx, ny));
    std::vector<PTCL_BOX> boxes{box(-3, 0, w, w, 1.f), box(30, 30, w, w, 2.f)};
    DevBuf<float> stack(std::vector<float>((size_t)w * w * 2, 7.f)), dist(std::vector<float>(2, 7.f));
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, 2, mic.p, nx, ny), 0);
    for (float v : stack.download()) ASSERT_EQ(v, 7.f);
    for (float v : dist.download()) ASSERT_EQ(v, 7.f);
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, 0, mic.p, nx, ny), 0);
}

// A list longer than the standard capacity cuts at most MAX_PTCL_BOXES boxes,
// so a distance array of that capacity is never overrun.
TEST(ParticleCutout, NeverMoreThanTheCapacity)
{
    const int nx = 8, ny = 8, w = 2;
    DevBuf<float> mic(coded_image(nx, ny));
    const int count = MAX_PTCL_BOXES + 5;
    std::vector<PTCL_BOX> boxes(count, box(1, 1, w, w, 0.5f));
    DevBuf<float> stack((size_t)w * w * count), dist(MAX_PTCL_BOXES);
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, count, mic.p, nx, ny),
              MAX_PTCL_BOXES);
}

// Corners near the end of the integer range are outside, not wrapped inside.
TEST(ParticleCutout, CornersNearTheIntegerLimitAreOutside)
{
    const int nx = 32, ny = 32, w = 8;
    DevBuf<float> mic(coded_image(nx, ny));
    const int big = 2147483647;
    std::vector<PTCL_BOX> boxes{box(big - 4, 2, w, w, 1.f), box(2, big - 2, w, w, 2.f), box(4, 4, w, w, 3.f)};
    DevBuf<float> stack(std::vector<float>((size_t)w * w * 3, 7.f)), dist(std::vector<float>(3, 7.f));
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, 3, mic.p, nx, ny), 1);
    EXPECT_EQ(dist.download()[0], 3.f);
}
