// Summed amplitude spectra of image stacks.
#include "spectra/stack_spectra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spectra/spectrum_kernels.h"
#include "spectra/tiled_spectrum.h"
#include "spectra_test_util.h"

namespace {

// NXH = 9 columns hold kx 0..8 of the half spectrum; N = 9 * 12 = 108 values per image.
const int NX = 16, NY = 12, NXH = NX / 2 + 1, N = NXH * NY;

// Centred sum over images of w_i * |F_i| by direct DFT, in double.
std::vector<double> stack_sum_ref(const std::vector<float>& stack, int nz, const std::vector<double>& w)
{
    // Row r of the centred layout holds ky = r - NY/2, so with NY = 12 row 0 is ky = -6 and row 6
    // is the zero frequency.
    std::vector<double> s(N, 0.0);
    for (int i = 0; i < nz; i++) {
        // Image i starts at offset i * NX * NY in the flat stack, with images stored one after
        // another.
        std::vector<float> img(stack.begin() + (size_t)i * NX * NY, stack.begin() + (size_t)(i + 1) * NX * NY);
        for (int r = 0; r < NY; r++)
            for (int x = 0; x < NXH; x++) s[r * NXH + x] += w[i] * std::abs(direct_dft(img, NX, 0, 0, NX, NY, x, r - NY / 2));
    }
    return s;
}

// Uploads the stack, runs one plain stack kernel that takes no weights, and returns the N summed
// values.
std::vector<float> run_plain(const std::vector<float>& stack, int nz, void (*f)(const float*, float*, int, int, int))
{
    DevBuf<float> ds(stack), spec(N);
    f(ds.p, spec.p, NX, NY, nz);
    return spec.download();
}

} // namespace

TEST(StackSpectra, SumsAndTheirLogAndRoot)
{
    const int nz = 3;
    const auto stack = random_floats((size_t)NX * NY * nz, -1.f, 4.f, 31u);
    const auto ref = stack_sum_ref(stack, nz, {1.0, 1.0, 1.0});
    const auto sum = run_plain(stack, nz, hcuda_2ds_fft_r2c_amp_ave);
    const auto lg = run_plain(stack, nz, hcuda_2ds_fft_r2c_amp_ave_log);
    const auto rt = run_plain(stack, nz, hcuda_2ds_fft_r2c_amp_ave_sqrt);
    for (int j = 0; j < N; j++) {
        // The tolerance is relative because summed amplitudes grow with the number of images and
        // their values.
        ASSERT_NEAR(sum[j], ref[j], 2e-5 * ref[j]) << j;
        // A relative error e in the sum becomes an absolute error of about e in its log, so a
        // fixed 2e-5 is used here.
        ASSERT_NEAR(lg[j], std::log(ref[j]), 2e-5) << j;
        ASSERT_NEAR(rt[j], std::sqrt(ref[j]), 2e-5 * std::sqrt(ref[j])) << j;
    }
    const std::vector<float> w{0.5f, 2.f, 0.25f};
    // The same spec buffer is reused, so each result is downloaded before the next kernel
    // overwrites it.
    DevBuf<float> ds(stack), spec(N);
    hcuda_2ds_fft_r2c_amp_weighted_ave(ds.p, spec.p, NX, NY, nz, w.data());
    const auto ws = spec.download();
    hcuda_2ds_fft_r2c_amp_weighted_ave_log(ds.p, spec.p, NX, NY, nz, w.data());
    const auto wl = spec.download();
    // This is the same reference as above, with each image's amplitude scaled by its weight before
    // the sum.
    const auto wref = stack_sum_ref(stack, nz, {0.5, 2.0, 0.25});
    for (int j = 0; j < N; j++) {
        ASSERT_NEAR(ws[j], wref[j], 2e-5 * wref[j]) << j;
        ASSERT_NEAR(wl[j], std::log(wref[j]), 2e-5) << j;
    }
}

// One image: the plain form with background is the tiled spectrum of an
// image that is exactly one tile.
TEST(StackSpectra, OneImageEqualsOneTile)
{
    const int conv = 4;
    const auto img = random_floats((size_t)NX * NY, 0.f, 3.f, 8u);
    DevBuf<float> ds(img), spec(N), bg(N), raw(N);
    // With bx = NX, by = NY and step 1, only origin (0,0) satisfies origin + box <= size, so the
    // grid form sees exactly one tile.
    hcuda_2ds_fft_r2c_amp_ave_log_subbg(ds.p, spec.p, NX, NY, 1, conv);
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(ds.p, bg.p, raw.p, NX, NY, NX, NY, 1, conv);
    const auto a = spec.download(), b = bg.download();
    // same_float demands bit equality, not closeness, so both paths must round identically.
    for (int j = 0; j < N; j++) ASSERT_TRUE(same_float(a[j], b[j])) << j;
}

