// Amplitude, centring, half/full-plane and complex normalisation kernels.
#include "spectra/spectrum_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "spectra_test_util.h"

namespace {

std::vector<float2> random_complex(size_t n, unsigned seed)
{
    auto v = random_floats(2 * n, -3.f, 3.f, seed);
    std::vector<float2> c(n);
    for (size_t i = 0; i < n; i++) c[i] = make_float2(v[2 * i], v[2 * i + 1]);
    return c;
}

double amp(float2 v) { return std::sqrt((double)v.x * v.x + (double)v.y * v.y); }

// Closeness of a single-precision result to a double reference (relative,
// with an absolute floor for logarithms near zero).
void expect_close(float got, double want, double rel, const char* what, size_t i)
{
    if (std::isinf(want) || std::isnan(want)) {
        EXPECT_TRUE(same_float(got, (float)want)) << what << " at " << i << ": " << got << " vs " << want;
        return;
    }
    EXPECT_NEAR(got, want, rel * (std::fabs(want) + 1.0)) << what << " at " << i;
}

} // namespace

// Each 1-D kernel against a host loop in double, over sizes around a block.
TEST(SpectrumKernels, OneDimensionalFamilyAgainstHostLoops)
{
    struct Case {
        const char* name;
        std::function<void(float*, const float2*, int, const float*)> run;
        bool centred, accumulates;
        std::function<double(float2, double, double)> ref;   // (value, old acc, weight)
    };
    const float w = 0.37f;
    const std::vector<Case> cases = {
        {"mod", [](float* o, const float2* in, int n, const float*) { hcuda_complex_mod(in, o, n); }, false, false,
         [](float2 v, double, double) { return amp(v); }},
        {"mod_square", [](float* o, const float2* in, int n, const float*) { hcuda_complex_mod_square(in, o, n); },
         false, false, [](float2 v, double, double) { return (double)v.x * v.x + (double)v.y * v.y; }},
        {"logmod", [](float* o, const float2* in, int n, const float*) { hcuda_complex_logmod(in, o, n); }, false,
         false, [](float2 v, double, double) { return std::log(amp(v)); }},
        {"logmod_forced_positive",
         [](float* o, const float2* in, int n, const float*) { hcuda_complex_logmod_forced_positive(in, o, n); },
         false, false, [](float2 v, double, double) { return std::log(amp(v) + 1.0); }},
        {"mod_center_swap",
         [](float* o, const float2* in, int n, const float*) { hcuda_complex_mod_center_swap(o, in, n); }, true,
         false, [](float2 v, double, double) { return amp(v); }},
        {"mod_addto_center_swap",
         [](float* o, const float2* in, int n, const float*) { hcuda_complex_mod_addto_center_swap(o, in, n); },
         true, true, [](float2 v, double acc, double) { return acc + amp(v); }},
        {"mod_weighted_addto_center_swap",
         [w](float* o, const float2* in, int n, const float*) {
             hcuda_complex_mod_weighted_addto_center_swap(o, in, n, w);
         },
         true, true, [w](float2 v, double acc, double) { return acc + amp(v) * (double)w; }},
        {"mod_Ws_addto_center_swap",
         [](float* o, const float2* in, int n, const float* W) { hcuda_complex_mod_Ws_addto_center_swap(o, in, n, W); },
         true, true, [](float2 v, double acc, double wj) { return acc + amp(v) * wj; }},
        {"logmod_center_swap",
         [](float* o, const float2* in, int n, const float*) { hcuda_complex_logmod_center_swap(o, in, n); }, true,
         false, [](float2 v, double, double) { return std::log(amp(v)); }},
    };
    for (int n : {1, 7, 1023, 1024, 1025, 20 * 1024 + 3}) {
        const auto in = random_complex(n, 11u + n);
        const auto acc0 = random_floats(n, 0.f, 5.f, 99u + n);
        const auto W = random_floats(n, 0.f, 2.f, 7u + n);
        DevBuf<float2> din(in);
        DevBuf<float> dW(W);
        for (const auto& c : cases) {
            DevBuf<float> dout(acc0);
            c.run(dout.p, din.p, n, dW.p);
            const auto out = dout.download();
            const unsigned half = (unsigned)n / 2;
            for (int i = 0; i < n; i++) {
                const size_t j = c.centred ? ((unsigned)i + half) % (unsigned)n : (size_t)i;
                const double want = c.ref(in[i], acc0[j], W[j]);
                expect_close(out[j], want, 4e-7, c.name, j);
            }
        }
    }
}

