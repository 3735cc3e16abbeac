// FFT wrappers, complex product, quadrant swaps and cross-correlation maps,
// checked against direct DFTs and direct circular correlations in double.
#include "toolkit/fft_wrappers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <tuple>
#include <vector>

#include "../spectra/spectra_test_util.h"

namespace {

struct Size { int nx, ny; };
// Covers square even, non-square even, and odd by odd sizes.
const Size kSizes[] = {{8, 8}, {6, 10}, {5, 7}};

// Used to scale tolerances: the rounding error of a transform grows with the summed magnitude of
// its input.
double abs_sum(const std::vector<float>& v)
{
    double s = 0;
    for (float x : v) s += std::fabs(x);
    return s;
}

// Circular roll: out(x, y) = in(x - dx, y - dy), indices taken modulo the size.
std::vector<float> roll(const std::vector<float>& in, int nx, int ny, int dx, int dy)
{
    std::vector<float> out(in.size());
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++)
            out[(size_t)y * nx + x] = in[(size_t)(((y - dy) % ny + ny) % ny) * nx + ((x - dx) % nx + nx) % nx];
    return out;
}

// The normalised circular cross-correlation, zero shift moved to (nx/2, ny/2).
std::vector<double> ccf_ref(const std::vector<float>& a, const std::vector<float>& b, int nx, int ny)
{
    double saa = 0, sbb = 0;
    // Energies are summed in double; the map is divided by sqrt(saa * sbb), so an image against
    // itself gives exactly 1 at zero shift.
    for (size_t i = 0; i < a.size(); i++) saa += (double)a[i] * a[i], sbb += (double)b[i] * b[i];
    std::vector<double> out(a.size());
    for (int sy = 0; sy < ny; sy++)
        for (int sx = 0; sx < nx; sx++) {
            double s = 0;
            for (int y = 0; y < ny; y++)
                for (int x = 0; x < nx; x++)
                    s += (double)a[(size_t)((y + sy) % ny) * nx + (x + sx) % nx] * b[(size_t)y * nx + x];
            // Shift (sx, sy) is stored at ((sx + nx/2) % nx, (sy + ny/2) % ny), so for 5 x 7 the
            // zero shift sits at (2, 3).
            out[(size_t)((sy + ny / 2) % ny) * nx + (sx + nx / 2) % nx] = s / std::sqrt(saa * sbb);
        }
    return out;
}

std::vector<float> run_ccf(const std::vector<float>& a, const std::vector<float>& b, int nx, int ny)
{
    DevBuf<float> da(a), db(b), dc(a.size());
    // A return value of 0 is expected from every call.
    EXPECT_EQ(hcuda_x2d_ccf(da.p, db.p, dc.p, nx, ny), 0);
    EXPECT_EQ(da.download(), a);  // inputs kept
    return dc.download();
}

} // namespace

TEST(FftWrappers, RowFrequencyKeepsHermitianPairsForOddSizes)
{
    // Rows past the middle map to negative frequencies: with 8 rows, row 4 is -4; with 7 rows,
    // rows 4..6 are -3..-1, so each +k has a -k partner.
    const int even[] = {0, 1, 2, 3, -4, -3, -2, -1};
    for (int y = 0; y < 8; y++) EXPECT_EQ(hd_fft_row_freq(y, 8), even[y]);
    const int odd[] = {0, 1, 2, 3, -3, -2, -1};
    for (int y = 0; y < 7; y++) EXPECT_EQ(hd_fft_row_freq(y, 7), odd[y]);
}

