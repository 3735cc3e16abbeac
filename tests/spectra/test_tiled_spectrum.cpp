// The tiled amplitude spectrum, its log and its box-mean background, against
// a reference computed here in double precision by direct DFTs.
#include "spectra/tiled_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "spectra/box_mean.h"
#include "spectra/spectrum_kernels.h"
#include "spectra_test_util.h"

namespace {

// Reference spectra of one call, in double precision.
struct RefSpectrum {
    std::vector<double> raw;    // (bx/2+1) x by
    std::vector<double> bgsub;  // (bx/2+1) x by
};

// Sum over tiles of |F_tile(kx, ky)| by direct DFT, for any signed kx, ky.
double tile_amplitude_sum(const std::vector<float>& img, int nx, int ny, int bx, int by, int step, int kx, int ky)
{
    double s = 0.0;
    for (int oy = 0; oy + by <= ny; oy += step)
        for (int ox = 0; ox + bx <= nx; ox += step) s += std::abs(direct_dft(img, nx, ox, oy, bx, by, kx, ky));
    return s;
}

// Clipped, half-open box mean of a plane in double.
std::vector<double> box_mean_ref(const std::vector<double>& P, int nx, int ny, int bx, int by)
{
    std::vector<double> B((size_t)nx * ny);
    const int hx = bx / 2, hy = by / 2;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            double s = 0.0;
            int cnt = 0;
            for (int v = std::max(0, y - hy); v < std::min(ny, y + hy); v++)
                for (int u = std::max(0, x - hx); u < std::min(nx, x + hx); u++) {
                    s += P[(size_t)v * nx + u];
                    cnt++;
                }
            B[(size_t)y * nx + x] = s / cnt;
        }
    return B;
}

// The whole definition: raw = ln(sum of amplitudes), centred; the full plane
// P(c, r) holds kx = c - (bx/2 - 1), ky = r - by/2 (computed directly, not by
// symmetry); background = clipped box mean of P; fold back.
RefSpectrum reference(const std::vector<float>& img, int nx, int ny, int bx, int by, int step, int conv)
{
    const int nxh = bx / 2 + 1;
    std::vector<double> P((size_t)bx * by);
    for (int r = 0; r < by; r++)
        for (int c = 0; c < bx; c++)
            P[(size_t)r * bx + c] = std::log(tile_amplitude_sum(img, nx, ny, bx, by, step, c - (bx / 2 - 1), r - by / 2));
    const auto B = box_mean_ref(P, bx, by, conv, conv);
    RefSpectrum out;
    out.raw.resize((size_t)nxh * by);
    out.bgsub.resize((size_t)nxh * by);
    for (int r = 0; r < by; r++)
        for (int x = 0; x < nxh; x++) {
            const size_t f = (size_t)r * bx + x + bx / 2 - 1;
            out.raw[(size_t)r * nxh + x] = P[f];
            out.bgsub[(size_t)r * nxh + x] = P[f] - B[f];
        }
    return out;
}

struct Spectra {
    std::vector<float> bgsub, raw;
};

Spectra run_two_output(const std::vector<float>& img, int nx, int ny, int bx, int by, int step, int conv)
{
    const size_t n = (size_t)(bx / 2 + 1) * by;
    DevBuf<float> mic(img), sb(n), sr(n);
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(mic.p, sb.p, sr.p, nx, ny, bx, by, step, conv);
    return Spectra{sb.download(), sr.download()};
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

} // namespace

