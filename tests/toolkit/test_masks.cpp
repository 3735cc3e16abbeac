// Soft round masks against a double-precision loop of the disc formula.
#include "toolkit/masks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/spectra/spectra_test_util.h"

namespace {

// Test case: an nx by ny image, a centre (cx, cy) in pixel units, a radius r and an edge width w;
// with w = 0 the edge test d <= r + w becomes d <= r, so the disc is sharp.
struct Disc { int nx, ny; float cx, cy, r, w; };

// 1 inside r, edge0 * exp(-(d - r)^2 / (2 (w/3)^2)) out to r + w, 0 beyond.
std::vector<double> reference_disc(const Disc& c, double edge0)
{
    std::vector<double> m((size_t)c.nx * c.ny);
    for (int y = 0; y < c.ny; y++)
        for (int x = 0; x < c.nx; x++) {
            const double d = std::hypot(x - (double)c.cx, y - (double)c.cy);
            // Sigma is a third of the width, so the outer edge at d = r + w lies three sigmas out,
            // where the value has fallen to edge0 * exp(-4.5).
            const double s = c.w / 3.0;
            // The first branch wins at d == r, so with w = 0 the zero sigma is never divided by.
            // Example: r = 2, w = 3 and d = 3 give (1)^2 / 2 = 0.5, so edge0 * exp(-0.5).
            m[(size_t)y * c.nx + x] = d <= c.r ? 1.0 : d <= c.r + c.w ? edge0 * std::exp(-(d - c.r) * (d - c.r) / (2 * s * s)) : 0.0;
        }
    return m;
}

const double kInvSqrt2Pi = 0.3989422804014327;

const Disc kDiscs[] = {
    {9, 9, 4.f, 4.f, 2.f, 3.f},
    {8, 6, 2.5f, 3.f, 1.5f, 2.f},
    {7, 10, 3.f, 4.5f, 2.2f, 1.7f},   // the central centre of 7 x 10
    {12, 5, 0.f, 0.f, 3.f, 0.f},      // sharp: no edge band
    {5, 4, 2.f, 1.5f, 0.f, 2.f},      // zero radius: only the edge
};

} // namespace

// Checks the device-buffer function against the formula with the scaled edge, and requires the
// gpu_ variant that fills a host array to agree with it bit for bit.
TEST(Masks, DeviceDiscMatchesTheFormula)
{
    for (const Disc& c : kDiscs) {
        const auto ref = reference_disc(c, kInvSqrt2Pi);
        DevBuf<float> m((size_t)c.nx * c.ny);
        ASSERT_EQ(hcuda_2d_generate_rmask_soft(m.p, c.nx, c.ny, c.cx, c.cy, c.r, c.w), cudaSuccess);
        const auto got = m.download();
        // Prefilled with -1 so that a pixel the gpu_ variant never writes fails the exact
        // comparison.
        std::vector<float> host((size_t)c.nx * c.ny, -1.f);
        ASSERT_EQ(gpu_2d_generate_rmask_soft(host.data(), c.nx, c.ny, c.cx, c.cy, c.r, c.w), cudaSuccess);
        for (size_t i = 0; i < ref.size(); i++) {
            ASSERT_NEAR(got[i], ref[i], 1e-6) << c.nx << "x" << c.ny << " pixel " << i;
            ASSERT_EQ(host[i], got[i]) << i;
        }
    }
}

TEST(Masks, HostDiscMatchesTheFormula)
{
    for (const Disc& c : kDiscs) {
        const auto ref = reference_disc(c, 1.0);
        std::vector<float> got((size_t)c.nx * c.ny, -1.f);
        cpu_2d_generate_rmask_soft(got.data(), c.nx, c.ny, c.cx, c.cy, c.r, c.w);
        for (size_t i = 0; i < ref.size(); i++) ASSERT_NEAR(got[i], ref[i], 1e-6) << c.nx << "x" << c.ny << " " << i;
    }
}

