// Stack averages and linear normalisation against double-precision loops.
#include "toolkit/stack_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/spectra/spectra_test_util.h"

namespace {

// Divides by the count rather than the count minus one, which gives the population spread; the two
// passes let the deviations use the finished mean.
void mean_sd(const std::vector<float>& p, double& mean, double& sd)
{
    double s = 0, ss = 0;
    for (float v : p) s += v;
    mean = s / p.size();
    for (float v : p) ss += (v - mean) * (v - mean);
    sd = std::sqrt(ss / p.size());
}

} // namespace

TEST(StackNorm, StackAverageMatchesADoubleMean)
{
    const int nx = 19, ny = 7, n = 3;
    const size_t m = (size_t)nx * ny;
    const auto stack = random_floats(m * n, -2.f, 5.f, 1u);
    std::vector<double> want(m, 0.0);
    // Each slice is divided by n before it is added, all in double, to give the reference mean for
    // each pixel.
    for (int k = 0; k < n; k++)
        for (size_t i = 0; i < m; i++) want[i] += stack[k * m + i] / (double)n;

    DevBuf<float> ds(stack), dout(m);
    ASSERT_EQ(hcuda_2ds_average(dout.p, ds.p, nx, ny, n), cudaSuccess);
    std::vector<float> host(m);
    testing::internal::CaptureStdout();
    // gpu_2ds_average takes host arrays and, with three slices here, prints three dots and then a
    // newline.
    ASSERT_EQ(gpu_2ds_average(host.data(), stack.data(), nx, ny, n), cudaSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n");
    const auto dev = dout.download();
    for (size_t i = 0; i < m; i++) {
        ASSERT_NEAR(dev[i], want[i], 1e-5) << i;
        ASSERT_NEAR(host[i], want[i], 1e-5) << i;
    }

    // n copies of one image average to that image.
    std::vector<float> copies(m * 4);
    // Four copies of the first slice must average back to that slice exactly, with no tolerance.
    for (int k = 0; k < 4; k++) std::copy(stack.begin(), stack.begin() + m, copies.begin() + k * m);
    DevBuf<float> dc(copies);
    hcuda_2ds_average(dout.p, dc.p, nx, ny, 4);
    EXPECT_EQ(dout.download(), std::vector<float>(stack.begin(), stack.begin() + m));
}

TEST(StackNorm, StackAverageOfNoSlicesWritesNothing)
{
    const std::vector<float> init(12, 3.f);
    DevBuf<float> ds(init), dout(init);
    std::vector<float> host = init;
    for (int n : {0, -1}) {
        // Zero and negative slice counts must return an error code and leave the output untouched.
        EXPECT_NE(hcuda_2ds_average(dout.p, ds.p, 4, 3, n), cudaSuccess);
        testing::internal::CaptureStdout();
        EXPECT_NE(gpu_2ds_average(host.data(), init.data(), 4, 3, n), cudaSuccess);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find('.'), std::string::npos) << out;   // no slice was added
        // rfind from position 0 checks that the output starts with the warning.
        EXPECT_EQ(out.rfind("Warning in function gpu_2ds_average()", 0), 0u) << out;
    }
    EXPECT_EQ(dout.download(), init);
    EXPECT_EQ(host, init);
    // The refused call must leave no pending CUDA error behind.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(StackNorm, LinearNormFactors)
{
    const int nx = 9, ny = 6;
    const size_t m = (size_t)nx * ny;
    // The two images differ in level and in spread: the uniform spread of a is about four times
    // that of ref, so k comes out near 4.
    const auto a = random_floats(m, -1.f, 3.f, 2u), ref = random_floats(m, 10.f, 11.f, 3u);
    double ma, sa, mr, sr;
    mean_sd(a, ma, sa);
    mean_sd(ref, mr, sr);
    float k, b;
    cpu_x2d_get_linear_norm_factors(a.data(), ref.data(), nx, ny, k, b);
    EXPECT_NEAR(k, sa / sr, 1e-5 * sa / sr);
    // b is roughly 1 - 10.5 * 4 = -41, so its tolerance is absolute rather than relative.
    EXPECT_NEAR(b, ma - mr * k, 1e-4);

    // ref * k + b takes the mean and spread of a.
    std::vector<float> mapped(m), inplace = ref;
    cpu_2d_multi_add(mapped.data(), ref.data(), nx, ny, k, b);
    cpu_2d_multi_add_inplace(inplace.data(), nx, ny, k, b);
    // The mapping must match the plain float expression ref * k + b bit for bit.
    for (size_t i = 0; i < m; i++) ASSERT_EQ(mapped[i], ref[i] * k + b);
    EXPECT_EQ(inplace, mapped);
    // With k = 2 and b = -1, each value x becomes 2x - 1.
    cpu_2d_linear_norm_kb_inplace(inplace.data(), nx, ny, 2.f, -1.f);
    for (size_t i = 0; i < m; i++) ASSERT_EQ(inplace[i], mapped[i] * 2.f - 1.f);
    double mm, sm;
    mean_sd(mapped, mm, sm);
    EXPECT_NEAR(mm, ma, 1e-5);
    EXPECT_NEAR(sm, sa, 1e-5);

    cpu_x2d_get_linear_norm_factors(a.data(), a.data(), nx, ny, k, b);
    // Normalising an image to itself must give exactly k = 1 and b = 0.
    EXPECT_EQ(k, 1.f);
    EXPECT_EQ(b, 0.f);

    // A flat reference keeps the scale and matches the level.
    const std::vector<float> flat(m, 4.f);
    cpu_x2d_get_linear_norm_factors(a.data(), flat.data(), nx, ny, k, b);
    // The flat reference has zero spread, so k is held at 1 instead of dividing by that spread,
    // and b = ma - 4 stays finite.
    EXPECT_EQ(k, 1.f);
    EXPECT_NEAR(b, ma - 4.0, 1e-6);
    EXPECT_TRUE(std::isfinite(b));
}

TEST(StackNorm, NormByReferenceTakesTheReferenceLevelAndContrast)
{
    const int nx = 11, ny = 5;
    const size_t m = (size_t)nx * ny;
    const auto ref = random_floats(m, -1.f, 1.f, 4u);
    std::vector<float> p(m);
    // p has the reference's shape with twice its contrast and a level raised by 5, so normalising
    // it must give the reference back.
    for (size_t i = 0; i < m; i++) p[i] = 2.f * ref[i] + 5.f;
    cpu_2d_norm_by_reference_inplace(p.data(), ref.data(), nx, ny);
    for (size_t i = 0; i < m; i++) ASSERT_NEAR(p[i], ref[i], 1e-5) << i;

    // A flat image only takes the reference's level.
    std::vector<float> flat(m, 3.f);
    cpu_2d_norm_by_reference_inplace(flat.data(), ref.data(), nx, ny);
    double mr, sr;
    mean_sd(ref, mr, sr);
    // A flat image has no spread to scale, so every pixel ends at the reference mean.
    for (float v : flat) ASSERT_NEAR(v, mr, 1e-6);
}
