// Geometric transforms against a double-precision loop of source map plus
// bilinear sample on small random images.
#include "toolkit/geometry.h"

#include "../common/dev_vector.h"
#include "../io/io_test_util.h"
#include "common/device_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double kDeg = (double)0.017453292f;   // the kernels' single-precision pi/180

// Uniform values in [-1, 1) from a fixed seed, so every run sees the same image.
std::vector<float> random_image(int nx, int ny, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> v((size_t)nx * ny);
    for (float& x : v) x = u(g);
    return v;
}

// Distance of (sx, sy) to the edge of the sampled rectangle: near 0 the float
// and double source points may fall on different sides.
double edge_distance(int nx, int ny, double sx, double sy)
{
    // The smallest gap to any of the four lines x = 0, x = nx - 1, y = 0, y = ny - 1. For example,
    // sx = 12.0004 on nx = 13 gives 0.0004, and the pixel is skipped.
    return std::min({std::fabs(sx), std::fabs(sx - (nx - 1)), std::fabs(sy), std::fabs(sy - (ny - 1))});
}

// Bilinear sample in double; 0 outside [0, nx-1] x [0, ny-1].
double ref_sample(const std::vector<float>& im, int nx, int ny, double sx, double sy)
{
    // The negated test also sends NaN coordinates to 0, since every comparison with NaN is false.
    if (!(sx >= 0 && sx <= nx - 1 && sy >= 0 && sy <= ny - 1)) return 0;
    const int ix = (int)std::floor(sx), iy = (int)std::floor(sy);
    const double fx = sx - ix, fy = sy - iy;
    // When a fraction is 0 the upper neighbour is not read, so a point exactly on the last column
    // or row stays in bounds. For example, sx = 12 on nx = 13 gives ix = ix1 = 12.
    const int ix1 = fx > 0 ? ix + 1 : ix, iy1 = fy > 0 ? iy + 1 : iy;
    auto at = [&](int x, int y) { return (double)im[(size_t)y * nx + x]; };
    return (1 - fx) * (1 - fy) * at(ix, iy) + fx * (1 - fy) * at(ix1, iy) + (1 - fx) * fy * at(ix, iy1) +
           fx * fy * at(ix1, iy1);
}

using SourceMap = std::function<void(double x, double y, double& sx, double& sy)>;
using Launch = std::function<void(const float* in, float* out, int nx, int ny)>;

// Runs the launch on a device copy of the image (output pre-filled with a
// marker) and compares every pixel with the double reference, except those
// whose source point lies within 1e-3 pixel of the sampled rectangle's edge.
void expect_matches_reference(const std::vector<float>& im, int nx, int ny, const Launch& launch, const SourceMap& map,
                              const std::string& what)
{
    SCOPED_TRACE(what);
    // The output starts at 7, outside the range any bilinear mix of values in [-1, 1) can reach,
    // so a pixel the kernel never writes shows up as a mismatch.
    DevVector<float> din(im), dout(std::vector<float>(im.size(), 7.f));
    launch(din.p, dout.p, nx, ny);
    // Waits for the launch so that a kernel error fails here rather than surfacing as wrong
    // pixels.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> out = dout.host();
    int compared = 0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double sx, sy;
            map(x, y, sx, sy);
            if (edge_distance(nx, ny, sx, sy) < 1e-3) continue;
            ++compared;
            ASSERT_NEAR(out[(size_t)y * nx + x], ref_sample(im, nx, ny, sx, sy), 2e-5) << "pixel " << x << "," << y;
        }
    // Requires at least half the pixels to be compared, so skipping edge cases cannot quietly
    // empty the test.
    EXPECT_GT(compared, nx * ny / 2);
}

// Launches over image_grid(nx, ny) with 16 x 16 blocks. The macro reads nx and ny from the
// enclosing scope, so every use needs names of exactly those spellings.
#define LAUNCH_2D(kernel, ...) ZK_LAUNCH(kernel, image_grid(nx, ny), dim3(16, 16), 0)(__VA_ARGS__)