// The run form adds |in_0[i]| + |in_1[i]| + ... to acc[i] for i < n, whatever
// the number of values per thread and however the last thread's run is cut:
// bit for bit the single-rounding amplitudes added member after member,
// within 4e-7 of the double sum, and nothing beyond n written.
TEST(SpectrumKernels, AddtoRunsAnyValuesPerThread)
{
    for (int n : {1, 7, 1025, 20 * 1024 + 3})
        for (int count : {1, 3})
            for (int per : {1, 5, 2048}) {
                const int dist = n + 2;
                const auto in = random_complex((size_t)dist * count, 5u + n);
                auto acc0 = random_floats(n + 1, 0.f, 5.f, 17u + n);
                DevBuf<float2> din(in);
                DevBuf<float> dacc(acc0);
                const unsigned threads = (unsigned)((n + per - 1) / per);
                ZK_LAUNCH(cuda_complex_mod_addto_runs, zk_blocks_1d(threads, 256), 256, 0)(dacc.p, din.p, n, dist,
                                                                                             count, per);
                cudaDeviceSynchronize();
                const auto out = dacc.download();
                for (int i = 0; i < n; i++) {
                    float want = acc0[i];
                    double ref = acc0[i];
                    for (int k = 0; k < count; k++) {
                        want = want + hd_amplitude(in[(size_t)k * dist + i]);
                        ref += amp(in[(size_t)k * dist + i]);
                    }
                    ASSERT_TRUE(same_float(out[i], want)) << n << " " << count << " " << per << " " << i;
                    expect_close(out[i], ref, 4e-7 * count, "addto runs", i);
                }
                EXPECT_TRUE(same_float(out[n], acc0[n])) << n << " " << per;
            }
}

// Zero amplitude: ln 0 = -inf, and ln(0 + 1) = 0.
TEST(SpectrumKernels, LogOfZeroAmplitude)
{
    DevBuf<float2> in(std::vector<float2>{make_float2(0.f, 0.f), make_float2(0.f, -0.f)});
    DevBuf<float> out(2);
    hcuda_complex_logmod(in.p, out.p, 2);
    auto r = out.download();
    EXPECT_EQ(r[0], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(r[1], -std::numeric_limits<float>::infinity());
    hcuda_complex_logmod_forced_positive(in.p, out.p, 2);
    r = out.download();
    EXPECT_EQ(r[0], 0.f);
}

namespace {

// Complex values with parts of either sign whose magnitudes are spread
// evenly over the exponents: one part from 2^lo to 2^hi, the other (real or
// imaginary at random) from 2^lo2 to 2^hi.
std::vector<float2> spread_complex(size_t n, int lo, int hi, unsigned seed, int lo2 = 1000)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> e(lo, hi), e2(std::min(lo, lo2), hi), sign(-1.0, 1.0);
    auto part = [&](std::uniform_real_distribution<double>& d) { return (float)std::copysign(std::exp2(d(g)), sign(g)); };
    std::vector<float2> v(n);
    for (auto& c : v) {
        const float a = part(e), b = part(e2);
        c = sign(g) < 0 ? make_float2(a, b) : make_float2(b, a);
    }
    return v;
}

} // namespace

// The amplitude is one fused multiply-add of re*re onto im*im, then sqrt,
// bit for bit, for parts of every size up to 2^62 (and its unfused twin is
// re*re + im*im, then sqrt): the pipeline's spectra are formed as ever.
TEST(SpectrumKernels, AmplitudeIsFusedThenRounded)
{
    std::vector<float2> in = random_complex(4096, 5u);
    for (const float2& v : spread_complex(1 << 16, -60, 62, 6u)) in.push_back(v);
    for (const float2& v : spread_complex(4096, -149, 62, 7u)) in.push_back(v);
    in.push_back(make_float2(0x1p62f, -0x1p62f));
    DevBuf<float2> din(in);
    DevBuf<float> out(in.size());
    hcuda_complex_mod(din.p, out.p, (int)in.size());
    const auto r = out.download();
    for (size_t i = 0; i < in.size(); i++) {
        const float yy = in[i].y * in[i].y;
        const float want = std::sqrt(std::fma(in[i].x, in[i].x, yy));
        ASSERT_EQ(float_bits(r[i]), float_bits(want)) << i;
        const float xx = in[i].x * in[i].x;
        ASSERT_EQ(float_bits(hd_amplitude_unfused(in[i])), float_bits(std::sqrt(xx + yy))) << i;
    }
}

