// R-factors and the correlation against double loops; uniform and Gaussian
// noise within range and statistical bounds.
#include "toolkit/rfactor_noise.h"

#include "../common/dev_vector.h"
#include "common/random_seed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// One thread runs the device correlation.
ZK_KERNEL(test_correlation_all_ave_kernel, const float* a, const float* b, double* out, uint64_t n)
{
    if (ZK_GLOBAL_X == 0) out[0] = correlation_all_ave(a, b, n);
}

double device_correlation(const std::vector<float>& a, const std::vector<float>& b)
{
    DevVector<float> da(a), db(b);
    DevVector<double> out(1);
    ZK_LAUNCH(test_correlation_all_ave_kernel, 1, 1, 0)(da.p, db.p, out.p, (uint64_t)a.size());
    cudaDeviceSynchronize();
    return out.host()[0];
}

struct Pair {
    std::vector<float> ref, dat;
};

// A reference with values near zero (below, at and above the 1e-5 floor) and
// a perturbed copy.
Pair random_pair(size_t n)
{
    Pair p;
    std::srand(11);
    for (size_t i = 0; i < n; ++i) {
        float r = (float)(std::rand() % 2001 - 1000) / 250.0f;
        if (i % 17 == 0) r = 3e-6f;
        if (i % 23 == 0) r = -2e-3f;
        p.ref.push_back(r);
        p.dat.push_back(r + (float)(std::rand() % 201 - 100) / 400.0f);
    }
    return p;
}

TEST(RfactorNoise, RfactorsAndCorrelationMatchDoubleLoops)
{
    const Pair p = random_pair(997);
    const size_t n = p.ref.size();
    double la = 0, lr = 0, sa = 0, sr = 0, le = 0, se = 0, ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double r = p.ref[i], d = p.dat[i];
        la += std::fabs(r - d);
        lr += std::fabs(r);
        sa += (r - d) * (r - d);
        sr += r * r;
        le += std::fabs(r - d) / std::max(std::fabs(r), 1e-5);
        se += (r - d) * (r - d) / std::max(r * r, 1e-5);
        ab += r * d;
        aa += r * r;
        bb += d * d;
    }
    const float* r = p.ref.data();
    const float* d = p.dat.data();
    EXPECT_NEAR(Rfactor_linear_all_ave(r, d, n), la / lr, 1e-6 * la / lr);
    EXPECT_NEAR(Rfactor_square_all_ave(r, d, n), std::sqrt(sa / sr), 1e-6 * std::sqrt(sa / sr));
    EXPECT_NEAR(Rfactor_linear_each_ave(r, d, n), le / n, 1e-6 * le / n);
    EXPECT_NEAR(Rfactor_square_each_ave(r, d, n), std::sqrt(se / n), 1e-6 * std::sqrt(se / n));
    EXPECT_NEAR(device_correlation(p.ref, p.dat), ab / std::sqrt(aa * bb), 1e-6);
}

TEST(RfactorNoise, HandWorkedCases)
{
    const std::vector<float> ref{0, 2}, dat{1, 2};
    // 1/1e-5 for the element under the floor, 0 for the other, over two.
    EXPECT_NEAR(Rfactor_linear_each_ave(ref.data(), dat.data(), 2), 50000.0, 1e-8);
    EXPECT_DOUBLE_EQ(Rfactor_linear_all_ave(ref.data(), dat.data(), 2), 0.5);
    // The floor applies to the square: sqrt(1e-6 / 1e-5).
    const float r1 = 1e-3f, d1 = 0;
    EXPECT_NEAR(Rfactor_square_each_ave(&r1, &d1, 1), std::sqrt((double)(r1 * r1) / 1e-5), 1e-12);

    const std::vector<float> a{1, -2, 3.5f, 0.25f}, neg{-1, 2, -3.5f, -0.25f}, zero(4, 0.0f);
    EXPECT_DOUBLE_EQ(Rfactor_linear_all_ave(a.data(), neg.data(), 4), 2.0);
    for (double v : {Rfactor_linear_all_ave(a.data(), a.data(), 4), Rfactor_square_all_ave(a.data(), a.data(), 4),
                     Rfactor_linear_each_ave(a.data(), a.data(), 4), Rfactor_square_each_ave(a.data(), a.data(), 4)})
        EXPECT_EQ(v, 0.0);
    EXPECT_NEAR(device_correlation(a, a), 1.0, 1e-15);
    EXPECT_NEAR(device_correlation(a, neg), -1.0, 1e-15);
    // Sab / sqrt(Saa Sbb) worked by hand: 2 / sqrt(2 * 2) is exactly 1 (and
    // -2 / sqrt(4) exactly -1); the divisor sqrt(2) * sqrt(2) would round up.
    const std::vector<float> ones{1, 1}, minus_ones{-1, -1};
    EXPECT_EQ(device_correlation(ones, ones), 1.0);
    EXPECT_EQ(device_correlation(ones, minus_ones), -1.0);
    // An all-zero array has no direction: 0, not NaN.
    EXPECT_EQ(device_correlation(a, zero), 0.0);
}

TEST(RfactorNoise, UniformNoiseStaysInRange)
{
    const size_t n = 200000;
    std::vector<float> v(n);
    zenk_pin_time_seed(2024);
    random_data_32f(v.data(), n, -2.0f, 3.0f);
    double sum = 0;
    for (float x : v) {
        ASSERT_GE(x, -2.0f);
        ASSERT_LE(x, 3.0f);
        sum += x;
    }
    // Mean 0.5, spread 5/sqrt(12) per value.
    EXPECT_NEAR(sum / n, 0.5, 6 * 5 / std::sqrt(12.0 * n));
    random_data_32f(v.data(), 16, 1.5f, 1.5f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], 1.5f);
    zenk_pin_time_seed(-1);
}

TEST(RfactorNoise, GaussianNoiseHasTheRightMeanAndSpread)
{
    const size_t n = 200000;
    const float mean = 3.0f, sigma = 2.0f;
    std::vector<float> v(n);
    zenk_pin_time_seed(99);
    random_guass_data_32f(v.data(), n, mean, sigma, 7);
    zenk_pin_time_seed(-1);
    double s = 0, ss = 0;
    for (float x : v) {
        s += x;
        ss += (double)x * x;
    }
    const double m = s / n, sd = std::sqrt(ss / n - m * m);
    EXPECT_NEAR(m, mean, 6 * sigma / std::sqrt((double)n));
    EXPECT_NEAR(sd, sigma, 6 * sigma / std::sqrt(2.0 * n));
    // A sum of 50 uniforms is bounded: |x - mean| <= sqrt(12 * 50) / 2 * sigma.
    for (float x : v) ASSERT_LE(std::fabs(x - mean), std::sqrt(600.0) / 2 * sigma + 1e-3);
    EXPECT_NE(v[0], v[1]);
}

TEST(RfactorNoise, GaussianValueFollowsItsDrawsAndRepeatsWithinOneSecond)
{
    zenk_pin_time_seed(12345);
    std::srand(12345);
    double s = 0;
    for (int i = 0; i < 50; ++i) s += std::rand() / 2147483647.0;
    const double want = std::sqrt(12.0 / 50) * (s - 25.0) * 0.5 + 10.0;
    const double first = guassian_noise(10.0, 0.5, 50);
    EXPECT_NEAR(first, want, 1e-12);
    EXPECT_EQ(guassian_noise(10.0, 0.5, 50), first);   // re-seeded with the same second
    EXPECT_EQ(guassian_noise(10.0, 0.5, 0), 10.0);      // no draws: the mean
    zenk_pin_time_seed(-1);
}

} // namespace