// Source point of a rotation through deg about (cx, cy).
void rotate_about(double x, double y, double cx, double cy, double deg, double& sx, double& sy)
{
    // Applies the inverse rotation to the output point. For example, with deg = 90 the pixel one
    // step right of the centre (qx = 1, qy = 0) reads from (cx, cy - 1).
    const double a = deg * kDeg, qx = x - cx, qy = y - cy;
    sx = cx + qx * std::cos(a) + qy * std::sin(a);
    sy = cy + qy * std::cos(a) - qx * std::sin(a);
}

struct Size { int nx, ny; };
// One odd-by-odd and one even-by-even size, so the image centre falls on a pixel in one case and
// between pixels in the other.
const Size kSizes[] = {{13, 9}, {8, 10}};

TEST(Geometry, RotationsAndTranslationsMatchTheReference)
{
    for (const Size& sz : kSizes) {
        const int NX = sz.nx, NY = sz.ny;
        const auto im = random_image(NX, NY, 5u + NX);
        // The centre hcuda_2d_rotate is expected to turn about: the middle of the pixel grid, e.g.
        // (6, 4) for 13 x 9.
        const double cx = (NX - 1) * 0.5, cy = (NY - 1) * 0.5;
        // The quarter and half turns send many source points exactly onto grid lines, including
        // the border lines that edge_distance skips.
        for (float deg : {0.f, 17.5f, 90.f, -133.f, 180.f}) {
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                hcuda_2d_rotate(in, out, nx, ny, deg);
            }, [&](double x, double y, double& sx, double& sy) { rotate_about(x, y, cx, cy, deg, sx, sy); },
            "rotate " + std::to_string(deg));
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                LAUNCH_2D(cuda_2d_rotate_anycenter, in, out, nx, ny, 2.3f, 4.1f, deg);
            }, [&](double x, double y, double& sx, double& sy) { rotate_about(x, y, 2.3, 4.1, deg, sx, sy); },
            "rotate about (2.3, 4.1) " + std::to_string(deg));
        }
        const float shifts[][2] = {{2, 0}, {0.5f, 0}, {-1.25f, 2.75f}, {0.3f, -0.6f}};
        for (const auto& d : shifts) {
            const double dx = d[0], dy = d[1];
            const std::string tag = std::to_string(d[0]) + "," + std::to_string(d[1]);
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                LAUNCH_2D(cuda_2d_translate, in, out, nx, ny, d[0], d[1]);
            }, [&](double x, double y, double& sx, double& sy) { sx = x - dx; sy = y - dy; }, "translate " + tag);
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                LAUNCH_2D(cuda_2d_translate_x, in, out, nx, ny, d[0]);
            }, [&](double x, double y, double& sx, double& sy) { sx = x - dx; sy = y; }, "translate x " + tag);
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                LAUNCH_2D(cuda_2d_translate_y, in, out, nx, ny, d[1]);
            }, [&](double x, double y, double& sx, double& sy) { sx = x; sy = y - dy; }, "translate y " + tag);
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                // The translation is undone first and the rotation second in the source map, which
                // makes the output a rotation followed by a translation.
                LAUNCH_2D(cuda_2d_rotate_translate, in, out, nx, ny, 37.f, d[0], d[1]);
            }, [&](double x, double y, double& sx, double& sy) { rotate_about(x - dx, y - dy, cx, cy, 37, sx, sy); },
            "rotate then translate " + tag);
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                // Here the source is rotated first and then shifted by -d, which makes the output
                // a translation followed by a rotation.
                LAUNCH_2D(cuda_2d_translate_rotate, in, out, nx, ny, d[0], d[1], -61.f);
            }, [&](double x, double y, double& sx, double& sy) {
                rotate_about(x, y, cx, cy, -61, sx, sy);
                sx -= dx;
                sy -= dy;
            }, "translate then rotate " + tag);
        }
    }
}