TEST(FftWrappers, TransformsMatchDirectDftWithTheirScale)
{
    for (const Size s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.nx << "x" << s.ny);
        const int nxh = s.nx / 2 + 1, n = s.nx * s.ny;
        const auto img = random_floats((size_t)n, -1.f, 2.f, 7u + s.nx);
        // The device transform is unscaled, while the host form divides by root = sqrt(n); its
        // tolerance is divided the same way.
        const double tol = 2e-6 * abs_sum(img), root = std::sqrt((double)n);

        DevBuf<float> d_img(img), d_back((size_t)n);
        DevBuf<float2> d_spec((size_t)nxh * s.ny);
        hcuda_2d_fft_r2c(d_img.p, d_spec.p, s.nx, s.ny);
        const auto spec = d_spec.download();
        std::vector<float2> host_spec((size_t)nxh * s.ny);
        gpu_2d_fft_r2c(img.data(), host_spec.data(), s.nx, s.ny);
        for (int y = 0; y < s.ny; y++)
            for (int x = 0; x < nxh; x++) {
                const auto ref = direct_dft(img, s.nx, 0, 0, s.nx, s.ny, x, hd_fft_row_freq(y, s.ny));
                const size_t i = (size_t)y * nxh + x;
                ASSERT_NEAR(spec[i].x, ref.real(), tol) << x << "," << y;
                ASSERT_NEAR(spec[i].y, ref.imag(), tol) << x << "," << y;
                ASSERT_NEAR(host_spec[i].x, ref.real() / root, tol / root) << x << "," << y;
                ASSERT_NEAR(host_spec[i].y, ref.imag() / root, tol / root) << x << "," << y;
            }

        // device round trip: n times the image; host round trip: the image
        hcuda_2d_fft_c2r(d_spec.p, d_back.p, s.nx, s.ny);
        const auto back = d_back.download();
        std::vector<float> host_back((size_t)n);
        gpu_2d_fft_c2r(host_spec.data(), host_back.data(), s.nx, s.ny);
        for (int i = 0; i < n; i++) {
            // The round-trip tolerance grows with n, like the values.
            ASSERT_NEAR(back[i], (double)img[i] * n, 1e-5 * n) << i;
            ASSERT_NEAR(host_back[i], img[i], 1e-5) << i;
        }
    }
}

TEST(FftWrappers, ConstantImageHasOnlyTheZeroFrequency)
{
    const int nx = 6, ny = 4, nxh = nx / 2 + 1;
    const std::vector<float> img((size_t)nx * ny, 1.5f);
    std::vector<float2> spec((size_t)nxh * ny);
    gpu_2d_fft_r2c(img.data(), spec.data(), nx, ny);
    // 24 pixels of 1.5 summed and divided by sqrt(24) give 1.5 * sqrt(24), about 7.35, in bin 0.
    EXPECT_NEAR(spec[0].x, 1.5 * std::sqrt(24.0), 1e-5);
    for (size_t i = 1; i < spec.size(); i++) {
        EXPECT_NEAR(spec[i].x, 0.0, 1e-5) << i;
        EXPECT_NEAR(spec[i].y, 0.0, 1e-5) << i;
    }
    std::vector<float> back(img.size());
    gpu_2d_fft_c2r(spec.data(), back.data(), nx, ny);
    for (float v : back) EXPECT_NEAR(v, 1.5f, 1e-6);
}

