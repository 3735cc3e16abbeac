// Numeric helpers and electron optics, against values worked independently
// (physical constants, double-precision formulas, exact bilinear fields).
#include "common/numerics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Relativistic electron wavelength in A from the physical constants.
double lambda_from_constants(double kV)
{
    const double h = 6.62607015e-34, m0 = 9.1093837015e-31, e = 1.602176634e-19, c = 299792458.0;
    const double V = kV * 1000.0;
    return h / std::sqrt(2.0 * m0 * e * V * (1.0 + e * V / (2.0 * m0 * c * c))) * 1e10;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(Numerics, PeriodicEquivalent)
{
    struct Case { float x, a, b, want; } cases[] = {
        {370, 0, 360, 10}, {-10, 0, 360, 350}, {360, 0, 360, 0}, {5, 360, 0, 5}, {7, 3, 3, 7},
        {0, 0, 360, 0}, {-360, 0, 360, 0}, {-720, 0, 360, 0}, {725, 0, 360, 5}, {-0.5f, 0, 1, 0.5f},
        {2.25f, -1, 1, 0.25f}, {-3, -1, 1, -1}, {1, -1, 1, -1}, {400, 360, 0, 40},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(hd_periodic_equivalent(c.x, c.a, c.b), c.want) << c.x;

    // Against floor-based wrapping in double precision, over a sweep.
    for (float x = -1000.f; x <= 1000.f; x += 7.3f) {
        const double lo = 20.0, P = 250.0;
        const double want = x - std::floor((x - lo) / P) * P;
        const float got = hd_periodic_equivalent(x, 270.f, 20.f);
        EXPECT_NEAR(got, want, 1e-3) << x;
        EXPECT_GE(got, 20.f);
        EXPECT_LT(got, 270.f);
    }
}

TEST(Numerics, AstigmatismAngleFolding)
{
    struct Case { float angle, want; } cases[] = {
        {90, -90}, {-90, -90}, {135, -45}, {-100, 80}, {0, 0}, {89.5f, 89.5f}, {180, 0}, {-270, -90},
        {450, -90}, {275, -85}, {265, 85},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(hd_mod_angle_m90_p90(c.angle), c.want) << c.angle;
}

TEST(Numerics, GaussiansAreNotDividedBySigma)
{
    EXPECT_DOUBLE_EQ(guas(0.0, 2.0), 0.39894228);
    EXPECT_FLOAT_EQ(guasf(0.f, 2.f), 0.3989423f);
    const double inv_sqrt_2pi = 1.0 / std::sqrt(2.0 * M_PI);
    struct Case { double x, sigma; } cases[] = {{0.5, 1}, {-1.5, 2}, {3, 0.7}, {10, 4}, {0.1, 0.05}};
    for (const Case& c : cases) {
        const double want = inv_sqrt_2pi * std::exp(-c.x * c.x / (2 * c.sigma * c.sigma));
        EXPECT_NEAR(guas(c.x, c.sigma), want, 1e-8 * want + 1e-300) << c.x;
        EXPECT_NEAR(guasf((float)c.x, (float)c.sigma), want, 1e-6 * want) << c.x;
    }
}

// The lane exponential stays within 2 ulp of exp in double over the float
// range, and clamps below it.
TEST(Numerics, LaneExponentialWithinTwoUlp)
{
    const auto hd_expf_lanes = [](float x) {
        float e;
        hd_expf_of(e, x);
        return e;
    };
    double worst = 0;
    for (int i = 0; i <= 400000; ++i) {
        const float x = -87.0f + 175.0f * (float)i / 400000.0f;
        const double want = std::exp((double)x);
        const double ulp = std::ldexp(1.0, std::ilogb(want) - 23);
        worst = std::max(worst, std::fabs((double)hd_expf_lanes(x) - want) / ulp);
    }
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(hd_expf_lanes(0.0f), 1.0f);
    EXPECT_EQ(hd_expf_lanes(-1000.0f), hd_expf_lanes(-87.3f));
    EXPECT_GT(hd_expf_lanes(-1000.0f), 0.0f);
}

// The lane sine and cosine are within 0.5 ulp of sin and cos in double (the
// correctly rounded float): on random arguments of every magnitude up to the
// lane limit and on runs of consecutive floats next to multiples of pi/2,
// where the reduced argument is smallest. Larger arguments take the library
// path and give the double results rounded.
TEST(Numerics, LaneSineAndCosineCorrectlyRounded)
{
    std::vector<float> xs = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-45f, kSincosLanesMax, -kSincosLanesMax};
    std::mt19937 g(11);
    std::uniform_real_distribution<double> mag(-20.0, std::log(1e5));
    for (int i = 0; i < 600000; ++i) xs.push_back((float)((i & 1 ? -1.0 : 1.0) * std::exp(mag(g))));
    for (int k = 1; k < 63000; k += 37) {
        float x = (float)(k * 1.5707963267948966);
        for (int j = 0; j < 8; ++j) x = std::nextafter(x, 0.0f);
        for (int j = 0; j < 16; ++j, x = std::nextafter(x, 1e6f)) {
            xs.push_back(x);
            xs.push_back(-x);
        }
    }
    double worst = 0;
    long long off = 0;
    for (const float x : xs) {
        float s = 0, c = 0;
        hd_sincosf_lanes(x, s, c);
        const double ws = std::sin((double)x), wc = std::cos((double)x);
        for (const auto& [got, want] : {std::make_pair(s, ws), std::make_pair(c, wc)}) {
            const double ulp = std::ldexp(1.0, std::max(std::ilogb(want), -126) - 23);
            worst = std::max(worst, std::fabs((double)got - want) / ulp);
            off += got != (float)want;
        }
    }
    EXPECT_LE(worst, 0.5 + 1e-9);
    EXPECT_LE(off, (long long)xs.size() / 100000) << "of " << 2 * xs.size();
    EXPECT_TRUE(std::signbit([] { float s, c; hd_sincosf_lanes(-0.0f, s, c); return s; }()));
    for (const float x : {0.5f, -3.0f, 2.5e5f, -7.0e8f, 1.0e20f}) {
        float s = 0, c = 0;
        hd_sincosf(x, s, c);
        EXPECT_EQ(s, (float)std::sin((double)x)) << x;
        EXPECT_EQ(c, (float)std::cos((double)x)) << x;
    }
}

TEST(Numerics, BFactorEnvelope)
{
    struct Case { float s, B; double want; } cases[] = {
        {0, 0, 1}, {0, 100, 1}, {0, -300, 1}, {0.5f, 100, std::exp(-6.25)}, {0.25f, 200, std::exp(-3.125)},
        {0.1f, -50, std::exp(0.125)},
    };
    for (const Case& c : cases) EXPECT_NEAR(hd_bfac(c.s, c.B), c.want, 1e-6 * c.want) << c.s << " " << c.B;
}

TEST(Numerics, LinearAndOneDimensionalInterpolation)
{
    EXPECT_FLOAT_EQ(linear_interpolation(2, 6, 0.25f), 3);
    EXPECT_FLOAT_EQ(linear_interpolation(2, 6, 0), 2);
    EXPECT_FLOAT_EQ(linear_interpolation(2, 6, 1), 6);

    // The value past the last sample is NaN: an integral x must not read it.
    const float p[] = {1, 4, 10, kNaN};
    struct Case { float x, want; } cases[] = {{0, 1}, {1, 4}, {2, 10}, {0.5f, 2.5f}, {1.75f, 8.5f}, {1.25f, 5.5f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(hd_1d_frac_value(p, c.x), c.want) << c.x;
    const float q[] = {0, 0, 2, 6};
    EXPECT_FLOAT_EQ(hd_1d_frac_value(q, 2.25f), 0.75f * 2 + 0.25f * 6);
}

TEST(Numerics, BilinearAndTrilinearReproduceMultilinearFields)
{
    // f = a + b x + c y + d x y is reproduced exactly by bilinear weights.
    auto f2 = [](double x, double y) { return 1.5 + 2.0 * x - 0.5 * y + 0.25 * x * y; };
    const double tx_list[] = {0, 0.25, 0.5, 0.8, 1};
    for (double tx : tx_list)
        for (double ty : tx_list) {
            const float got = bilinear_interpolation((float)f2(0, 0), (float)f2(1, 0), (float)f2(0, 1), (float)f2(1, 1),
                                                     (float)tx, (float)ty);
            EXPECT_NEAR(got, f2(tx, ty), 1e-5) << tx << " " << ty;
        }
    auto f3 = [](double x, double y, double z) {
        return 0.5 + x - 2 * y + 3 * z + 0.5 * x * y - 0.75 * y * z + 0.25 * x * z + 0.125 * x * y * z;
    };
    for (double tx : tx_list)
        for (double tz : tx_list) {
            const double ty = 1 - tx;
            const float got = trilinear_interpolation(
                (float)f3(0, 0, 0), (float)f3(1, 0, 0), (float)f3(0, 1, 0), (float)f3(1, 1, 0), (float)f3(0, 0, 1),
                (float)f3(1, 0, 1), (float)f3(0, 1, 1), (float)f3(1, 1, 1), (float)tx, (float)ty, (float)tz);
            EXPECT_NEAR(got, f3(tx, ty, tz), 1e-5) << tx << " " << ty << " " << tz;
        }
}

TEST(Numerics, GridInterpolation)
{
    // A 5 x 4 grid of a bilinear field, with a NaN guard row past its end.
    const unsigned nx = 5, ny = 4;
    auto f = [](double x, double y) { return 3.0 - x + 2.0 * y + 0.5 * x * y; };
    std::vector<float> g(nx * ny + nx, kNaN);
    for (unsigned y = 0; y < ny; ++y)
        for (unsigned x = 0; x < nx; ++x) g[y * nx + x] = (float)f(x, y);
    struct Case { float x, y; } cases[] = {
        {0, 0}, {4, 3}, {4, 0}, {0, 3}, {2.5f, 1.5f}, {3.75f, 3}, {4, 2.25f}, {0.125f, 0.5f}, {1, 1},
    };
    for (const Case& c : cases) EXPECT_NEAR(hd_2d_frac_value(g.data(), nx, c.x, c.y), f(c.x, c.y), 1e-5) << c.x << "," << c.y;

    // A 4 x 3 x 3 volume, NaN past its last plane.
    const unsigned vx = 4, vy = 3, vz = 3;
    auto h = [](double x, double y, double z) { return 1 + x + 10 * y + 100 * z + x * y * z; };
    std::vector<float> v(vx * vy * vz + vx * vy, kNaN);
    for (unsigned z = 0; z < vz; ++z)
        for (unsigned y = 0; y < vy; ++y)
            for (unsigned x = 0; x < vx; ++x) v[(z * vy + y) * vx + x] = (float)h(x, y, z);
    struct Case3 { float x, y, z; } cases3[] = {
        {0, 0, 0}, {3, 2, 2}, {1.5f, 0.5f, 1.25f}, {3, 1.5f, 2}, {2.25f, 2, 0.5f}, {0.5f, 0.5f, 0.5f},
    };
    for (const Case3& c : cases3)
        EXPECT_NEAR(hd_3d_frac_value(v.data(), vx, vy, c.x, c.y, c.z), h(c.x, c.y, c.z), 1e-4)
            << c.x << "," << c.y << "," << c.z;
}

// The n points (xy[m], xy[n + m]) of the two grids stored as quads read as
// one vector V of n lanes: out[m] of the first grid, out[n + m] of the second.
template <class V> inline void probe_quads(float* out, const float* quads, unsigned nx, const float* xy)
{
    constexpr int n = (int)(sizeof(V) / sizeof(float));
    V x, y, v1, v2;
    memcpy(&x, xy, sizeof x);
    memcpy(&y, xy + n, sizeof y);
    if constexpr (n == 8) hd_2d_frac_quads8(quads, nx, x, y, v1, v2);
    else hd_2d_frac_quads16(quads, nx, x, y, v1, v2);
    memcpy(out, &v1, sizeof v1);
    memcpy(out + n, &v2, sizeof v2);
}

// Thread 0 reads 8 points.
ZK_KERNEL(k_quads8_probe, float* out, const float* quads, unsigned nx, const float* xy)
{
    if (ZK_GLOBAL_X != 0) return;
    probe_quads<zk_v8sf>(out, quads, nx, xy);
}

#ifdef ZK_HOST_BACKEND
// 16 points where the processor has 16-float registers.
ZK_WIDE16_HELPER void quads16_probe(float* out, const float* quads, unsigned nx, const float* xy)
{
    probe_quads<zk_v16sf>(out, quads, nx, xy);
}
#endif

// Two grids stored as quads, read 8 points at a time in either kernel body
// (and 16 at a time where the processor has 16-float registers):
// every lane is exactly what the one-grid read gives, and near a bilinear
// worked in double. The cases take whole x at the last column, whole y at the
// last row and the last pixel itself; the quads past the grids hold NaN,
// which must never reach a value.
TEST(Numerics, QuadGridsReadEightPointsAsOneGridEach)
{
    const unsigned nx = 5, ny = 4, n = nx * ny;
    std::vector<float> a(n), b(n), quads(4 * (n + 1), kNaN);
    for (unsigned i = 0; i < n; ++i) {
        a[i] = (float)std::sin(1.7 * i + 0.3) * 10.0f;
        b[i] = (float)std::cos(0.9 * i * i - 2.0) * 100.0f;
    }
    for (unsigned i = 0; i < n; ++i) {
        quads[4 * i] = a[i];
        quads[4 * i + 1] = b[i];
        if (i + nx < n) {
            quads[4 * i + 2] = a[i + nx];
            quads[4 * i + 3] = b[i + nx];
        }
    }
    const float points[2][16] = {
        // x of 8 points, then their y
        {4, 4, 2.25f, 0, 3.5f, 0, 4, 1, 3, 1.5f, 3, 0, 2.75f, 2.5f, 0, 3},
        {3.999f, 0.5f, 1.25f, 2, 3.5f, 0.001f, 2.5f, 3.75f, 2.999f, 2.5f, 0.75f, 1.5f, 0.001f, 3, 2.25f, 1},
    };
    const auto bilinear = [&](const std::vector<float>& g, double x, double y) {
        const unsigned ix = (unsigned)x, iy = (unsigned)y;
        const double fx = x - ix, fy = y - iy;
        const auto at = [&](unsigned xx, unsigned yy) { return (double)g[yy * nx + xx]; };
        const unsigned x1 = fx > 0 ? ix + 1 : ix, y1 = fy > 0 ? iy + 1 : iy;
        return (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(x1, iy)) + fy * ((1 - fx) * at(ix, y1) + fx * at(x1, y1));
    };
    float *d_quads = nullptr, *d_xy = nullptr, *d_out = nullptr;
    ASSERT_EQ(cudaMalloc(&d_quads, quads.size() * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_xy, 16 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_out, 16 * sizeof(float)), cudaSuccess);
    cudaMemcpy(d_quads, quads.data(), quads.size() * sizeof(float), cudaMemcpyHostToDevice);
    for (int wide = 0; wide < 2; ++wide) {
#ifdef ZK_HOST_BACKEND
        zk::set_wide_kernels(wide == 1);
#endif
        for (const auto& xy : points) {
            cudaMemcpy(d_xy, xy, sizeof xy, cudaMemcpyHostToDevice);
            ZK_LAUNCH(k_quads8_probe, 1, 1, 0)(d_out, d_quads, nx, d_xy);
            cudaDeviceSynchronize();
            float got[16];
            cudaMemcpy(got, d_out, sizeof got, cudaMemcpyDeviceToHost);
            for (int m = 0; m < 8; ++m) {
                const float x = xy[m], y = xy[8 + m];
                EXPECT_EQ(got[m], hd_2d_frac_value(a.data(), nx, x, y)) << wide << " " << x << "," << y;
                EXPECT_EQ(got[8 + m], hd_2d_frac_value(b.data(), nx, x, y)) << wide << " " << x << "," << y;
                EXPECT_NEAR(got[m], bilinear(a, x, y), 1e-5) << wide << " " << x << "," << y;
                EXPECT_NEAR(got[8 + m], bilinear(b, x, y), 1e-4) << wide << " " << x << "," << y;
            }
        }
    }
#ifdef ZK_HOST_BACKEND
    zk::set_wide_kernels(true);
    if (zk::wide16_cpu()) {
        // Both sets of 8 points as one set of 16.
        float xy[32], got[32];
        for (int m = 0; m < 8; ++m)
            for (int set = 0; set < 2; ++set) {
                xy[8 * set + m] = points[set][m];
                xy[16 + 8 * set + m] = points[set][8 + m];
            }
        quads16_probe(got, quads.data(), nx, xy);
        for (int m = 0; m < 16; ++m) {
            const float x = xy[m], y = xy[16 + m];
            EXPECT_EQ(got[m], hd_2d_frac_value(a.data(), nx, x, y)) << x << "," << y;
            EXPECT_EQ(got[16 + m], hd_2d_frac_value(b.data(), nx, x, y)) << x << "," << y;
        }
    }
#endif
    cudaFree(d_quads);
    cudaFree(d_xy);
    cudaFree(d_out);
}

TEST(Numerics, ComplexHelpers)
{
    struct Case { float ax, ay, bx, by; } cases[] = {{1, 2, 3, 4}, {-1.5f, 0.5f, 2, -3}, {0, 1, 0, 1}, {2, 0, 0, -2}};
    for (const Case& c : cases) {
        const std::complex<double> want = std::complex<double>(c.ax, c.ay) * std::complex<double>(c.bx, c.by);
        const float2 a = make_float2(c.ax, c.ay), b = make_float2(c.bx, c.by);
        const float2 p = hd_cXc(a, b), q = hd_cXrc(a, b), k = hd_conj(a);
        EXPECT_FLOAT_EQ(p.x, (float)want.real());
        EXPECT_FLOAT_EQ(p.y, (float)want.imag());
        EXPECT_FLOAT_EQ(q.x, p.x);
        EXPECT_FLOAT_EQ(q.y, p.y);
        EXPECT_EQ(k.x, c.ax);
        EXPECT_EQ(k.y, -c.ay);
    }
    const float phases[] = {0.f, 0.5f, 3.14159265f, -2.f};
    for (float phi : phases) {
        const float2 u = hd_p2c(phi);
        EXPECT_NEAR(u.x, std::cos((double)phi), 1e-6);
        EXPECT_NEAR(u.y, std::sin((double)phi), 1e-6);
    }
}

TEST(Numerics, TranslationPhaseWrapsUpperRows)
{
    const int nx = 10, ny = 8;
    const float sx = 1.5f, sy = -0.75f;
    const int wrapped[ny] = {0, 1, 2, 3, -4, -3, -2, -1};
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x <= nx / 2; ++x) {
            const double want = 2 * M_PI * ((double)x * sx / nx + (double)wrapped[y] * sy / ny);
            EXPECT_NEAR(translation_to_phase_shift_2d(x, y, nx, ny, sx, sy), want, 1e-6) << x << "," << y;
        }
    // Odd row count: rows below ny/2 (integer division) keep their index.
    EXPECT_NEAR(translation_to_phase_shift_2d(0, 3, 4, 7, 0, 1), 2 * M_PI * -4 / 7.0, 1e-6);
    EXPECT_NEAR(translation_to_phase_shift_2d(0, 2, 4, 7, 0, 1), 2 * M_PI * 2 / 7.0, 1e-6);
}

TEST(Numerics, TextBufferClearAndSwap)
{
    std::vector<char> buf(1030, 'x');
    strlempty(buf.data());
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(buf[k], 0);
    EXPECT_EQ(buf[1024], 'x');

    float a = 1.f, b = 2.f;
    swap_xy(a, b);
    EXPECT_EQ(a, 2.f);
    EXPECT_EQ(b, 1.f);
    swap_xy(a, a);
    EXPECT_EQ(a, 2.f);
}

TEST(Numerics, ElectronWavelength)
{
    // The values the system quotes, to single precision.
    EXPECT_NEAR(kV_to_lambda(200.f), 0.025079494f, 2e-9);
    EXPECT_NEAR(kV_to_lambda(300.f), 0.019687617f, 2e-9);
    // Against the relativistic formula from the physical constants (the
    // quoted constants are older, about 7e-6 apart).
    const float kVs[] = {80, 100, 120, 200, 300, 1000};
    for (float kV : kVs) {
        const double want = lambda_from_constants(kV);
        EXPECT_NEAR(kV_to_lambda(kV), want, 1e-5 * want) << kV;
    }
}

TEST(Numerics, CtfPhaseCoefficients)
{
    struct Case { float kV, Cs; } cases[] = {{300, 2.7f}, {200, 2.0f}, {300, 0.01f}, {300, 0}, {120, 6.3f}};
    for (const Case& c : cases) {
        const float lambda = kV_to_lambda(c.kV);
        const double l = lambda;
        const double want = M_PI / 2 * c.Cs * 1e7 * l * l * l;
        EXPECT_NEAR(hd_ctf_Ccs(c.Cs, lambda), want, 1e-6 * want + 1e-12) << c.kV << " " << c.Cs;
    }
    EXPECT_NEAR(hd_ctf_Ccs(2.7f, kV_to_lambda(300.f)), 323.64, 0.01);

    const float dzs[] = {0, 5000, 15060, 35000.5f, -2000};
    for (float dz : dzs) {
        const double want = M_PI * (double)kV_to_lambda(300.f) * dz;
        EXPECT_NEAR(hd_ctf_Cz(dz, kV_to_lambda(300.f)), want, 1e-6 * std::fabs(want)) << dz;
    }
}

// The helpers run inside kernels as well.
ZK_KERNEL(k_numerics_probe, float* out, const float* grid, unsigned nx, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) {
        const float x = 0.5f * (float)i;
        out[i] = hd_2d_frac_value(grid, nx, x, 0.5f) + hd_mod_angle_m90_p90(90.f + (float)i) + guasf(0.f, 1.f) +
                 kV_to_lambda(300.f);
    }
}

TEST(Numerics, UsableInKernels)
{
    const unsigned nx = 4;
    const size_t n = 7;
    float grid_h[8] = {0, 1, 2, 3, 10, 11, 12, 13};
    float *grid = nullptr, *out = nullptr;
    ASSERT_EQ(cudaMalloc(&grid, sizeof grid_h), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, n * sizeof(float)), cudaSuccess);
    cudaMemcpy(grid, grid_h, sizeof grid_h, cudaMemcpyHostToDevice);
    ZK_LAUNCH(k_numerics_probe, zk_blocks_1d(n), 1024, 0)(out, grid, nx, n);
    cudaDeviceSynchronize();
    std::vector<float> got(n);
    cudaMemcpy(got.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < n; ++i) {
        const double x = 0.5 * i;
        const double want = (x + 5.0) + (-90.0 + (double)i) + 0.3989423 + 0.019687617;
        EXPECT_NEAR(got[i], want, 1e-5) << i;
    }
    cudaFree(grid);
    cudaFree(out);
}