TEST(Geometry, AffineTransformMatchesTheReferenceAndItsInverse)
{
    const int NX = 13, NY = 9;
    const auto im = random_image(NX, NY, 77);
    // An off-centre pivot, so errors in where c enters the mapping would show.
    const float cx = 6.f, cy = 3.5f;
    // A rotation with translation, a scaled rotation and a general non-orthogonal matrix, built
    // with the header's helpers and the six-value constructor.
    const RT_Mat2D mats[] = {get_rottrans_tansmat2d(25, 1.5, -0.75), transmat2d_mul(get_scale_tansmat2d(0.8), get_rottrans_tansmat2d(-140, 0, 2)),
                             RT_Mat2D(1.1, 0.3, -0.2, 0.9, -1, 0.5)};
    for (const RT_Mat2D& M : mats) {
        for (int flag : {0, 1}) {
            // Flag 0 moves the content by M: the source is M^-1 applied about c.
            const RT_Mat2D S = flag == 0 ? get_reverse_tansmat2d(M) : M;
            expect_matches_reference(im, NX, NY, [&](const float* in, float* out, int nx, int ny) {
                hcuda_2d_transform(in, out, nx, ny, cx, cy, M, flag);
            }, [&](double x, double y, double& sx, double& sy) {
                const double qx = x - cx, qy = y - cy;
                // The source map is c + T + R (p - c), using the matrix's fields as they are
                // named.
                sx = cx + S.Tx + S.R11 * qx + S.R12 * qy;
                sy = cy + S.Ty + S.R21 * qx + S.R22 * qy;
            }, "flag " + std::to_string(flag));
        }
        // M with flag 0 and its inverse used as the source map agree.
        DevVector<float> din(im), a(im.size()), b(im.size());
        hcuda_2d_transform(din.p, a.p, NX, NY, cx, cy, M, 0);
        // Flag 3 is checked only in this comparison, not against the double reference.
        hcuda_2d_transform(din.p, b.p, NX, NY, cx, cy, get_reverse_tansmat2d(M), 3);
        const auto ha = a.host(), hb = b.host();
        for (size_t i = 0; i < ha.size(); ++i) EXPECT_NEAR(ha[i], hb[i], 1e-6) << i;
    }
    // A quarter turn about the centre of an odd square image and back again
    // returns every pixel off the border (a border pixel may land a rounding
    // error outside the image).
    const int n = 9;
    const auto sq = random_image(n, n, 3);
    DevVector<float> din(sq), mid(sq.size()), back(sq.size());
    const RT_Mat2D quarter = get_rottrans_tansmat2d(90, 0, 0);
    // (4, 4) is the middle pixel of the 9 x 9 image, so the quarter turn maps pixel centres onto
    // pixel centres.
    hcuda_2d_transform(din.p, mid.p, n, n, 4.f, 4.f, quarter, 0);
    hcuda_2d_transform(mid.p, back.p, n, n, 4.f, 4.f, get_reverse_tansmat2d(quarter), 0);
    const auto hb = back.host();
    for (int y = 1; y < n - 1; ++y)
        for (int x = 1; x < n - 1; ++x) EXPECT_NEAR(hb[y * n + x], sq[y * n + x], 1e-5) << x << "," << y;
}

TEST(Geometry, IdentityOperationsReproduceTheInputExactly)
{
    const int nx = 13, ny = 9;
    const auto im = random_image(nx, ny, 9);
    DevVector<float> din(im), out(im.size());
    // Resets the output to 7 after each check, so the next operation passes only if it writes
    // every pixel.
    auto expect_input = [&](const char* what) {
        // Compares whole vectors for exact equality: an identity operation must reproduce the
        // input's bits, not just come close.
        EXPECT_EQ(out.host(), im) << what;
        hcuda_memset_float(out.p, 7.f, im.size());
    };
    hcuda_2d_rotate(din.p, out.p, nx, ny, 0.f);
    expect_input("rotate 0");
    LAUNCH_2D(cuda_2d_translate, din.p, out.p, nx, ny, 0.f, 0.f);
    expect_input("translate 0");
    // The scale entry point takes the output first, the reverse of rotate and transform, so here
    // din receives the result from out.
    hcuda_2d_scale(out.p, din.p, nx, ny, 1.f);
    expect_input("scale 1");
    hcuda_2d_transform(din.p, out.p, nx, ny, 6.f, 4.f, RT_Mat2D(1, 0, 0, 1, 0, 0), 0);
    expect_input("identity transform");

    // A whole-pixel shift copies; the uncovered columns are 0.
    LAUNCH_2D(cuda_2d_translate, din.p, out.p, nx, ny, 2.f, 0.f);
    cudaDeviceSynchronize();
    auto h = out.host();
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) EXPECT_EQ(h[y * nx + x], x < 2 ? 0.f : im[y * nx + x - 2]);
    // The last column itself is inside; a thousandth beyond it is not.
    LAUNCH_2D(cuda_2d_translate_x, din.p, out.p, nx, ny, -0.001f);
    cudaDeviceSynchronize();
    h = out.host();
    for (int y = 0; y < ny; ++y) {
        EXPECT_EQ(h[y * nx + nx - 1], 0.f);
        EXPECT_NE(h[y * nx + nx - 2], 0.f);
    }
}

