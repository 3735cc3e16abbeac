// Mean-shrink, mirror padding, flips and transpose against plain loops.
#include "toolkit/shrink_pad.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

#include "../spectra/spectra_test_util.h"

namespace {

// Block means in double: out(x, y) = mean of in over the s x s block at (xs, ys).
std::vector<double> block_mean_ref(const std::vector<float>& in, int nx, int ny, int s)
{
    // Integer division drops any leftover rows and columns: 7 x 5 by 2 gives 3 x 2 blocks, so
    // column 6 and row 4 of the input are never read.
    const int Nx = nx / s, Ny = ny / s;
    std::vector<double> out((size_t)Nx * Ny, 0.0);
    for (int y = 0; y < Ny; y++)
        for (int x = 0; x < Nx; x++) {
            double sum = 0;
            for (int j = 0; j < s; j++)
                for (int k = 0; k < s; k++) sum += in[(size_t)(y * s + j) * nx + x * s + k];
            // The sum is kept in double so the reference carries no float rounding; the device
            // result is then held to within 1e-5 of it.
            out[(size_t)y * Nx + x] = sum / (s * s);
        }
    return out;
}

// Runs any device routine that takes (out, in, nx, ny) and returns 0 on success; out_n is the
// output length, which is four times the input for the mirror pad and a quarter of it for the
// crop.
std::vector<float> device_op(int (*op)(float*, const float*, int, int), const std::vector<float>& in, size_t out_n,
                             int nx, int ny)
{
    DevBuf<float> din(in), dout(out_n);
    EXPECT_EQ(op(dout.p, din.p, nx, ny), 0);
    return dout.download();
}

// Death-test body: the fatal line goes to standard output; send it to
// standard error, where the death test matches it.
template <class F> void on_stderr(F f)
{
    // Flushing first writes text already buffered for standard output to the real standard output,
    // so it does not end up after the redirect on standard error.
    std::fflush(stdout);
    dup2(2, 1);
    f();
}

} // namespace

TEST(ShrinkPad, MeanShrinkMatchesBlockMeans)
{
    struct Case { int nx, ny, s; };
    // Factors 2 and 3 on 7 x 5 and factor 3 on 8 x 8 do not divide the size, so the dropped edge
    // is exercised; factor 1 checks the identity.
    for (const Case c : {Case{7, 5, 1}, Case{7, 5, 2}, Case{7, 5, 3}, Case{8, 8, 2}, Case{8, 8, 4}, Case{8, 8, 3}}) {
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " by " << c.s);
        const int Nx = c.nx / c.s, Ny = c.ny / c.s;
        const size_t N = (size_t)Nx * Ny;
        const auto img = random_floats((size_t)c.nx * c.ny, -3.f, 5.f, 17u);
        const auto ref = block_mean_ref(img, c.nx, c.ny, c.s);

        DevBuf<float> din(img), dout(N);
        // The device routine takes (in, out), while the host routines take (out, in).
        hcuda_2d_meanshrink(din.p, dout.p, c.nx, c.ny, c.s);
        const auto dev = dout.download();
        std::vector<float> host(N), inv(N);
        cpu_2d_meanshrink(host.data(), img.data(), c.nx, c.ny, c.s);
        cpu_2d_meanshrink_invert(inv.data(), img.data(), c.nx, c.ny, c.s);
        for (size_t i = 0; i < N; i++) {
            ASSERT_NEAR(dev[i], ref[i], 1e-5) << i;
            // Host and device must agree bit for bit, and the inverted shrink must be the exact
            // negation of the plain one.
            ASSERT_EQ(host[i], dev[i]) << i;
            ASSERT_EQ(inv[i], -host[i]) << i;
        }
        if (c.s == 1) {
            // With s = 1 each block is a single pixel, so the host result must equal the input
            // exactly.
            EXPECT_EQ(host, img);
        }
    }
}

TEST(ShrinkPad, StackShrinksEverySlice)
{
    const int nx = 7, ny = 5, nz = 3, s = 2, N = (nx / s) * (ny / s);
    const auto stack = random_floats((size_t)nx * ny * nz, 0.f, 1.f, 4u);
    std::vector<float> out((size_t)N * nz);
    cpu_2ds_meanshrink(out.data(), stack.data(), nx, ny, nz, s);
    for (int k = 0; k < nz; k++) {
        const std::vector<float> slice(stack.begin() + (size_t)nx * ny * k, stack.begin() + (size_t)nx * ny * (k + 1));
        const auto ref = block_mean_ref(slice, nx, ny, s);
        for (int i = 0; i < N; i++) ASSERT_NEAR(out[(size_t)N * k + i], ref[i], 1e-6) << k << "," << i;
    }
}