// Slices of an odd x odd stack start 4 bytes off the FFT library's
// alignment every second slice (slices 1 and 3 of the 7 x 5 stack).
TEST(FftWrappers, StackTransformsEverySlice)
{
    struct Stack { int nx, ny, nz; } stacks[] = {{6, 10, 3}, {7, 5, 4}};
    for (const Stack& s : stacks) {
        const int nx = s.nx, ny = s.ny, nz = s.nz, nxh = nx / 2 + 1;
        const size_t m = (size_t)nx * ny, h = (size_t)nxh * ny;
        const auto stack = random_floats(m * nz, -2.f, 1.f, 99u);
        DevBuf<float> d_stack(stack);
        DevBuf<float2> d_spec(h * nz);
        hcuda_2ds_fft_r2c(d_stack.p, d_spec.p, nx, ny, nz);
        const auto spec = d_spec.download();
        EXPECT_EQ(d_stack.download(), stack);  // input kept
        std::vector<float2> host_spec(h * nz);
        testing::internal::CaptureStdout();
        gpu_2ds_fft_r2c(stack.data(), host_spec.data(), nx, ny, nz);
        // The host stack transform prints one dot for the whole call.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ".");
        const double root = std::sqrt((double)m);
        for (int k = 0; k < nz; k++) {
            const std::vector<float> slice(stack.begin() + m * k, stack.begin() + m * (k + 1));
            const double tol = 2e-6 * abs_sum(slice);
            for (int y = 0; y < ny; y++)
                for (int x = 0; x < nxh; x++) {
                    // The plain row index y is passed here where the single-image test passes the
                    // signed frequency; the values are the same because the DFT repeats every ny
                    // rows.
                    const auto ref = direct_dft(slice, nx, 0, 0, nx, ny, x, y);
                    const size_t i = h * k + (size_t)y * nxh + x;
                    ASSERT_NEAR(spec[i].x, ref.real(), tol) << nx << "x" << ny << ", slice " << k;
                    ASSERT_NEAR(spec[i].y, ref.imag(), tol) << nx << "x" << ny << ", slice " << k;
                    ASSERT_NEAR(host_spec[i].x, ref.real() / root, tol / root);
                    ASSERT_NEAR(host_spec[i].y, ref.imag() / root, tol / root);
                }
        }
    }
}

TEST(FftWrappers, ComplexProductWithConjugate)
{
    const int nx = 5, ny = 3, n = nx * ny;
    const auto ra = random_floats(2 * n, -2.f, 2.f, 3u), rb = random_floats(2 * n, -2.f, 2.f, 4u);
    std::vector<float2> A(n), B(n);
    for (int i = 0; i < n; i++) A[i] = {ra[2 * i], ra[2 * i + 1]}, B[i] = {rb[2 * i], rb[2 * i + 1]};
    const float f = 2.5f;
    DevBuf<float2> dA(A), dB(B), dO((size_t)n);
    // Result is A times the conjugate of B, divided by f.
    hcuda_cx2d_multconj_norm(dA.p, dB.p, dO.p, nx, ny, f);
    const auto out = dO.download();
    // The in-place form writes into A; it must match the out-of-place result bit for bit.
    hcuda_cx2d_multconj_norm_inplace(dA.p, dB.p, nx, ny, f);
    const auto inplace = dA.download();
    for (int i = 0; i < n; i++) {
        const std::complex<double> ref = std::complex<double>(A[i].x, A[i].y) * std::conj(std::complex<double>(B[i].x, B[i].y)) / (double)f;
        EXPECT_NEAR(out[i].x, ref.real(), 1e-6);
        EXPECT_NEAR(out[i].y, ref.imag(), 1e-6);
        EXPECT_TRUE(same_float(inplace[i].x, out[i].x) && same_float(inplace[i].y, out[i].y)) << i;
    }
    // B = A, f = 1: |A|^2 and 0
    dA.upload(A);
    // Both pointers alias the same buffer; the imaginary part must come out exactly zero.
    hcuda_cx2d_multconj_norm_inplace(dA.p, dA.p, nx, ny, 1.f);
    const auto sq = dA.download();
    for (int i = 0; i < n; i++) {
        EXPECT_NEAR(sq[i].x, (double)A[i].x * A[i].x + (double)A[i].y * A[i].y, 1e-5);
        EXPECT_EQ(sq[i].y, 0.f);
    }
}

TEST(FftWrappers, OutOfPlaceSwapIsACircularShiftForEverySize)
{
    for (const Size s : {Size{4, 4}, Size{5, 7}, Size{6, 5}}) {
        const auto img = random_floats((size_t)s.nx * s.ny, 0.f, 1.f, 11u);
        DevBuf<float> din(img), dout(img.size());
        hcuda_2d_swap_ccf(din.p, dout.p, s.nx, s.ny);
        // The out-of-place swap is a plain roll by (nx/2, ny/2) even for odd sizes: 5 x 7 rolls by
        // (2, 3).
        EXPECT_EQ(dout.download(), roll(img, s.nx, s.ny, s.nx / 2, s.ny / 2)) << s.nx << "x" << s.ny;
    }
}