// Weighted forms: all-one weights, a single selected image, constant maps.
TEST(StackSpectra, WeightedFormsAgreeWithPlainSums)
{
    const int nz = 4, conv = 4;
    const auto stack = random_floats((size_t)NX * NY * nz, -2.f, 2.f, 12u);
    DevBuf<float> ds(stack), plain(N), weighted(N);
    hcuda_2ds_fft_r2c_amp_ave_log_subbg(ds.p, plain.p, NX, NY, nz, conv);
    DevBuf<float> ones(std::vector<float>(nz, 1.f));
    // The final argument 1 selects one scalar weight per image; all-one weights must reproduce the
    // plain sum bit for bit.
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, weighted.p, NX, NY, nz, conv, ones.p, 1);
    auto a = plain.download(), b = weighted.download();
    for (int j = 0; j < N; j++) ASSERT_TRUE(same_float(a[j], b[j])) << j;

    const int k = 2;
    // Image k is copied out alone, so the plain form over a one-image stack gives the reference.
    DevBuf<float> one_image(std::vector<float>(stack.begin() + (size_t)k * NX * NY, stack.begin() + (size_t)(k + 1) * NX * NY));
    hcuda_2ds_fft_r2c_amp_ave_log_subbg(one_image.p, plain.p, NX, NY, 1, conv);
    std::vector<float> sel(nz, 0.f);
    sel[k] = 1.f;
    DevBuf<float> dsel(sel);
    // A weight vector that is zero except at k = 2 drops the other three images.
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, weighted.p, NX, NY, nz, conv, dsel.p, 1);
    a = plain.download();
    b = weighted.download();
    for (int j = 0; j < N; j++) ASSERT_TRUE(same_float(a[j], b[j])) << j;

    const std::vector<float> w{0.3f, 1.7f, 0.9f, 2.2f};
    DevBuf<float> dw(w);
    std::vector<float> maps((size_t)N * nz);
    // Type 2 maps are image-major, with N values per image; filling each block with w[i] makes map
    // i equal to scalar weight i.
    for (int i = 0; i < nz; i++) std::fill(maps.begin() + (size_t)i * N, maps.begin() + (size_t)(i + 1) * N, w[i]);
    DevBuf<float> dmaps(maps);
    // Scalar weights of type 1 and constant per-value maps of type 2 must give identical bits.
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, plain.p, NX, NY, nz, conv, dw.p, 1);
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, weighted.p, NX, NY, nz, conv, dmaps.p, 2);
    a = plain.download();
    b = weighted.download();
    for (int j = 0; j < N; j++) ASSERT_TRUE(same_float(a[j], b[j])) << j;
}

// A weight map is indexed by the centred destination: one image weighted by
// a random map equals its plain centred sum multiplied by the map.
TEST(StackSpectra, WeightMapsFollowTheCentredLayout)
{
    const int conv = 4;
    const auto img = random_floats((size_t)NX * NY, 0.f, 1.f, 5u);
    const auto map = random_floats(N, 0.5f, 2.f, 6u);
    DevBuf<float> ds(img), dmap(map), spec(N), sum(N);
    // Type 2 on one image multiplies each centred value by map[j] before the log and background
    // step.
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, spec.p, NX, NY, 1, conv, dmap.p, 2);
    hcuda_2ds_fft_r2c_amp_ave(ds.p, sum.p, NX, NY, 1);
    auto h = sum.download();
    // The product is taken on the host in float, then uploaded for the in-place log and
    // background.
    for (int j = 0; j < N; j++) h[j] = h[j] * map[j];
    sum.upload(h);
    hcuda_2d_fft_amp_log_subbg_inplace(sum.p, NX, NY, conv);
    const auto a = spec.download(), b = sum.download();
    for (int j = 0; j < N; j++) ASSERT_TRUE(same_float(a[j], b[j])) << j;
}

TEST(StackSpectraDeathTest, UnknownWeightTypeStopsTheRun)
{
    const auto img = random_floats((size_t)NX * NY, 0.f, 1.f, 5u);
    DevBuf<float> ds(img), spec(N), w(std::vector<float>{1.f});
    // Weight type 3 must end the process with status 1; the empty pattern accepts any output.
    EXPECT_EXIT(hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(ds.p, spec.p, NX, NY, 1, 4, w.p, 3),
                ::testing::ExitedWithCode(1),
                "");
}

TEST(StackSpectra, EmptyStackLeavesZeros)
{
    DevBuf<float> ds(std::vector<float>(NX * NY, 1.f));
    // The output is prefilled with 5 so the test shows that nz = 0 still writes every value.
    DevBuf<float> spec(std::vector<float>(N, 5.f));
    hcuda_2ds_fft_r2c_amp_ave(ds.p, spec.p, NX, NY, 0);
    // Bits 0 mean +0.0 exactly, not -0.0 or a tiny leftover.
    for (float v : spec.download()) ASSERT_EQ(float_bits(v), 0u);
}

