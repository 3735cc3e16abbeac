// Toolkit transforms of images that start off the FFT library's alignment
// (slices of a stack of an odd pixel count, or any caller's offset; the odd
// stack itself is in test_fft_wrappers), checked against direct DFTs and
// direct circular correlations in double: the library refuses such data
// pointers, so these go through aligned copies.
#include "toolkit/fft_wrappers.h"
#include "toolkit/local_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "../spectra/spectra_test_util.h"

namespace {

double abs_sum(const std::vector<float>& v)
{
    double s = 0;
    for (float x : v) s += std::fabs(x);
    return s;
}

// A device buffer holding v after `offset` zero floats, so that p + offset
// starts 4 bytes off the complex type's alignment for an odd offset.
struct Offset {
    DevBuf<float> buf;
    float* at;
    Offset(const std::vector<float>& v, int offset) : buf(with_offset(v, offset)), at(buf.p + offset) {}
    static std::vector<float> with_offset(const std::vector<float>& v, int offset)
    {
        std::vector<float> h(v.size() + offset, 0.f);
        std::copy(v.begin(), v.end(), h.begin() + offset);
        return h;
    }
};

} // namespace

// One image in, one image out, each off the alignment: forward is the direct
// DFT, back is nx*ny times the image.
TEST(FftAlignment, SingleTransformsFromAndIntoAnyStart)
{
    const int nx = 9, ny = 5, nxh = nx / 2 + 1;
    const size_t m = (size_t)nx * ny;
    const auto img = random_floats(m, -1.f, 1.f, 43u);
    Offset in(img, 1), out(std::vector<float>(m, 0.f), 3);
    DevBuf<float2> spec((size_t)nxh * ny);
    hcuda_2d_fft_r2c(in.at, spec.p, nx, ny);
    const auto F = spec.download();
    const double tol = 2e-6 * abs_sum(img);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const auto ref = direct_dft(img, nx, 0, 0, nx, ny, x, y);
            ASSERT_NEAR(F[(size_t)y * nxh + x].x, ref.real(), tol);
            ASSERT_NEAR(F[(size_t)y * nxh + x].y, ref.imag(), tol);
        }
    hcuda_2d_fft_c2r(spec.p, out.at, nx, ny);
    const auto back = out.buf.download();
    for (size_t i = 0; i < m; i++) ASSERT_NEAR(back[3 + i], img[i] * (double)m, 1e-5 * m) << i;
    for (int i = 0; i < 3; i++) EXPECT_EQ(back[i], 0.f);  // nothing before the output
}

// Correlation maps of images at any start, odd and even sizes (the even one
// inverts straight into its output): the direct normalised circular
// correlation, zero shift at (nx/2, ny/2).
TEST(FftAlignment, CorrelationOfImagesAtAnyStart)
{
    struct Size { int nx, ny; } sizes[] = {{5, 7}, {6, 4}};
    for (const Size s : sizes) {
        const size_t m = (size_t)s.nx * s.ny;
        const auto a = random_floats(m, -1.f, 1.f, 47u), b = random_floats(m, -1.f, 1.f, 53u);
        Offset da(a, 1), db(b, 3), dc(std::vector<float>(m, 0.f), 1);
        EXPECT_EQ(hcuda_x2d_ccf(da.at, db.at, dc.at, s.nx, s.ny), 0);
        const auto c = dc.buf.download();
        double saa = 0, sbb = 0;
        for (size_t i = 0; i < m; i++) saa += (double)a[i] * a[i], sbb += (double)b[i] * b[i];
        for (int sy = 0; sy < s.ny; sy++)
            for (int sx = 0; sx < s.nx; sx++) {
                double r = 0;
                for (int y = 0; y < s.ny; y++)
                    for (int x = 0; x < s.nx; x++)
                        r += (double)a[(size_t)((y + sy) % s.ny) * s.nx + (x + sx) % s.nx] * b[(size_t)y * s.nx + x];
                const size_t at = (size_t)((sy + s.ny / 2) % s.ny) * s.nx + (sx + s.nx / 2) % s.nx;
                ASSERT_NEAR(c[1 + at], r / std::sqrt(saa * sbb), 1e-5) << s.nx << "x" << s.ny;
            }
    }
}

// The disc background of an image off the alignment, into an output off it:
// the same as for aligned copies of the image.
TEST(FftAlignment, DiscBackgroundOfAnImageAtAnyStart)
{
    const int nx = 12, ny = 10;
    const size_t m = (size_t)nx * ny;
    const auto img = random_floats(m, 0.f, 1.f, 59u);
    DevBuf<float> din(img), dout(m);
    ASSERT_EQ(hcuda_2d_bg(dout.p, din.p, nx, ny, 3.f, 1.f), cudaSuccess);
    Offset in(img, 1), out(std::vector<float>(m, 0.f), 1);
    ASSERT_EQ(hcuda_2d_bg(out.at, in.at, nx, ny, 3.f, 1.f), cudaSuccess);
    const auto want = dout.download(), got = out.buf.download();
    for (size_t i = 0; i < m; i++) ASSERT_NEAR(got[1 + i], want[i], 1e-6) << i;
}
