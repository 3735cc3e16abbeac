// Soft-disc local means, backgrounds and spreads against direct weighted
// sums in double precision, on the image itself (periodic) and on its
// mirror-padded double.
#include "toolkit/local_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/spectra/spectra_test_util.h"

namespace {

// Disc radius and soft-edge width shared by every test and every reference.
const float kR = 2.3f, kW = 1.6f;

// The device disc on a gx x gy grid, centred at ((g - 1)/2), in double.
std::vector<double> disc(int gx, int gy, double r, double w)
{
    std::vector<double> m((size_t)gx * gy);
    // Weight is 1 inside r, follows a Gaussian of sigma w/3 out to r + w, then is 0. For example,
    // w = 1.6 gives sigma of about 0.533.
    const double cx = (gx - 1) / 2.0, cy = (gy - 1) / 2.0, s = w / 3.0;
    for (int y = 0; y < gy; y++)
        for (int x = 0; x < gx; x++) {
            const double d = std::hypot(x - cx, y - cy);
            // Just past r the weight drops from 1 to the Gaussian's leading factor and decays from
            // there.
            m[(size_t)y * gx + x] = d <= r ? 1.0 : d <= r + w ? 0.3989422804014327 * std::exp(-(d - r) * (d - r) / (2 * s * s)) : 0.0;
        }
    return m;
}

// Brings any offset, negative or beyond n, into [0, n).
int wrap(long long v, int n) { return (int)(((v % n) + n) % n); }

// The disc-weighted mean at pixel q of the gx x gy image g:
// sum_p g((p + q - (gx/2, gy/2)) mod (gx, gy)) M(p) / sum M, for q < (nx, ny).
std::vector<double> weighted_mean(const std::vector<double>& g, int gx, int gy, int nx, int ny, double r, double w)
{
    // The total weight s normalises the mean, so a constant image gives back the constant.
    const auto m = disc(gx, gy, r, w);
    double s = 0;
    for (double v : m) s += v;
    std::vector<double> out((size_t)nx * ny);
    for (int qy = 0; qy < ny; qy++)
        for (int qx = 0; qx < nx; qx++) {
            double acc = 0;
            for (int py = 0; py < gy; py++)
                for (int px = 0; px < gx; px++) {
                    const double mp = m[(size_t)py * gx + px];
                    // The disc pixel at (gx/2, gy/2) reads pixel q itself and the others read
                    // their offsets from it, wrapped. Zero weights add nothing and are skipped.
                    if (mp != 0) acc += mp * g[(size_t)wrap(py + qy - gy / 2, gy) * gx + wrap(px + qx - gx / 2, gx)];
                }
            out[(size_t)qy * nx + qx] = acc / s;
        }
    return out;
}

std::vector<double> plain_mean(const std::vector<float>& img, int nx, int ny)
{
    // Uses the image as its own grid, so the disc wraps around its edges.
    return weighted_mean(std::vector<double>(img.begin(), img.end()), nx, ny, nx, ny, kR, kW);
}

// The mirror-padded image, 2nx x 2ny, then its disc mean cropped to nx x ny.
std::vector<double> mirrored(const std::vector<double>& img, int nx, int ny)
{
    std::vector<double> pad((size_t)4 * nx * ny);
    for (int y = 0; y < 2 * ny; y++)
        for (int x = 0; x < 2 * nx; x++) {
            // Mirror index. For example, with nx = 9, x = 9 reads column 8 and x = 17 reads column
            // 0.
            const int sx = x < nx ? x : 2 * nx - 1 - x, sy = y < ny ? y : 2 * ny - 1 - y;
            pad[(size_t)y * 2 * nx + x] = img[(size_t)sy * nx + sx];
        }
    // Wrapping on the doubled grid puts the mirror copy next to every edge, so pixels beyond
    // column 0 come from column 2nx - 1, a copy of column 0. The disc is built on the doubled grid
    // as well.
    return weighted_mean(pad, 2 * nx, 2 * ny, nx, ny, kR, kW);
}

std::vector<double> padded_mean(const std::vector<float>& img, int nx, int ny)
{
    return mirrored(std::vector<double>(img.begin(), img.end()), nx, ny);
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol) << what << " pixel " << i;
}

// img - m, pixel by pixel.
std::vector<double> less(const std::vector<float>& img, const std::vector<double>& m)
{
    std::vector<double> d(img.size());
    for (size_t i = 0; i < img.size(); i++) d[i] = img[i] - m[i];
    return d;
}

struct Size { int nx, ny; };
const Size kSizes[] = {{12, 10}, {9, 7}, {8, 5}};

} // namespace