// Parts beyond 2^62, up to the float limit, whose squares overflow a float:
// the amplitude is that of the double-precision hypot within one float
// rounding (2^-23 relative), through the kernels too; it is infinite only
// where the true amplitude is beyond the float limit, as hypot's is.
TEST(SpectrumKernels, AmplitudeDoesNotOverflow)
{
    std::vector<float2> in = spread_complex(1 << 14, 62, 127, 8u);
    for (const float2& v : spread_complex(1 << 12, 62, 127, 9u, -149)) in.push_back(v);
    const float big = std::numeric_limits<float>::max();
    for (float2 v : {make_float2(big, 0.f), make_float2(0.f, -big), make_float2(3e38f, 1e38f),
                     make_float2(2.048e19f, 0.f), make_float2(1.3e19f, -1.3e19f), make_float2(big, 1e-45f)})
        in.push_back(v);
    DevBuf<float2> din(in);
    DevBuf<float> mod(in.size()), logmod(in.size()), acc(std::vector<float>(in.size(), 0.f));
    hcuda_complex_mod(din.p, mod.p, (int)in.size());
    hcuda_complex_logmod(din.p, logmod.p, (int)in.size());
    hcuda_complex_mod_addto_center_swap_batch(acc.p, din.p, (int)in.size(), 1);
    const auto m = mod.download(), l = logmod.download(), a = acc.download();
    const unsigned half = (unsigned)in.size() / 2;
    for (size_t i = 0; i < in.size(); i++) {
        const double want = std::hypot((double)in[i].x, (double)in[i].y);
        const size_t j = ((unsigned)i + half) % (unsigned)in.size();
        if (want > big) {
            EXPECT_TRUE(std::isinf(m[i]) && std::isinf(hd_amplitude_unfused(in[i]))) << i;
            continue;
        }
        for (double got : {(double)m[i], (double)a[j], (double)hd_amplitude_unfused(in[i])})
            ASSERT_NEAR(got, want, 0x1p-23 * want) << i << ": " << in[i].x << ", " << in[i].y;
        ASSERT_NEAR(l[i], std::log(want), 1e-6 * std::fabs(std::log(want)) + 1e-7) << i;
    }
}

// A centre swap of 20 elements (5 columns x 4 rows) moves row 0 to row 2.
TEST(SpectrumKernels, CentreSwapMovesHalfTheElements)
{
    std::vector<float2> in(20);
    for (int i = 0; i < 20; i++) in[i] = make_float2((float)i, 0.f);
    DevBuf<float2> din(in);
    DevBuf<float> out(20);
    hcuda_complex_mod_center_swap(out.p, din.p, 20);
    const auto r = out.download();
    for (int i = 0; i < 20; i++) EXPECT_EQ(r[(i + 10) % 20], (float)i);
    EXPECT_EQ(r[10], 0.f);
}

// Odd element counts rotate by n/2 rounded down.
TEST(SpectrumKernels, Complex2dCentreSwapAndNorm)
{
    for (auto [nx, ny] : {std::pair{5, 4}, std::pair{3, 3}, std::pair{17, 9}}) {
        const int m = nx * ny;
        const auto in = random_complex(m, 3u + m);
        DevBuf<float2> din(in);
        DevBuf<float2> out(m);
        const float f = 3.f;
        hcuda_complex2d_center_swap(out.p, din.p, nx, ny);
        auto r = out.download();
        for (int i = 0; i < m; i++) {
            const int j = (i + m / 2) % m;
            EXPECT_EQ(r[j].x, in[i].x);
            EXPECT_EQ(r[j].y, in[i].y);
        }
        hcuda_complex2d_center_swap_norm(out.p, din.p, nx, ny, f);
        r = out.download();
        for (int i = 0; i < m; i++) {
            const int j = (i + m / 2) % m;
            EXPECT_EQ(r[j].x, in[i].x / f);
            EXPECT_EQ(r[j].y, in[i].y / f);
        }
        hcuda_complex2d_norm(out.p, din.p, nx, ny, f);
        r = out.download();
        for (int i = 0; i < m; i++) {
            EXPECT_EQ(r[i].x, in[i].x / f);
            EXPECT_EQ(r[i].y, in[i].y / f);
        }
        hcuda_complex2d_norm_inplace(din.p, nx, ny, f);
        r = din.download();
        for (int i = 0; i < m; i++) EXPECT_EQ(r[i].y, in[i].y / f);
    }
}