// Several tiles with overlap on a small image, odd and even background boxes,
// non-square tiles: both outputs against the reference.
TEST(TiledSpectrum, TwoOutputsMatchDirectDft)
{
    struct Case { int nx, ny, bx, by, step, conv; };
    for (const Case& c : {Case{40, 36, 16, 16, 8, 4}, Case{40, 36, 16, 16, 8, 5}, Case{37, 29, 16, 8, 7, 2},
                          Case{24, 24, 12, 12, 12, 6}}) {
        const auto img = random_floats((size_t)c.nx * c.ny, 0.f, 10.f, 1u + c.conv);
        const auto ref = reference(img, c.nx, c.ny, c.bx, c.by, c.step, c.conv);
        const auto got = run_two_output(img, c.nx, c.ny, c.bx, c.by, c.step, c.conv);
        expect_near_all(got.raw, ref.raw, 2e-5, "raw");
        expect_near_all(got.bgsub, ref.bgsub, 2e-5, "bgsub");
    }
}

// The one-output form, the sum-only form with the in-place log and
// background, and the two-output form agree exactly; the result does not
// depend on the order in which blocks run.
TEST(TiledSpectrum, FormsAgreeExactly)
{
    const int nx = 70, ny = 52, bx = 32, by = 32, step = 16, conv = 6;
    const size_t n = (size_t)(bx / 2 + 1) * by;
    const auto img = random_floats((size_t)nx * ny, -1.f, 3.f, 42u);
    const auto two = run_two_output(img, nx, ny, bx, by, step, conv);

    DevBuf<float> mic(img), one(n), sum(n);
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg(mic.p, one.p, nx, ny, bx, by, step, conv);
    const auto h_one = one.download();
    hcuda_2d_gridfft_r2c_amp_ave(mic.p, sum.p, nx, ny, bx, by, step, conv);
    const auto h_sum = sum.download();
    hcuda_2d_fft_amp_log_subbg_inplace(sum.p, bx, by, conv);
    const auto h_inplace = sum.download();
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(same_float(h_one[i], two.bgsub[i])) << i;
        ASSERT_TRUE(same_float(h_inplace[i], two.bgsub[i])) << i;
        ASSERT_TRUE(same_float(std::log(h_sum[i]), two.raw[i])) << i;
    }
    // Background alone on the raw form gives the background-subtracted form.
    DevBuf<float> raw(two.raw), out(n);
    hcuda_2d_fft_amp_subbg(out.p, raw.p, bx, by, conv);
    const auto h_sub = out.download();
    hcuda_2d_fft_amp_subbg_inplace(raw.p, bx, by, conv);
    const auto h_sub_inplace = raw.download();
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(same_float(h_sub[i], two.bgsub[i])) << i;
        ASSERT_TRUE(same_float(h_sub_inplace[i], two.bgsub[i])) << i;
    }
#ifdef ZK_HOST_BACKEND
    zk::set_reverse_order(true);
    const auto rev = run_two_output(img, nx, ny, bx, by, step, conv);
    zk::set_reverse_order(false);
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(same_float(rev.raw[i], two.raw[i])) << i;
        ASSERT_TRUE(same_float(rev.bgsub[i], two.bgsub[i])) << i;
    }
#endif
}

// The tile-by-tile sum written out: one plan, one tile gathered row by row,
// one transform and one amplitude accumulation per tile, in tile order.
std::vector<float> tile_by_tile_sum(const std::vector<float>& img, int nx, int ny, int bx, int by, int step)
{
    const int n = (bx / 2 + 1) * by;
    DevBuf<float> mic(img), acc(std::vector<float>((size_t)n, 0.f)), tile((size_t)bx * by);
    DevBuf<float2> fft((size_t)n);
    cufftHandle plan;
    EXPECT_EQ(cufftPlan2d(&plan, by, bx, CUFFT_R2C), CUFFT_SUCCESS);
    for (int oy = 0; oy + by <= ny; oy += step)
        for (int ox = 0; ox + bx <= nx; ox += step) {
            for (int k = 0; k < by; k++)
                cudaMemcpy(tile.p + (size_t)k * bx, mic.p + (size_t)(oy + k) * nx + ox, sizeof(float) * bx,
                           cudaMemcpyDeviceToDevice);
            cufftExecR2C(plan, tile.p, fft.p);
            hcuda_complex_mod_addto_center_swap(acc.p, fft.p, n);
        }
    cufftDestroy(plan);
    return acc.download();
}