TEST(Masks, EdgeValuesAtTheRadiusAndBeyond)
{
    // 9 x 9 about (4, 4), r = 2, w = 3: (6, 4) inside, (7, 4) and (8, 4) on
    // the edge, a pixel at exactly d = r + w = 5 keeps the last edge value.
    DevBuf<float> m(81);
    hcuda_2d_generate_rmask_soft(m.p, 9, 9, 4.f, 4.f, 2.f, 3.f);
    const auto g = m.download();
    std::vector<float> h(81);
    cpu_2d_generate_rmask_soft(h.data(), 9, 9, 4.f, 4.f, 2.f, 3.f);
    EXPECT_EQ(g[4 * 9 + 6], 1.f);
    // (7, 4) lies at d = 3, one sigma past the radius because w / 3 = 1, so the device value is
    // kInvSqrt2Pi * exp(-0.5).
    EXPECT_NEAR(g[4 * 9 + 7], kInvSqrt2Pi * std::exp(-0.5), 1e-7);
    EXPECT_NEAR(g[4 * 9 + 8], kInvSqrt2Pi * std::exp(-2.0), 1e-7);
    EXPECT_EQ(g[0], 0.f);
    EXPECT_NEAR(h[4 * 9 + 7], std::exp(-0.5), 1e-7);
    EXPECT_NEAR(h[4 * 9 + 8], std::exp(-2.0), 1e-7);
    std::vector<float> e(11 * 11);
    // With the centre on the corner pixel, (0, 5) is exactly r + w = 5 away, which gives (5 - 2)^2
    // / 2 = 4.5.
    cpu_2d_generate_rmask_soft(e.data(), 11, 11, 0.f, 0.f, 2.f, 3.f);
    EXPECT_NEAR(e[5 * 11 + 0], std::exp(-4.5), 1e-7);   // (0, 5): d = 5 = r + w
    DevBuf<float> de(11 * 11);
    hcuda_2d_generate_rmask_soft(de.p, 11, 11, 0.f, 0.f, 2.f, 3.f);
    EXPECT_NEAR(de.download()[5 * 11 + 0], kInvSqrt2Pi * std::exp(-4.5), 1e-8);
}

// The central forms take no centre; the checks below place it at ((nx - 1) / 2, (ny - 1) / 2),
// which is 3.5 for 8 x 8 and (3, 4.5) for 7 x 10.
TEST(Masks, CentralForms)
{
    // 8 x 8 sharp disc of radius 2 about (3.5, 3.5).
    DevBuf<float> m(64);
    hcuda_2d_generate_central_sharp_rmask(m.p, 8, 8, 2.f);
    const auto g = m.download();
    EXPECT_EQ(g[3 * 8 + 3], 1.f);
    EXPECT_EQ(g[4 * 8 + 4], 1.f);
    // (5, 3) lies at hypot(1.5, 0.5), about 1.58, inside r = 2; (6, 3) lies at about 2.55, outside
    // it.
    EXPECT_EQ(g[3 * 8 + 5], 1.f);
    EXPECT_EQ(g[3 * 8 + 6], 0.f);
    for (float v : g) EXPECT_TRUE(v == 0.f || v == 1.f);

    const Disc c{7, 10, 3.f, 4.5f, 2.2f, 1.7f};
    DevBuf<float> m2(70);
    hcuda_2d_generate_central_rmask(m2.p, c.nx, c.ny, c.r, c.w);
    std::vector<float> dev(m2.download()), want(70), host(70);
    // The buffer is reused: the central mask was downloaded first and is then overwritten by the
    // soft mask at the explicit centre.
    hcuda_2d_generate_rmask_soft(m2.p, c.nx, c.ny, c.cx, c.cy, c.r, c.w);
    want = m2.download();
    for (int i = 0; i < 70; i++) EXPECT_EQ(dev[i], want[i]) << i;
    cpu_2d_generate_central_rmask(host.data(), c.nx, c.ny, c.r, c.w);
    cpu_2d_generate_rmask_soft(want.data(), c.nx, c.ny, c.cx, c.cy, c.r, c.w);
    EXPECT_EQ(host, want);
}

// Zero or negative sizes: the status-returning functions must report failure, the void CPU
// function must simply return, and neither buffer may lose its 7s.
TEST(Masks, SizesBelowOneWriteNothing)
{
    DevBuf<float> m(std::vector<float>(4, 7.f));
    std::vector<float> h(4, 7.f);
    for (auto [nx, ny] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-3, 2}}) {
        EXPECT_NE(hcuda_2d_generate_rmask_soft(m.p, nx, ny, 0.f, 0.f, 1.f, 1.f), cudaSuccess);
        EXPECT_NE(hcuda_2d_generate_central_sharp_rmask(m.p, nx, ny, 1.f), cudaSuccess);
        EXPECT_NE(gpu_2d_generate_rmask_soft(h.data(), nx, ny, 0.f, 0.f, 1.f, 1.f), cudaSuccess);
        cpu_2d_generate_central_rmask(h.data(), nx, ny, 1.f, 1.f);
    }
    EXPECT_EQ(m.download(), std::vector<float>(4, 7.f));
    EXPECT_EQ(h, std::vector<float>(4, 7.f));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);   // no refused launch
}