// Rows rotate by ny/2 in the float centre swap (launched by its callers).
TEST(SpectrumKernels, FloatCentreSwapRotatesRows)
{
    const int nx = 5, ny = 6;
    const auto in = random_floats(nx * ny, -1.f, 1.f, 2u);
    DevBuf<float> din(in), dout(nx * ny);
    ZK_LAUNCH(cuda_float_center_swap, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(din.p, dout.p, nx, ny);
    cudaDeviceSynchronize();
    const auto r = dout.download();
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) EXPECT_EQ(r[((y + 3) % ny) * nx + x], in[y * nx + x]);
}

// Half-to-full expansion against the frequency definition of the full plane.
TEST(SpectrumKernels, HalfToFullAndBack)
{
    for (auto [nx, ny] : {std::pair{8, 4}, std::pair{16, 16}, std::pair{6, 10}, std::pair{32, 8}}) {
        const int nxh = nx / 2 + 1;
        const auto H = random_floats((size_t)nxh * ny, -2.f, 2.f, 17u + nx * ny);
        DevBuf<float> dH(H), dfull((size_t)nx * ny);
        hcuda_2d_fft_amp_half2full(dfull.p, dH.p, nx, ny);
        const auto P = dfull.download();
        for (int r = 0; r < ny; r++) {
            const int ky = r - ny / 2;
            for (int c = 0; c < nx; c++) {
                const int kx = c - (nx / 2 - 1);
                float want;
                if (kx >= 0) {
                    want = H[r * nxh + kx];
                } else {
                    // Friedel mate (-kx, -ky), with ky = -ny/2 its own mate.
                    int mky = -ky;
                    if (mky == ny / 2) mky = -ny / 2;
                    want = H[(mky + ny / 2) * nxh + (-kx)];
                }
                ASSERT_EQ(P[r * nx + c], want) << nx << "x" << ny << " at " << c << "," << r;
            }
        }
        // Folding back gives the half spectrum again, and touches only it.
        std::vector<float> guard((size_t)nxh * ny + 64, 123.f);
        DevBuf<float> dback(guard);
        hcuda_2d_fft_amp_full2half(dback.p, dfull.p, nx, ny);
        const auto B = dback.download();
        for (int i = 0; i < nxh * ny; i++) ASSERT_EQ(B[i], H[i]);
        for (size_t i = (size_t)nxh * ny; i < B.size(); i++) ASSERT_EQ(B[i], 123.f);
    }
}

// The worked example: nx = 8, ny = 4.
TEST(SpectrumKernels, HalfToFullWorkedExample)
{
    const int nx = 8, ny = 4, nxh = 5;
    std::vector<float> H(nxh * ny);
    for (int i = 0; i < nxh * ny; i++) H[i] = (float)i;
    DevBuf<float> dH(H), dfull(nx * ny);
    hcuda_2d_fft_amp_half2full(dfull.p, dH.p, nx, ny);
    const auto P = dfull.download();
    for (int r = 0; r < ny; r++) {
        EXPECT_EQ(P[r * nx + 3], H[r * nxh + 0]);
        EXPECT_EQ(P[r * nx + 7], H[r * nxh + 4]);
    }
    EXPECT_EQ(P[1 * nx + 0], H[3 * nxh + 3]);
    EXPECT_EQ(P[0 * nx + 2], H[0 * nxh + 1]);
}

// Complex mean over a stack, summed in order of k; nz = 1 copies.
TEST(SpectrumKernels, ComplexStackMean)
{
    const int nx = 19, ny = 5;
    for (int nz : {1, 3}) {
        const auto in = random_complex((size_t)nx * ny * nz, 8u + nz);
        DevBuf<float2> din(in), dout((size_t)nx * ny);
        ZK_LAUNCH(cuda_c2ds_ave, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(dout.p, din.p, nx, ny, nz);
        cudaDeviceSynchronize();
        const auto r = dout.download();
        for (int i = 0; i < nx * ny; i++) {
            float sr = 0.f, si = 0.f;
            for (int k = 0; k < nz; k++) {
                sr += in[(size_t)k * nx * ny + i].x;
                si += in[(size_t)k * nx * ny + i].y;
            }
            EXPECT_EQ(r[i].x, sr / (float)nz);
            EXPECT_EQ(r[i].y, si / (float)nz);
            if (nz == 1) {
                EXPECT_EQ(r[i].x, in[i].x);
            }
        }
    }
}