TEST(Geometry, NonFiniteSourcePointsGiveZeros)
{
    const int nx = 13, ny = 9;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto im = random_image(nx, ny, 21);
    DevVector<float> din(im), out(im.size());
    auto expect_zeros = [&](const char* what) {
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (float v : out.host()) ASSERT_EQ(v, 0.f) << what;
        hcuda_memset_float(out.p, 7.f, im.size());
    };
    // Pre-fills the output so the first check can tell zeros written by the kernel from untouched
    // memory.
    hcuda_memset_float(out.p, 7.f, im.size());
    // The determinant is 1*4 - 2*2 = 0, so flag 0, which uses the inverse of M, has no usable
    // source map and must still produce zeros.
    hcuda_2d_transform(din.p, out.p, nx, ny, 6.f, 4.f, RT_Mat2D(1, 2, 2, 4, 0, 0), 0);
    expect_zeros("singular matrix");
    hcuda_2d_transform(din.p, out.p, nx, ny, 6.f, 4.f, RT_Mat2D(0, 0, 0, 0, 0, 0), 0);
    expect_zeros("zero matrix");
    hcuda_2d_rotate(din.p, out.p, nx, ny, nan);
    expect_zeros("NaN angle");
    hcuda_2d_rotate(din.p, out.p, nx, ny, inf);
    expect_zeros("infinite angle");
    LAUNCH_2D(cuda_2d_translate, din.p, out.p, nx, ny, nan, 0.f);
    expect_zeros("NaN shift");
    // A NaN in the arc angle or the centre must also give zeros, not NaN means.
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, 6.f, 4.f, nan);
    expect_zeros("NaN arc");
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, nan, 4.f, 30.f);
    expect_zeros("NaN centre");
}

// Arc average in double: samples at theta = -A + k / r while theta < A, with
// A = |angle| (an arc past a half turn samples its overlap twice); the weight
// starts at 1e-5. `ambiguous` is set when a float evaluation could count one
// sample more or less.
double ref_arc_average(const std::vector<float>& im, int nx, int ny, double cx, double cy, double deg, int x, int y,
                       bool& ambiguous)
{
    // Rounds the angle through float before widening, so the reference walks the same arc the
    // float argument describes.
    const double A = std::fabs((double)(float)(deg * kDeg));
    const double qx = x - cx, qy = y - cy, r = std::sqrt(qx * qx + qy * qy);
    // The starting weight is the float 1e-5, so a pixel with no in-bounds sample comes out as 0 /
    // 1e-5 = 0.
    double sum = 0, weight = (double)0.00001f;
    // Pixels within one pixel of the centre, and any zero angle, take no samples, which is why deg
    // = 0 and the centre pixel give exactly 0.
    if (r > 1 && A > 0) {
        for (long k = 0;; ++k) {
            // Steps of 1/r radians keep samples about one pixel apart along the arc. For example,
            // r = 4 steps by 0.25 rad.
            const double t = -A + k / r;
            // When the last angle falls within 1e-4 of A, float evaluation might include or drop
            // that sample, so the pixel is flagged as ambiguous.
            if (std::fabs(t - A) < 1e-4) ambiguous = true;
            if (t >= A) break;
            const double sx = cx + qx * std::cos(t) + qy * std::sin(t), sy = cy + qy * std::cos(t) - qx * std::sin(t);
            if (edge_distance(nx, ny, sx, sy) < 1e-3) ambiguous = true;
            if (sx >= 0 && sx <= nx - 1 && sy >= 0 && sy <= ny - 1) {
                sum += ref_sample(im, nx, ny, sx, sy);
                weight += 1;
            }
        }
    }
    return sum / weight;
}