// Tiles transformed in batches add up, bit for bit, to the tile-by-tile sum,
// whatever sizes the calls before used (the work space is kept between calls),
// whether the transforms read the tiles out of the micrograph (rows, tiles
// and steps on 64-byte boundaries) or from copies of them.
TEST(TiledSpectrum, BatchesEqualTileByTileSums)
{
    struct Case { int nx, ny, bx, step; };
    const Case cases[] = {{200, 136, 64, 32}, {96, 96, 32, 16},  {200, 136, 64, 32}, {64, 64, 64, 64},
                          {160, 96, 48, 24},  {256, 160, 64, 48}, {96, 96, 32, 16}};
    for (const Case& c : cases) {
        const size_t n = (size_t)(c.bx / 2 + 1) * c.bx;
        const auto img = random_floats((size_t)c.nx * c.ny, -1.f, 2.f, unsigned(c.nx + c.bx));
        const auto ref = tile_by_tile_sum(img, c.nx, c.ny, c.bx, c.bx, c.step);
        DevBuf<float> mic(img), sum(n);
        hcuda_2d_gridfft_r2c_amp_ave(mic.p, sum.p, c.nx, c.ny, c.bx, c.bx, c.step, 6);
        const auto got = sum.download();
        for (size_t i = 0; i < n; i++) ASSERT_TRUE(same_float(got[i], ref[i])) << c.nx << " " << c.bx << " " << i;
    }
}

// One tile equal to the image: the raw form is ln|F| of the whole image.
TEST(TiledSpectrum, OneTileIsTheWholeImage)
{
    for (auto [bx, by] : {std::pair{32, 32}, std::pair{16, 24}}) {
        const auto img = random_floats((size_t)bx * by, -5.f, 5.f, 9u);
        const auto got = run_two_output(img, bx, by, bx, by, 1, 4);
        const int nxh = bx / 2 + 1;
        for (int r = 0; r < by; r++)
            for (int x = 0; x < nxh; x++) {
                const double want = std::log(std::abs(direct_dft(img, bx, 0, 0, bx, by, x, r - by / 2)));
                ASSERT_NEAR(got.raw[(size_t)r * nxh + x], want, 2e-5) << x << "," << r;
            }
    }
}

// 4096 x 4096 with box 1024 and step 512: 7 x 7 = 49 tiles. The zero
// frequency is ln of the sum over tiles of |tile pixel sum|; a few other
// frequencies are checked by separable direct DFTs.
TEST(TiledSpectrum, FortyNineTilesOnALargeMicrograph)
{
    const int N = 4096, B = 1024, step = 512, conv = 85, nxh = B / 2 + 1;
    auto img = random_floats((size_t)N * N, -1.f, 1.f, 4096u);
    // A slow ramp makes each tile's pixel sum distinct.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) img[(size_t)y * N + x] += 0.001f * (float)((x / 300) - (y / 700));
    const auto got = run_two_output(img, N, N, B, B, step, conv);

    const double tau = 6.283185307179586;
    std::vector<double> cs(B), sn(B);
    for (int t = 0; t < B; t++) {
        cs[t] = std::cos(tau * t / B);
        sn[t] = std::sin(tau * t / B);
    }
    int tiles = 0;
    for (auto [kx, ky] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{0, -7}, std::pair{100, 200}, std::pair{512, -512}}) {
        double total = 0.0;
        tiles = 0;
        for (int oy = 0; oy + B <= N; oy += step)
            for (int ox = 0; ox + B <= N; ox += step) {
                tiles++;
                double re = 0.0, im = 0.0;
                for (int y = 0; y < B; y++) {
                    const float* row = &img[(size_t)(oy + y) * N + ox];
                    double rr = 0.0, ri = 0.0;
                    for (int x = 0; x < B; x++) {
                        const int t = (int)(((long long)kx * x % B + B) % B);
                        rr += row[x] * cs[t];
                        ri -= row[x] * sn[t];
                    }
                    const int t = (int)(((long long)ky * y % B + B) % B);
                    re += rr * cs[t] + ri * sn[t];
                    im += ri * cs[t] - rr * sn[t];
                }
                total += std::hypot(re, im);
            }
        const size_t at = (size_t)(ky + B / 2) * nxh + kx;
        EXPECT_NEAR(got.raw[at], std::log(total), 1e-4) << kx << "," << ky;
    }
    EXPECT_EQ(tiles, 49);
    for (float v : got.bgsub) ASSERT_TRUE(std::isfinite(v));
}

