// Fourier sub-pixel shift against band-limited images shifted analytically,
// circular rolls and the phase ramp worked in double.
#include "toolkit/fourier_shift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "../spectra/spectra_test_util.h"

namespace {

// Full turn in radians, used both for the test waves' phases and for the reference phase ramp.
const double kTau = 6.283185307179586;

struct Size { int nx, ny; };
// Mixes even and odd widths and heights, square and not, so that both the even-length and
// odd-length frequency layouts are exercised.
const Size kSizes[] = {{8, 8}, {6, 10}, {5, 7}, {7, 6}};

// A band-limited image: a sum of waves whose frequencies lie strictly below
// the Nyquist limit in both directions, so its value is known at every real
// position, shifted or not.
struct Waves {
    int nx, ny;
    struct Wave { int kx, ky; double amp, phase; };
    std::vector<Wave> waves;
    Waves(int nx_, int ny_, unsigned seed) : nx(nx_), ny(ny_)
    {
        std::mt19937 g(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // (n - 1) / 2 is the largest |k| kept on each axis. For example, n = 8 gives 3 and n = 5
        // gives 2, so no wave ever reaches n / 2.
        const int kxm = (nx - 1) / 2, kym = (ny - 1) / 2;
        // kx runs over non-negative values only, while ky spans both signs. For 8 x 8 that is 4 x
        // 7 = 28 waves, each with an amplitude in [0, 1) and a phase in [0, kTau).
        for (int kx = 0; kx <= kxm; kx++)
            for (int ky = -kym; ky <= kym; ky++) waves.push_back({kx, ky, u(g), kTau * u(g)});
    }
    // Evaluates the continuous image at any real point. It is periodic with period (nx, ny), which
    // is what a circular Fourier shift assumes, and integer points give the sampled pixels.
    double at(double x, double y) const
    {
        double s = 0;
        for (const Wave& w : waves) s += w.amp * std::cos(kTau * (w.kx * x / nx + w.ky * y / ny) + w.phase);
        return s;
    }
    // No value of at() can exceed this in magnitude, so tolerances are scaled by it.
    double amp_sum() const
    {
        double s = 0;
        for (const Wave& w : waves) s += w.amp;
        return s;
    }
    // The image sampled at (x + sx, y + sy).
    std::vector<float> image(double sx = 0, double sy = 0) const
    {
        std::vector<float> v((size_t)nx * ny);
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) v[(size_t)y * nx + x] = (float)at(x + sx, y + sy);
        return v;
    }
};

// Uses one of the two device entry points and downloads whichever buffer holds the result.
std::vector<float> device_shift(const std::vector<float>& img, int nx, int ny, float sx, float sy, bool inplace)
{
    DevBuf<float> din(img), dout(img.size());
    if (inplace) {
        hcuda_2d_shift_inplace(din.p, nx, ny, sx, sy);
        return din.download();
    }
    hcuda_2d_shift(din.p, dout.p, nx, ny, sx, sy);
    return dout.download();
}

// out(x, y) = in(x + dx, y + dy), read periodically.
std::vector<float> roll_back(const std::vector<float>& in, int nx, int ny, int dx, int dy)
{
    std::vector<float> out(in.size());
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++)
            out[(size_t)y * nx + x] = in[(size_t)(((y + dy) % ny + ny) % ny) * nx + ((x + dx) % nx + nx) % nx];
    return out;
}

} // namespace

TEST(FourierShift, MatchesTheBandLimitedShiftOnEvenAndOddSizes)
{
    struct Shift { float sx, sy; };
    for (const Size s : kSizes)
        for (const Shift sh : {Shift{0.3f, -1.7f}, Shift{2.5f, 0.25f}, Shift{-3.2f, 4.6f}}) {
            SCOPED_TRACE(testing::Message() << s.nx << "x" << s.ny << " by " << sh.sx << "," << sh.sy);
            // The seed depends on the size, so each size gets its own set of waves.
            const Waves w(s.nx, s.ny, 5u + s.nx * 13 + s.ny);
            const auto img = w.image();
            const auto ref = w.image(sh.sx, sh.sy);
            const double tol = 2e-6 * w.amp_sum();
            const auto out = device_shift(img, s.nx, s.ny, sh.sx, sh.sy, false);
            const auto in_place = device_shift(img, s.nx, s.ny, sh.sx, sh.sy, true);
            // h3 starts as the image itself because the in-place form overwrites its argument.
            std::vector<float> h1(img.size()), h2(img.size()), h3(img);
            gpu_2d_shift(img.data(), h1.data(), s.nx, s.ny, sh.sx, sh.sy);
            gpu_2d_shift2(img.data(), h2.data(), s.nx, s.ny, sh.sx, sh.sy);
            gpu_2d_shift_inplace(h3.data(), s.nx, s.ny, sh.sx, sh.sy);
            // Only the out-of-place device result is checked against the analytic reference. The
            // other four forms are held to the tighter 1e-6 bound against that result.
            for (size_t i = 0; i < img.size(); i++) {
                ASSERT_NEAR(out[i], ref[i], tol) << i;
                ASSERT_NEAR(in_place[i], out[i], 1e-6 * w.amp_sum()) << i;
                ASSERT_NEAR(h1[i], out[i], 1e-6 * w.amp_sum()) << i;
                ASSERT_NEAR(h2[i], out[i], 1e-6 * w.amp_sum()) << i;
                ASSERT_NEAR(h3[i], out[i], 1e-6 * w.amp_sum()) << i;
            }
        }
}