TEST(LocalStats, PlainDiscMeanWrapsPeriodically)
{
    for (const Size s : kSizes) {
        const size_t n = (size_t)s.nx * s.ny;
        const auto img = random_floats(n, -1.f, 3.f, (unsigned)n);
        const auto want = plain_mean(img, s.nx, s.ny);
        DevBuf<float> din(img), dout(n);
        // Out of place first, then in place with the same pointer twice; the source must survive
        // the first call.
        ASSERT_EQ(hcuda_2d_bg(dout.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(dout.download(), want, 2e-6, "bg");
        EXPECT_EQ(din.download(), img);
        ASSERT_EQ(hcuda_2d_bg(din.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);   // in place
        expect_near_all(din.download(), want, 2e-6, "bg in place");

        // Re-uploads because the in-place call overwrote din.
        din.upload(img);
        ASSERT_EQ(hcuda_2d_bg_reduce_inplace(din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(din.download(), less(img, want), 2e-6, "bg_reduce");
    }
}

TEST(LocalStats, PaddedDiscMeanSeesMirroredContent)
{
    for (const Size s : kSizes) {
        const size_t n = (size_t)s.nx * s.ny;
        const auto img = random_floats(n, -1.f, 3.f, (unsigned)n + 1);
        const auto want = padded_mean(img, s.nx, s.ny);
        DevBuf<float> din(img), dout(n);
        ASSERT_EQ(hcuda_2d_bg_mpad(dout.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(dout.download(), want, 2e-6, "bg_mpad");
        ASSERT_EQ(hcuda_2d_local_ave_softR_mpad(dout.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(dout.download(), want, 2e-6, "local_ave");
        // Neither out-of-place call may touch the source.
        EXPECT_EQ(din.download(), img);
        ASSERT_EQ(hcuda_2d_bg_mpad_inplace(din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(din.download(), want, 2e-6, "bg_mpad_inplace");

        std::vector<float> host(n), host2(n);
        ASSERT_EQ(gpu_2d_bg_mpad(host.data(), img.data(), s.nx, s.ny, kR, kW), cudaSuccess);
        ASSERT_EQ(gpu_2d_local_ave_softR_mpad(host2.data(), img.data(), s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(host, want, 2e-6, "gpu_bg_mpad");
        // The host mean and host local-average forms must agree bit for bit.
        EXPECT_EQ(host2, host);

        din.upload(img);
        ASSERT_EQ(hcuda_2d_bg_reduce_mpad_inplace(din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(din.download(), less(img, want), 2e-6, "bg_reduce_mpad");
    }
}

TEST(LocalStats, BrightEdgePixelReachesTheOppositeEdgeOnlyWhenWrapped)
{
    const int nx = 16, ny = 12;
    std::vector<float> img((size_t)nx * ny, 0.f);
    // The bright pixel sits at (0, 6), one step across the wrap from (15, 6).
    img[(size_t)6 * nx + 0] = 100.f;   // left edge
    DevBuf<float> din(img), plain((size_t)nx * ny), padded((size_t)nx * ny);
    hcuda_2d_bg(plain.p, din.p, nx, ny, kR, kW);
    hcuda_2d_bg_mpad(padded.p, din.p, nx, ny, kR, kW);
    const auto p = plain.download(), m = padded.download();
    // Wrapping brings the bright pixel into the right edge's disc. With mirror padding its copy
    // sits at column 31, far from column 15, while its neighbour (1, 6) still sees it.
    EXPECT_GT(p[(size_t)6 * nx + nx - 1], 1.f);
    EXPECT_NEAR(m[(size_t)6 * nx + nx - 1], 0.f, 1e-4);
    EXPECT_GT(m[(size_t)6 * nx + 1], 1.f);
}

TEST(LocalStats, LocalSigmaMatchesTheMoments)
{
    for (const Size s : kSizes) {
        const size_t n = (size_t)s.nx * s.ny;
        // Values in [5, 6) have a mean far above their spread, so the variance is a small
        // difference of two large moments.
        const auto img = random_floats(n, 5.f, 6.f, (unsigned)n + 2);
        std::vector<double> sq(n);
        for (size_t i = 0; i < n; i++) sq[i] = (double)img[i] * img[i];
        const auto m1 = padded_mean(img, s.nx, s.ny), m2 = mirrored(sq, s.nx, s.ny);
        std::vector<double> want(n);
        // Clamps at 0 so rounding in the reference cannot take a square root of a negative number.
        for (size_t i = 0; i < n; i++) want[i] = std::sqrt(std::max(0.0, m2[i] - m1[i] * m1[i]));
        DevBuf<float> din(img), dout(n);
        ASSERT_EQ(hcuda_2d_local_sigma_softR_mpad(dout.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(dout.download(), want, 1e-5, "local_sigma");
        EXPECT_EQ(din.download(), img);
        std::vector<float> host(n);
        ASSERT_EQ(gpu_2d_local_sigma_softR_mpad(host.data(), img.data(), s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(host, want, 1e-5, "gpu_local_sigma");
        // The in-place form runs last, since it overwrites din.
        ASSERT_EQ(hcuda_2d_local_sigma_softR_mpad(din.p, din.p, s.nx, s.ny, kR, kW), cudaSuccess);
        expect_near_all(din.download(), want, 1e-5, "local_sigma in place");
    }
}

TEST(LocalStats, ConstantImage)
{
    for (const Size s : kSizes) {
        const size_t n = (size_t)s.nx * s.ny;
        const float c = 3.7f;
        const std::vector<float> img(n, c);
        DevBuf<float> din(img), dout(n);
        hcuda_2d_bg(dout.p, din.p, s.nx, s.ny, kR, kW);
        for (float v : dout.download()) ASSERT_NEAR(v, c, 4e-6);
        hcuda_2d_bg_mpad(dout.p, din.p, s.nx, s.ny, kR, kW);
        for (float v : dout.download()) ASSERT_NEAR(v, c, 4e-6);
        hcuda_2d_local_sigma_softR_mpad(dout.p, din.p, s.nx, s.ny, kR, kW);
        // The spread of a constant image must be exactly 0, not just small.
        for (float v : dout.download()) ASSERT_EQ(v, 0.f);
        hcuda_2d_bg_reduce_inplace(din.p, s.nx, s.ny, kR, kW);
        for (float v : din.download()) ASSERT_NEAR(v, 0.f, 4e-6);
        // Re-uploads because the previous in-place call left zeros in din.
        din.upload(img);
        hcuda_2d_bg_reduce_mpad_inplace(din.p, s.nx, s.ny, kR, kW);
        for (float v : din.download()) ASSERT_NEAR(v, 0.f, 4e-6);
    }
}

TEST(LocalStats, LocalSigmaOfAlternatingPixelsIsCloseToOne)
{
    // +-1 in a checkerboard: the disc mean is small, the mean square exactly 1.
    const int nx = 16, ny = 14;
    std::vector<float> img((size_t)nx * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) img[(size_t)y * nx + x] = (x + y) % 2 ? -1.f : 1.f;
    const auto m1 = padded_mean(img, nx, ny);
    DevBuf<float> din(img), dout(img.size());
    ASSERT_EQ(hcuda_2d_local_sigma_softR_mpad(dout.p, din.p, nx, ny, kR, kW), cudaSuccess);
    const auto got = dout.download();
    for (size_t i = 0; i < got.size(); i++) {
        // Every square is 1, so the second moment is 1 and the spread is sqrt(1 - m1^2).
        ASSERT_NEAR(got[i], std::sqrt(1.0 - m1[i] * m1[i]), 1e-5) << i;
        ASSERT_GT(got[i], 0.9f) << i;
    }
}

TEST(LocalStats, EmptyDiscLeavesEverythingUnchanged)
{
    // Nearest pixel centre of an even grid lies 0.707 from the disc centre.
    const int nx = 8, ny = 6;
    const size_t n = (size_t)nx * ny;
    const auto img = random_floats(n, 1.f, 2.f, 3u);
    const std::vector<float> init(n, -9.f);
    DevBuf<float> din(img), dout(init);
    std::vector<float> host = init;
    // Each pair reaches at most r + w: 0.6, 0 and 0.7, all below 0.707, so every disc weight is
    // zero and each call must fail.
    for (auto [r, w] : {std::pair{0.5f, 0.1f}, std::pair{0.f, 0.f}, std::pair{0.3f, 0.4f}}) {
        EXPECT_NE(hcuda_2d_bg(dout.p, din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(hcuda_2d_bg_mpad(dout.p, din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(hcuda_2d_local_sigma_softR_mpad(dout.p, din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(hcuda_2d_bg_reduce_inplace(din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(hcuda_2d_bg_reduce_mpad_inplace(din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(hcuda_2d_bg_mpad_inplace(din.p, nx, ny, r, w), cudaSuccess);
        EXPECT_NE(gpu_2d_bg_mpad(host.data(), img.data(), nx, ny, r, w), cudaSuccess);
        EXPECT_NE(gpu_2d_local_sigma_softR_mpad(host.data(), img.data(), nx, ny, r, w), cudaSuccess);
    }
    // No failing call may have written anything, on the device or on the host.
    EXPECT_EQ(dout.download(), init);
    EXPECT_EQ(din.download(), img);
    EXPECT_EQ(host, init);
    // A zero width is also refused, and afterwards no error is left pending in the runtime's
    // last-error state.
    EXPECT_NE(hcuda_2d_bg(dout.p, din.p, 0, ny, kR, kW), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(LocalStats, BoxWindowSpread)
{
    const int nx = 10, ny = 9;
    const size_t n = (size_t)nx * ny;
    const auto img = random_floats(n, -1.f, 4.f, 4u);
    DevBuf<float> din(img), dout(n);
    struct Case { int bx, by; };
    // Boxes of width or height 1 or 0 make b / 2 = 0, so the window is empty and the expected
    // value is 0.
    for (const Case c : {Case{4, 4}, Case{5, 2}, Case{3, 7}, Case{1, 4}, Case{4, 0}}) {
        dout.upload(std::vector<float>(n, 7.f));
        ASSERT_EQ(hcuda_2d_std_by_box(din.p, dout.p, nx, ny, c.bx, c.by), cudaSuccess);
        const auto got = dout.download();
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                // The window is [x - b/2, x + b/2), clipped to the image, so b = 5 spans 4 pixels
                // like b = 4.
                const int x0 = std::max(0, x - c.bx / 2), x1 = std::min(nx, x + c.bx / 2);
                const int y0 = std::max(0, y - c.by / 2), y1 = std::min(ny, y + c.by / 2);
                double s = 0, q = 0;
                const int count = std::max(0, x1 - x0) * std::max(0, y1 - y0);
                for (int v = y0; v < y1; v++)
                    for (int u = x0; u < x1; u++) s += img[(size_t)v * nx + u];
                for (int v = y0; v < y1; v++)
                    for (int u = x0; u < x1; u++) q += (img[(size_t)v * nx + u] - s / count) * (img[(size_t)v * nx + u] - s / count);
                // The square root of the summed squared deviations, divided by the count.
                const double want = count ? std::sqrt(q) / count : 0.0;
                ASSERT_NEAR(got[(size_t)y * nx + x], want, 2e-6) << c.bx << "x" << c.by << " at " << x << "," << y;
            }
    }
    // bx = by = 4: pixel (0, 0) spans 2 x 2 pixels, (5, 5) spans 4 x 4.
    hcuda_2d_std_by_box(din.p, dout.p, nx, ny, 4, 4);
    const auto got = dout.download();
    // At (0, 0) the clipped window covers columns 0 to 1 and rows 0 to 1.
    const float a[4] = {img[0], img[1], img[nx], img[nx + 1]};
    const double m = (a[0] + a[1] + a[2] + a[3]) / 4.0;
    double q = 0;
    for (float v : a) q += (v - m) * (v - m);
    EXPECT_NEAR(got[0], std::sqrt(q) / 4, 1e-6);
}

TEST(LocalStats, LogLessBoxMean)
{
    const int nx = 11, ny = 8;
    const size_t n = (size_t)nx * ny;
    const auto img = random_floats(n, 0.5f, 4.f, 5u);
    // Each box is paired with the width the reference uses: a box of 1 or a negative box is
    // expected to act as 2.
    for (auto [box, used] : {std::pair{4, 4}, std::pair{5, 5}, std::pair{1, 2}, std::pair{-3, 2}}) {
        DevBuf<float> d(img);
        ASSERT_EQ(hcuda_2d_log_subbg_boxconv_inplace(d.p, nx, ny, box), cudaSuccess);
        const auto got = d.download();
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const int x0 = std::max(0, x - used / 2), x1 = std::min(nx, x + used / 2);
                const int y0 = std::max(0, y - used / 2), y1 = std::min(ny, y + used / 2);
                double s = 0;
                for (int v = y0; v < y1; v++)
                    for (int u = x0; u < x1; u++) s += std::log((double)img[(size_t)v * nx + u]);
                // The log of the pixel minus the mean log over its clipped window.
                const double want = std::log((double)img[(size_t)y * nx + x]) - s / ((x1 - x0) * (y1 - y0));
                ASSERT_NEAR(got[(size_t)y * nx + x], want, 2e-6) << box << " at " << x << "," << y;
            }
    }
    DevBuf<float> flat(std::vector<float>(n, 2.5f));
    hcuda_2d_log_subbg_boxconv_inplace(flat.p, nx, ny, 6);
    // On a flat image every log equals its window mean, so every result is 0.
    for (float v : flat.download()) EXPECT_NEAR(v, 0.f, 1e-6);
}