TEST(Geometry, ArcAverageMatchesTheReferenceAndIsBounded)
{
    const int nx = 24, ny = 19;
    const auto im = random_image(nx, ny, 31);
    DevVector<float> din(im), out(im.size());
    // A centre off the pixel grid, so no pixel sits exactly at r = 0.
    const float cx = 11.5f, cy = 8.25f;
    // Covers both signs, angles past a half turn and a full turn, and 1000 degrees, which goes
    // around more than twice.
    for (float deg : {0.f, 10.f, -45.f, 120.f, 180.f, 270.f, -300.f, 400.f, 1000.f}) {
        SCOPED_TRACE(deg);
        hcuda_memset_float(out.p, 7.f, im.size());
        LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, cx, cy, deg);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const auto h = out.host();
        int compared = 0;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                bool ambiguous = false;
                const double ref = ref_arc_average(im, nx, ny, cx, cy, deg, x, y, ambiguous);
                if (ambiguous) continue;
                ++compared;
                ASSERT_NEAR(h[y * nx + x], ref, 1e-4) << x << "," << y;
                // At zero angle the reference takes no samples, so the device value must be
                // exactly 0, not just near it.
                if (deg == 0.f) {
                    ASSERT_EQ(h[y * nx + x], 0.f);
                }
            }
        EXPECT_GT(compared, nx * ny / 2);
    }
    // The pixel at the centre is 0 for every angle.
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, 5.f, 7.f, 75.f);
    cudaDeviceSynchronize();
    EXPECT_EQ(out.host()[7 * nx + 5], 0.f);
}

TEST(Geometry, ArcAveragePastAHalfTurnSamplesTheOverlapAgain)
{
    // Three quarters of a turn on a small image of values about +-5: the
    // overlap of the arc with itself counts twice, so the mean differs from
    // the full-circle mean by far more than rounding.
    const int nx = 7, ny = 7;
    auto im = random_image(nx, ny, 77);
    // Scaling the values by 5 makes the double counting show clearly above the 1e-4 rounding
    // bound.
    for (float& v : im) v *= 5.f;
    DevVector<float> din(im), out(im.size());
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, 3.f, 3.f, 270.f);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto h = out.host();
    double most_from_full_circle = 0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            bool ambiguous = false;
            const double ref = ref_arc_average(im, nx, ny, 3, 3, 270, x, y, ambiguous);
            // 180 degrees samples from -pi to pi, which is one full circle. This call shares the
            // ambiguous flag, so a pixel is skipped if either reference is unsure.
            const double full = ref_arc_average(im, nx, ny, 3, 3, 180, x, y, ambiguous);
            if (ambiguous) continue;
            EXPECT_NEAR(h[y * nx + x], ref, 1e-4) << x << "," << y;
            most_from_full_circle = std::max(most_from_full_circle, std::fabs(ref - full));
        }
    // Requires at least one pixel to differ from the full-circle mean by more than 0.2.
    EXPECT_GT(most_from_full_circle, 0.2);
}

TEST(Geometry, ArcAverageOfAnAbsurdAngleEnds)
{
    // A huge angle walks the bounded number of steps and ends with finite
    // means; an infinite one has no finite source point and gives 0.
    const int nx = 4, ny = 3;
    const auto im = random_image(nx, ny, 5);
    DevVector<float> din(im), out(im.size());
    // The centre is the corner (0, 0), so radii reach across the whole 4 x 3 image.
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, 0.f, 0.f, 1e30f);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (float v : out.host()) EXPECT_TRUE(std::isfinite(v));
    LAUNCH_2D(cuda_2d_rotate_ave_anycenter, din.p, out.p, nx, ny, 0.f, 0.f, -std::numeric_limits<float>::infinity());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (float v : out.host()) EXPECT_EQ(v, 0.f);
}