TEST(FftWrappers, InPlaceSwapExchangesPairs)
{
    // 4 x 4: a full quadrant swap; (0,0) goes to (2,2), (1,3) to (3,1); twice restores.
    std::vector<float> img(16);
    for (int i = 0; i < 16; i++) img[i] = (float)i;
    DevBuf<float> d(img);
    hcuda_2d_swap_ccf_inplace(d.p, 4, 4);
    auto once = d.download();
    EXPECT_EQ(once, roll(img, 4, 4, 2, 2));
    EXPECT_EQ(once[2 * 4 + 2], img[0]);
    EXPECT_EQ(once[1 * 4 + 3], img[3 * 4 + 1]);
    hcuda_2d_swap_ccf_inplace(d.p, 4, 4);
    EXPECT_EQ(d.download(), img);

    // odd sizes: exactly the pairwise exchange of rows y < ny/2; with 5 rows,
    // row 0 trades with row 2, row 1 with row 3, row 4 stays.
    for (const Size s : {Size{3, 5}, Size{5, 4}}) {
        const int nx = s.nx, ny = s.ny;
        std::vector<float> v((size_t)nx * ny);
        for (size_t i = 0; i < v.size(); i++) v[i] = (float)(i + 1);
        std::vector<float> ref = v, refn = v;
        const float f = 4.f;
        for (int y = 0; y < ny / 2; y++)
            for (int x = 0; x < nx; x++) {
                // Pixel i in row y < ny/2 pairs with the pixel shifted by (nx/2, ny/2). For odd ny
                // this is not a roll, and refn leaves the unpaired row undivided.
                const size_t i = (size_t)y * nx + x, j = (size_t)((y + ny / 2) % ny) * nx + (x + nx / 2) % nx;
                std::swap(ref[i], ref[j]);
                refn[i] = v[j] / f, refn[j] = v[i] / f;
            }
        // threads in reverse order too: no two threads touch the same pixel
        for (const bool reverse : {false, true}) {
            // The ordering switch is reset before the checks, so a failed check cannot leave it on
            // for later tests.
            zk::set_reverse_order(reverse);
            DevBuf<float> a(v), b(v);
            hcuda_2d_swap_ccf_inplace(a.p, nx, ny);
            hcuda_2d_swap_norm_ccf_inplace(b.p, nx, ny, f);
            zk::set_reverse_order(false);
            EXPECT_EQ(a.download(), ref) << nx << "x" << ny;
            EXPECT_EQ(b.download(), refn) << nx << "x" << ny;
        }
    }
}

TEST(FftWrappers, CorrelationMapMatchesDirectCircularCorrelation)
{
    for (const Size s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.nx << "x" << s.ny);
        const auto a = random_floats((size_t)s.nx * s.ny, -1.f, 1.f, 21u);
        const auto b = random_floats((size_t)s.nx * s.ny, -1.f, 1.f, 22u);
        const auto map = run_ccf(a, b, s.nx, s.ny);
        const auto ref = ccf_ref(a, b, s.nx, s.ny);
        for (size_t i = 0; i < map.size(); i++) ASSERT_NEAR(map[i], ref[i], 2e-6) << i;
    }
}