TEST(FourierShift, IntegerShiftIsACircularRoll)
{
    struct Case { int nx, ny, sx, sy; };
    // Includes negative shifts, a shift past the width (11 on width 5 acts as 1) and a whole-width
    // shift (8 on width 8), which must reproduce the image.
    for (const Case c : {Case{8, 8, 2, 3}, Case{6, 10, -2, 0}, Case{5, 7, 11, -4}, Case{7, 6, 3, 5}, Case{8, 6, 8, 0}}) {
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " by " << c.sx << "," << c.sy);
        const auto img = random_floats((size_t)c.nx * c.ny, -1.f, 1.f, 3u);
        const auto out = device_shift(img, c.nx, c.ny, (float)c.sx, (float)c.sy, false);
        // Uses the same convention as the device shift, out(x) = in(x + s), so an integer shift is
        // a pure periodic reindexing.
        const auto ref = roll_back(img, c.nx, c.ny, c.sx, c.sy);
        for (size_t i = 0; i < img.size(); i++) ASSERT_NEAR(out[i], ref[i], 2e-6) << i;
    }
    // a bright pixel at (10, 20) of a 64 x 64 image
    struct Move { float sx, sy; int x, y; };
    // With out(x) = in(x + s), the bright pixel lands at (10 - sx, 20 - sy). For example, (2, 3)
    // gives (8, 17), and sx = 11 takes x to -1, which wraps to 63.
    for (const Move m : {Move{2, 3, 8, 17}, Move{-2, 0, 12, 20}, Move{11, 0, 63, 20}}) {
        std::vector<float> img(64 * 64, 0.f);
        img[20 * 64 + 10] = 1.f;
        const auto out = device_shift(img, 64, 64, m.sx, m.sy, false);
        for (int i = 0; i < 64 * 64; i++) ASSERT_NEAR(out[i], i == m.y * 64 + m.x ? 1.0 : 0.0, 1e-5) << i;
    }
}

TEST(FourierShift, ShiftAndBackReturnsTheImage)
{
    for (const Size s : kSizes) {
        const Waves w(s.nx, s.ny, 77u);
        const auto img = w.image();
        auto p = img;
        // Opposite shifts multiply each coefficient by conjugate ramps, so the round trip returns
        // the image up to float rounding.
        gpu_2d_shift_inplace(p.data(), s.nx, s.ny, 0.37f, -1.21f);
        gpu_2d_shift_inplace(p.data(), s.nx, s.ny, -0.37f, 1.21f);
        for (size_t i = 0; i < img.size(); i++) ASSERT_NEAR(p[i], img[i], 2e-6 * w.amp_sum()) << i;
    }
    // zero shift, and a half-pixel shift keeps the sum (zero frequency untouched)
    const auto img = random_floats(48, 0.f, 1.f, 6u);
    std::vector<float> p(48);
    gpu_2d_shift(img.data(), p.data(), 8, 6, 0.f, 0.f);
    for (size_t i = 0; i < img.size(); i++) ASSERT_NEAR(p[i], img[i], 1e-6);
    gpu_2d_shift(img.data(), p.data(), 8, 6, 0.5f, 0.f);
    double s0 = 0, s1 = 0;
    for (size_t i = 0; i < img.size(); i++) s0 += img[i], s1 += p[i];
    EXPECT_NEAR(s1, s0, 1e-4);
}

TEST(FourierShift, RampMatchesThePhaseWorkedInDouble)
{
    // w x ny half spectrum of an even width 2(w - 1); odd row count keeps
    // rows 0..3 at ky = 0..3 and rows 4..6 at -3..-1.
    for (const int w : {5, 1}) {
        // With w = 1 the spectrum is a single column and 2(w - 1) would be 0, so the reference
        // takes the x part of the phase as 0.
        const int ny = 7, n = w * ny;
        const float sx = 0.7f, sy = -1.3f;
        const auto r = random_floats(2 * (size_t)n, -1.f, 1.f, 12u);
        std::vector<float2> in(n);
        for (int i = 0; i < n; i++) in[i] = {r[2 * i], r[2 * i + 1]};
        DevBuf<float2> din(in), dout((size_t)n);
        // Both forms run on the same input. The in-place form runs second because it overwrites
        // din.
        hcuda_c2d_linear_Pshift(din.p, dout.p, w, ny, sx, sy);
        const auto out = dout.download();
        hcuda_c2d_linear_Pshift_inplace(din.p, w, ny, sx, sy);
        const auto inplace = din.download();
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < w; x++) {
                // Maps row index to signed frequency for ny = 7. For example, y = 5 gives ky = -2.
                const int ky = y <= 3 ? y : y - ny;
                // Worked case: at x = 1 with w = 5 the x term is kTau * 0.7 / 8. At y = 5 (ky =
                // -2) the y term is kTau * (-1.3) * (-2) / 7.
                const double phi = (w > 1 ? kTau * sx * x / (2.0 * (w - 1)) : 0.0) + kTau * sy * ky / ny;
                const int i = y * w + x;
                const std::complex<double> ref = std::complex<double>(in[i].x, in[i].y) * std::polar(1.0, phi);
                ASSERT_NEAR(out[i].x, ref.real(), 2e-6) << x << "," << y;
                ASSERT_NEAR(out[i].y, ref.imag(), 2e-6) << x << "," << y;
                // The in-place result must equal the out-of-place one bit for bit, not merely
                // within tolerance.
                ASSERT_TRUE(same_float(inplace[i].x, out[i].x) && same_float(inplace[i].y, out[i].y));
            }
    }
}