// 1100 pixels with box 1024 and step 512: one tile per direction; the 76
// columns on the right and rows at the bottom take no part.
TEST(TiledSpectrum, RemainderTakesNoPart)
{
    const int N = 1100, B = 1024, step = 512, conv = 85;
    auto img = random_floats((size_t)N * N, 0.f, 1.f, 76u);
    const auto base = run_two_output(img, N, N, B, B, step, conv);
    auto changed = img;
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            if (x >= B || y >= B) changed[(size_t)y * N + x] = 1000.f;
    const auto same = run_two_output(changed, N, N, B, B, step, conv);
    for (size_t i = 0; i < base.raw.size(); i++) {
        ASSERT_TRUE(same_float(base.raw[i], same.raw[i])) << i;
        ASSERT_TRUE(same_float(base.bgsub[i], same.bgsub[i])) << i;
    }
    changed[(size_t)5 * N + (B - 1)] += 50.f;   // inside the tile: the spectrum moves
    const auto moved = run_two_output(changed, N, N, B, B, step, conv);
    EXPECT_NE(moved.raw[(size_t)(B / 2) * (B / 2 + 1)], base.raw[(size_t)(B / 2) * (B / 2 + 1)]);
}

// A constant image c: the zero frequency holds ln(tiles * |c| * bx * by).
TEST(TiledSpectrum, ConstantImageZeroFrequency)
{
    const int N = 64, B = 32, step = 16;
    const float c = -2.5f;
    std::vector<float> img((size_t)N * N, c);
    const auto got = run_two_output(img, N, N, B, B, step, 4);
    const double want = std::log(9.0 * 2.5 * B * B);
    EXPECT_NEAR(got.raw[(size_t)(B / 2) * (B / 2 + 1)], want, 1e-6 * want);
}

// The in-place log and background of a constant positive sum is 0.
TEST(TiledSpectrum, ConstantSumHasNoBackgroundLeft)
{
    for (auto [B, conv] : {std::pair{32, 4}, std::pair{64, 5}, std::pair{128, 85}}) {
        const size_t n = (size_t)(B / 2 + 1) * B;
        DevBuf<float> s(std::vector<float>(n, 7.25f));
        hcuda_2d_fft_amp_log_subbg_inplace(s.p, B, B, conv);
        for (float v : s.download()) ASSERT_NEAR(v, 0.f, 1e-6f);
    }
}

// Box mean against a direct double-precision loop, clipped windows included.
TEST(BoxMean, MatchesDirectWindowMean)
{
    struct Case { int nx, ny, bx, by; };
    for (const Case& c : {Case{16, 16, 4, 4}, Case{16, 16, 3, 3}, Case{16, 16, 2, 2}, Case{31, 17, 5, 8},
                          Case{10, 12, 40, 40}, Case{200, 150, 85, 85}}) {
        const auto in = random_floats((size_t)c.nx * c.ny, -3.f, 9.f, 3u + c.bx);
        DevBuf<float> din(in), dout(in.size());
        hcuda_2d_convolution_by_box(din.p, dout.p, c.nx, c.ny, c.bx, c.by);
        const auto got = dout.download();
        const std::vector<double> P(in.begin(), in.end());
        const auto want = box_mean_ref(P, c.nx, c.ny, c.bx, c.by);
        for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 2e-6 * 9) << c.nx << "x" << c.ny << " " << i;
    }
}