TEST(FftWrappers, CorrelationPeakSitsAtTheShift)
{
    const int nx = 8, ny = 8;
    const auto b = random_floats(64, -1.f, 1.f, 5u);
    auto map = run_ccf(b, b, nx, ny);
    // An image against itself peaks at 1 at the zero shift (4, 4).
    EXPECT_NEAR(map[4 * nx + 4], 1.0, 1e-6);
    const auto a = roll(b, nx, ny, 3, -2);  // a(p) = b(p - t), t = (3, -2)
    map = run_ccf(a, b, nx, ny);
    size_t best = 0;
    for (size_t i = 1; i < map.size(); i++)
        if (map[i] > map[best]) best = i;
    // With a(p) = b(p - t), the sum of a(p + s) b(p) peaks at s = t = (3, -2), stored at ((3 + 4)
    // % 8, (-2 + 4) % 8) = (7, 2), index 2 * 8 + 7 = 23.
    EXPECT_EQ(best, (size_t)(2 * nx + 7));
    EXPECT_NEAR(map[best], 1.0, 1e-6);
}

TEST(FftWrappers, BlankImageGivesAZeroMap)
{
    const int nx = 6, ny = 6;
    const auto b = random_floats(36, -1.f, 1.f, 8u);
    const std::vector<float> zero(36, 0.f);
    // A blank input on either side, or both, must give exact zeros everywhere.
    for (const auto& map : {run_ccf(zero, b, nx, ny), run_ccf(b, zero, nx, ny), run_ccf(zero, zero, nx, ny)})
        for (float v : map) ASSERT_EQ(v, 0.f);
    // host form: a constant image has no spread left once its mean is removed,
    // also where the single-precision mean of the level is not the level
    // itself (91 x 7 pixels of 3.7)
    for (auto [w, h, level] : {std::tuple{6, 6, 3.f}, std::tuple{91, 7, 3.7f}, std::tuple{13, 7, 0.1f}}) {
        const size_t n = (size_t)w * h;
        const std::vector<float> flat(n, level), flat2(n, 2.f * level + 1.f);
        const auto r = random_floats(n, -1.f, 1.f, 9u);
        // Constant against random, random against constant, and two different constants all use
        // the host form, which must return 0 and write exact zeros.
        for (const auto& [x, y] : {std::pair{&flat, &r}, std::pair{&r, &flat}, std::pair{&flat, &flat2}}) {
            std::vector<float> out(n, -1.f);
            EXPECT_EQ(gpu_x2d_ccf(x->data(), y->data(), out.data(), w, h), 0);
            for (float v : out) ASSERT_EQ(v, 0.f) << w << "x" << h << " " << level;
        }
    }
}

TEST(FftWrappers, HostMapRemovesTheMeans)
{
    for (const Size s : kSizes) {
        const size_t n = (size_t)s.nx * s.ny;
        const auto b = random_floats(n, 0.f, 1.f, 13u);
        const auto c = random_floats(n, 0.f, 1.f, 14u);
        std::vector<float> a(n);
        // a is an exact linear function of b, so after both means are removed and the map
        // normalised, the zero shift gives 1.
        for (size_t i = 0; i < n; i++) a[i] = 2.f * b[i] + 5.f;
        std::vector<float> out(n);
        gpu_x2d_ccf(a.data(), b.data(), out.data(), s.nx, s.ny);
        EXPECT_NEAR(out[(size_t)(s.ny / 2) * s.nx + s.nx / 2], 1.0, 1e-5);

        // against the direct map of the mean-free images
        std::vector<float> b0(b), c0(c);
        double mb = 0, mc = 0;
        for (size_t i = 0; i < n; i++) mb += b[i], mc += c[i];
        // Means are taken in double and the mean-free images are rounded back to float for the
        // direct map.
        for (size_t i = 0; i < n; i++) b0[i] = (float)(b[i] - mb / n), c0[i] = (float)(c[i] - mc / n);
        gpu_x2d_ccf(b.data(), c.data(), out.data(), s.nx, s.ny);
        const auto ref = ccf_ref(b0, c0, s.nx, s.ny);
        for (size_t i = 0; i < n; i++) ASSERT_NEAR(out[i], ref[i], 1e-5) << i;
    }
}