TEST(Geometry, RescaleMatchesTheReferenceInEveryForm)
{
    const int nx = 13, ny = 9, nz = 3;
    const auto stack = random_image(nx, ny * nz, 41);
    for (float f : {0.5f, 0.73f, 1.5f, 2.f}) {
        SCOPED_TRACE(f);
        // Sizes truncate. For example, 13 * 0.73 = 9.49 gives 9 and 9 * 0.73 = 6.57 gives 6.
        const int Nx = (int)((float)nx * f), Ny = (int)((float)ny * f);
        // The reciprocal is rounded to float before widening, so the reference steps by the same
        // ratio the float factor gives.
        const double inv = (double)(1.f / f);
        // Pre-filled with 7 so pixels left unwritten by the host stack form show up in the
        // comparisons below.
        std::vector<float> host_out((size_t)Nx * Ny * nz, 7.f);
        gpu_2ds_scale(host_out.data(), stack.data(), nx, ny, nz, f);
        DevVector<float> din(stack), dout(host_out.size());
        hcuda_2ds_scale(dout.p, din.p, nx, ny, nz, f);
        // The device stack form must match the host stack form exactly.
        EXPECT_EQ(dout.host(), host_out);
        for (int z = 0; z < nz; ++z) {
            const std::vector<float> slice(stack.begin() + (size_t)nx * ny * z, stack.begin() + (size_t)nx * ny * (z + 1));
            std::vector<float> one((size_t)Nx * Ny);
            gpu_2d_scale(one.data(), slice.data(), nx, ny, f);
            for (int y = 0; y < Ny; ++y)
                for (int x = 0; x < Nx; ++x) {
                    // Centre maps to centre. For f = 0.5 on nx = 13 (Nx = 6), x = 0 reads 6 + (0 -
                    // 2.5) * 2 = 1.
                    const double sx = (nx - 1) * 0.5 + (x - (Nx - 1) * 0.5) * inv;
                    const double sy = (ny - 1) * 0.5 + (y - (Ny - 1) * 0.5) * inv;
                    const float got = host_out[(size_t)Nx * Ny * z + (size_t)y * Nx + x];
                    // Scaling one slice alone must give exactly the same pixels as that slice
                    // within the stack.
                    EXPECT_EQ(one[(size_t)y * Nx + x], got);
                    if (edge_distance(nx, ny, sx, sy) < 1e-3) continue;
                    ASSERT_NEAR(got, ref_sample(slice, nx, ny, sx, sy), 2e-5) << x << "," << y;
                }
        }
    }
    // 100 x 100 by one half: 50 x 50, pixel (0, 0) samples (0.5, 0.5).
    const auto big = random_image(100, 100, 2);
    std::vector<float> half(50 * 50);
    gpu_2d_scale(half.data(), big.data(), 100, 100, 0.5f);
    EXPECT_NEAR(half[0], (big[0] + big[1] + big[100] + big[101]) / 4, 1e-6);
}

TEST(Geometry, BadScaleFactorsAreRefused)
{
    // The threadsafe style re-runs the test binary for each death check rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto im = random_image(9, 7, 1);
    std::vector<float> out(9 * 7 * 4);
    // Each factor here, from 0 and negatives to 0.05, NaN and infinity, must end the process with
    // exit code 1 and output matching "scal".
    for (float f : {0.f, -1.f, 0.05f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(f);
        EXPECT_EXIT((iotest::stdout_to_stderr(), gpu_2d_scale(out.data(), im.data(), 9, 7, f)), testing::ExitedWithCode(1), "scal");
        EXPECT_EXIT((iotest::stdout_to_stderr(), gpu_2ds_scale(out.data(), im.data(), 9, 7, 1, f)), testing::ExitedWithCode(1), "scal");
    }
}

} // namespace