TEST(ShrinkPad, FactorOutsideOneToTheSizeIsRefused)
{
    const std::vector<float> img(35, 1.f);
    std::vector<float> out(35);
    DevBuf<float> din(img), dout(35);
    // A factor of 6 fits the width of 7 but not the height of 5, so a factor above the smaller
    // side is refused as well.
    for (int s : {0, -2, 6}) {
        // Each call runs in a child process that must exit with code 1 and print text matching
        // shrink factor on standard error.
        EXPECT_EXIT(on_stderr([&] { cpu_2d_meanshrink(out.data(), img.data(), 7, 5, s); }),
                    testing::ExitedWithCode(1), "shrink factor");
        EXPECT_EXIT(on_stderr([&] { hcuda_2d_meanshrink(din.p, dout.p, 7, 5, s); }), testing::ExitedWithCode(1),
                    "shrink factor");
    }
}

TEST(ShrinkPad, MirrorPadOfTwoByTwo)
{
    const float a = 1, b = 2, c = 3, d = 4;
    const std::vector<float> img{a, b, c, d};
    // The 4 x 4 result is the image with its mirror to the right, then both rows mirrored below
    // it, so the last row repeats the first.
    const std::vector<float> want{a, b, b, a, c, d, d, c, c, d, d, c, a, b, b, a};
    EXPECT_EQ(device_op(hcuda_2d_mirror_pad, img, 16, 2, 2), want);
    EXPECT_EQ(device_op(hcuda_2d_mirror_pad_inv, want, 4, 2, 2), img);
}

TEST(ShrinkPad, PadThenCropIsTheIdentity)
{
    const int nx = 5, ny = 3;
    const auto img = random_floats(15, -1.f, 1.f, 9u);
    DevBuf<float> din(img);
    // The returned 2nx x 2ny device buffer belongs to the caller, which frees it with cudaFree at
    // the end.
    float* pad = d_get_2d_mirror_pad(din.p, nx, ny);
    std::vector<float> padded(4 * 15);
    cudaMemcpy(padded.data(), pad, padded.size() * sizeof(float), cudaMemcpyDeviceToHost);
    // even symmetry about both centre lines
    for (int y = 0; y < 2 * ny; y++)
        for (int x = 0; x < 2 * nx; x++) {
            // The right and bottom halves read the mirrored source: for nx = 5, x = 5 maps to 4
            // and x = 9 maps to 0.
            const int sx = x < nx ? x : 2 * nx - 1 - x, sy = y < ny ? y : 2 * ny - 1 - y;
            ASSERT_EQ(padded[(size_t)y * 2 * nx + x], img[(size_t)sy * nx + sx]) << x << "," << y;
        }
    float* crop = d_get_2d_mirror_pad_inv(pad, nx, ny);
    std::vector<float> back(15);
    cudaMemcpy(back.data(), crop, back.size() * sizeof(float), cudaMemcpyDeviceToHost);
    EXPECT_EQ(back, img);
    cudaFree(pad);
    cudaFree(crop);
}

TEST(ShrinkPad, FlipsAndTranspose)
{
    const int nx = 3, ny = 2;
    const auto img = random_floats(6, 0.f, 1.f, 2u);
    const auto fx = device_op(hcuda_2d_flipx, img, 6, nx, ny);
    const auto fy = device_op(hcuda_2d_flipy, img, 6, nx, ny);
    const auto t = device_op(hcuda_2d_flipxy, img, 6, nx, ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            EXPECT_EQ(fx[y * nx + x], img[y * nx + nx - 1 - x]);
            EXPECT_EQ(fy[y * nx + x], img[(ny - 1 - y) * nx + x]);
            // hcuda_2d_flipxy transposes, so its output is ny wide and nx high.
            EXPECT_EQ(t[x * ny + y], img[y * nx + x]);  // ny wide, nx high
        }
    // pixel (1, 2) of the 2 x 3 transpose is the input's (2, 1)
    EXPECT_EQ(t[2 * ny + 1], img[1 * nx + 2]);
    // each applied twice restores the image (the transpose with swapped sizes)
    EXPECT_EQ(device_op(hcuda_2d_flipx, fx, 6, nx, ny), img);
    EXPECT_EQ(device_op(hcuda_2d_flipy, fy, 6, nx, ny), img);
    EXPECT_EQ(device_op(hcuda_2d_flipxy, t, 6, ny, nx), img);
}