// conv = 4 at the corner pixel averages columns 0..1 and rows 0..1.
TEST(BoxMean, CornerWindowHoldsFourPixels)
{
    const int nx = 8, ny = 8;
    std::vector<float> in(nx * ny, 100.f);
    in[0] = 1.f;
    in[1] = 2.f;
    in[nx] = 3.f;
    in[nx + 1] = 6.f;
    DevBuf<float> din(in), dout(in.size());
    hcuda_2d_convolution_by_box(din.p, dout.p, nx, ny, 4, 4);
    EXPECT_FLOAT_EQ(dout.download()[0], 3.f);
}

// Infinities and NaNs inside a window give what summing them gives.
TEST(BoxMean, NonFiniteValuesPropagateAsInASum)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int nx = 12, ny = 1;
    std::vector<float> in(nx, 1.f);
    in[2] = -inf;
    in[9] = inf;
    in[10] = -inf;
    DevBuf<float> din(in), dout(in.size());
    hcuda_2d_convolution_by_box(din.p, dout.p, nx, ny, 4, 2);
    const auto got = dout.download();
    // windows: columns x-2 .. x+1, row 0
    for (int x = 0; x < nx; x++) {
        float s = 0.f;
        int cnt = 0;
        for (int u = std::max(0, x - 2); u < std::min(nx, x + 2); u++) {
            s += in[u];
            cnt++;
        }
        const float want = s / cnt;
        EXPECT_TRUE(same_float(got[x], want) || (std::isfinite(want) && std::fabs(got[x] - want) < 1e-6f))
            << x << ": " << got[x] << " vs " << want;
    }
    EXPECT_EQ(got[0], 1.f);
    EXPECT_EQ(got[3], -inf);
    EXPECT_TRUE(std::isnan(got[10]));
    in[5] = nan;
    din.upload(in);
    hcuda_2d_convolution_by_box(din.p, dout.p, nx, ny, 4, 2);
    EXPECT_TRUE(std::isnan(dout.download()[6]));
}

// Scattered non-finite pixels over several table strips: windows that hold
// them take the plain sum's IEEE value, the others stay finite means.
TEST(BoxMean, NonFiniteValuesInALargerImage)
{
    const float inf = std::numeric_limits<float>::infinity();
    const int nx = 70, ny = 80, conv = 9;
    auto in = random_floats((size_t)nx * ny, -1.f, 1.f, 70u);
    in[3 * nx + 4] = -inf;
    in[40 * nx + 40] = inf;
    in[44 * nx + 43] = -inf;
    in[75 * nx + 60] = std::numeric_limits<float>::quiet_NaN();
    DevBuf<float> din(in), dout(in.size());
    hcuda_2d_convolution_by_box(din.p, dout.p, nx, ny, conv, conv);
    const auto got = dout.download();
    const int h = conv / 2;
    int nonfinite = 0;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            float s = 0.f;
            int cnt = 0;
            for (int v = std::max(0, y - h); v < std::min(ny, y + h); v++)
                for (int u = std::max(0, x - h); u < std::min(nx, x + h); u++) {
                    s += in[(size_t)v * nx + u];
                    cnt++;
                }
            const float want = s / cnt;
            const float g = got[(size_t)y * nx + x];
            if (!std::isfinite(want)) {
                nonfinite++;
                ASSERT_TRUE(same_float(g, want) || (std::isnan(g) && std::isnan(want))) << x << "," << y;
            } else {
                ASSERT_NEAR(g, want, 1e-5f) << x << "," << y;
            }
        }
    EXPECT_GT(nonfinite, 200);
}