// Unshifted ln|F_i| of every image, no sum.
TEST(StackSpectra, LogModulusPerImage)
{
    const int nz = 2;
    const auto stack = random_floats((size_t)NX * NY * nz, -1.f, 1.f, 44u);
    DevBuf<float> ds(stack), out((size_t)N * nz);
    // Output image i occupies values i*N .. i*N + N - 1.
    hcuda_2ds_fft_r2c_logmod(ds.p, out.p, NX, NY, nz);
    const auto r = out.download();
    for (int i = 0; i < nz; i++) {
        std::vector<float> img(stack.begin() + (size_t)i * NX * NY, stack.begin() + (size_t)(i + 1) * NX * NY);
        for (int y = 0; y < NY; y++)
            for (int x = 0; x < NXH; x++) {
                // Row y is ky = y directly here, because the log-modulus output is not centred.
                const double want = std::log(std::abs(direct_dft(img, NX, 0, 0, NX, NY, x, y)));
                ASSERT_NEAR(r[(size_t)i * N + y * NXH + x], want, 3e-5) << i << " " << x << "," << y;
            }
    }
}

// Complex stack means on the device, through host buffers, and on the host.
TEST(StackSpectra, ComplexMeans)
{
    const int nx = 9, ny = 5, nz = 3;
    const size_t m = (size_t)nx * ny;
    const auto v = random_floats(2 * m * nz, -1.f, 1.f, 2u);
    std::vector<float2> in(m * nz);
    for (size_t i = 0; i < in.size(); i++) in[i] = make_float2(v[2 * i], v[2 * i + 1]);
    std::vector<float2> want(m);
    for (size_t i = 0; i < m; i++) {
        float sr = 0.f, si = 0.f;
        for (int k = 0; k < nz; k++) {
            // Images are summed in stack order and in float, so the device paths must round the
            // same way to match exactly.
            sr += in[k * m + i].x;
            si += in[k * m + i].y;
        }
        // Each part of the sum is divided by nz after summing, for example sr / 3 for this stack.
        want[i] = make_float2(sr / nz, si / nz);
    }
    DevBuf<float2> din(in), dout(m);
    hcuda_c2ds_ave(dout.p, din.p, nx, ny, nz);
    auto a = dout.download();
    std::vector<float2> g(m), c(m);
    // The gpu_ and cpu_ entry points take host arrays, in the order (out, in) and (in, out)
    // respectively.
    gpu_c2ds_ave(g.data(), in.data(), nx, ny, nz);
    cpu_2ds_fftout_r2c_ave(in.data(), c.data(), nx, ny, nz);
    // This reuses dout; the first device result is already held in a.
    hcuda_c2ds_fftout_r2c_ave(dout.p, din.p, nx, ny, nz);
    const auto f = dout.download();
    for (size_t i = 0; i < m; i++)
        for (const auto& r : {a[i], g[i], c[i], f[i]}) {
            ASSERT_EQ(r.x, want[i].x) << i;
            ASSERT_EQ(r.y, want[i].y) << i;
        }
}

// The plain sum adds, for every value, the amplitudes of the images in stack
// order: bit for bit the sums of image-by-image transforms and one amplitude
// kernel launch per image, for stacks longer than one transform batch and
// shapes whose value count is odd or spans several runs of the sum.
TEST(StackSpectra, PlainSumEqualsImageByImageSums)
{
    struct Shape { int nx, ny, nz; };
    for (const Shape& s : {Shape{10, 7, 3}, Shape{256, 130, 11}, Shape{16, 12, 1}}) {
        // For 10 x 7 this gives 6 * 7 = 42 values; for 256 x 130 it gives 129 * 130 = 16770.
        const int n = (s.nx / 2 + 1) * s.ny;
        const size_t m = (size_t)s.nx * s.ny;
        const auto stack = random_floats(m * s.nz, -1.f, 3.f, 5u + (unsigned)s.nx);
        DevBuf<float> ds(stack), spec(n), ref(n), img(m);
        DevBuf<float2> fft(n);
        hcuda_2ds_fft_r2c_amp_ave(ds.p, spec.p, s.nx, s.ny, s.nz);
        cufftHandle plan;
        // cufftPlan2d takes rows first, so ny comes before nx.
        ASSERT_EQ(cufftPlan2d(&plan, s.ny, s.nx, CUFFT_R2C), CUFFT_SUCCESS);
        // The reference is zeroed because the amplitude kernel adds into it.
        cudaMemset(ref.p, 0, n * sizeof(float));
        for (int i = 0; i < s.nz; i++) {
            // The offset i * m counts floats, so it skips i whole images in the device stack.
            cudaMemcpy(img.p, ds.p + i * m, m * sizeof(float), cudaMemcpyDeviceToDevice);
            ASSERT_EQ(cufftExecR2C(plan, img.p, fft.p), CUFFT_SUCCESS);
            // The grid has n/1024 + 1 blocks of 1024 threads; for n = 16770 that is 17 blocks, or
            // 17408 threads.
            ZK_LAUNCH(cuda_complex_mod_addto_center_swap, (unsigned)(n / 1024 + 1), 1024, 0)(ref.p, fft.p, n);
            // Each image's accumulation finishes before the next copy and transform reuse img and
            // fft.
            cudaDeviceSynchronize();
        }
        cufftDestroy(plan);
        const auto a = spec.download(), b = ref.download();
        for (int j = 0; j < n; j++) ASSERT_TRUE(same_float(a[j], b[j])) << s.nx << " " << j;
    }
}
