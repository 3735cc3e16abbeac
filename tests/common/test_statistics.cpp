// Host statistics and peak picking, against hand-worked values and
// double-precision two-pass references.
#include "common/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Deterministic pseudo-random floats in [-1, 1).
std::vector<float> noise(size_t n, uint32_t seed)
{
    // Each element advances a 32-bit linear congruential state; unsigned arithmetic wraps modulo
    // 2^32, so a given seed gives the same sequence on every run.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits give an integer in [0, 2^24). Dividing by 8388608, which is 2^23, maps
        // it to [0, 2), and subtracting 1 maps that to [-1, 1). For example, a shifted value of
        // 2^23 gives exactly 0.
        v[i] = (float)((seed >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

// Reference mean summed in long double, so it is a more precise yardstick than the float data. An
// empty vector would divide by zero, so callers pass non-empty data.
double ref_mean(const std::vector<float>& v)
{
    long double s = 0;
    for (float x : v) s += x;
    return (double)(s / v.size());
}

// Population deviation (divided by n) by two passes: first the mean, then the squared differences
// from it. This avoids the cancellation of a sum-of-squares formula.
double ref_stdv(const std::vector<float>& v)
{
    const long double m = ref_mean(v);
    long double s = 0;
    // x is promoted to long double before m is subtracted, so each difference keeps the
    // reference's precision.
    for (float x : v) s += (x - m) * (x - m);
    return (double)std::sqrt(s / v.size());
}

// Pearson coefficient from centred cross and self sums. The 1/n factors cancel, so no division by
// size is needed. Both vectors must have the same length and neither may be constant, or the
// square root is zero.
double ref_pearson(const std::vector<float>& a, const std::vector<float>& b)
{
    const long double ma = ref_mean(a), mb = ref_mean(b);
    long double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return (double)(sab / std::sqrt(saa * sbb));
}

} // namespace

// Hand-worked for p = (3, -4, 0, 12). The sum is 11 and the mean 2.75. The squares give 9 + 16 + 0
// + 144 = 169, whose root 13 is both hm_mod and the L2 norm. The absolute sum is 19. The dot
// product with (1, 2, 3, 4) is 3 - 8 + 0 + 48 = 43.
TEST(Statistics, SumsMeansAndNorms)
{
    const float p[] = {3, -4, 0, 12};
    const float b[] = {1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(hm_sum(p, 4), 11);
    EXPECT_DOUBLE_EQ(hm_mean(p, 4), 2.75);
    EXPECT_FLOAT_EQ(hm_meanf(p, 4), 2.75f);
    EXPECT_DOUBLE_EQ(hm_sum_sqr(p, 4), 169);
    EXPECT_DOUBLE_EQ(hm_mod(p, 4), 13);
    EXPECT_DOUBLE_EQ(hm_L2_norm(p, 4), 13);
    EXPECT_DOUBLE_EQ(hm_L1_norm(p, 4), 19);
    // The cube norm works on absolute values: -4 enters as +64, not -64. With p = 1 it must agree
    // with the L1 norm.
    EXPECT_NEAR(hm_Lp_norm(p, 4, 3.f), std::cbrt(27.0 + 64 + 1728), 1e-9);
    EXPECT_NEAR(hm_Lp_norm(p, 4, 1.f), 19, 1e-9);
    EXPECT_DOUBLE_EQ(hm_dot_product(p, b, 4), 43);
    // A zero count gives 0 without reading the data.
    EXPECT_DOUBLE_EQ(hm_sum(p, 0), 0);
}

TEST(Statistics, AccumulatesInDoublePrecision)
{
    // 1e8 followed by ten thousand ones: a float accumulator would stay at 1e8.
    std::vector<float> p(10001, 1.f);
    p[0] = 1e8f;
    // At 1e8 neighbouring floats are 8 apart, so a float sum would drop each +1. Only a double
    // accumulator reaches 100010000.
    EXPECT_DOUBLE_EQ(hm_sum(p.data(), p.size()), 100010000.0);
    std::vector<float> r(10001, 1.f);
    r[0] = 4096.f; // its square 2^24 swallows a float +1
    EXPECT_DOUBLE_EQ(hm_sum_sqr(r.data(), r.size()), 16777216.0 + 10000.0);
    // The dot product of r with itself must equal the sum of squares, so it too must accumulate in
    // double.
    EXPECT_DOUBLE_EQ(hm_dot_product(r.data(), r.data(), r.size()), 16777216.0 + 10000.0);
    EXPECT_DOUBLE_EQ(hm_L1_norm(p.data(), p.size()), 100010000.0);

    // A large offset does not spoil the variance (differences in double).
    const float q[] = {10001, 10002, 10003, 10004};
    // The mean is 10002.5 and the differences are ±0.5 and ±1.5, so (0.25 + 2.25 + 2.25 + 0.25) /
    // 4 = 1.25. Squaring the raw values in float would lose these small differences.
    EXPECT_DOUBLE_EQ(hm_variance(q, 4), 1.25);
    float mean = 0, stdv = 0;
    // Mean and deviation come back through the two references, as floats.
    hm_mean_stdv(q, 4, mean, stdv);
    EXPECT_FLOAT_EQ(mean, 10002.5f);
    EXPECT_FLOAT_EQ(stdv, (float)std::sqrt(1.25));
}

TEST(Statistics, VarianceAndCovarianceConventions)
{
    const float p[] = {1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(hm_variance(p, 4), 1.25); // divided by n, not n - 1
    EXPECT_DOUBLE_EQ(hm_stdv(p, 4), std::sqrt(1.25));
    const float a[] = {1, 2, 3}, b[] = {3, 2, 1}, c[] = {2, 4, 6};
    // Covariance here is the plain sum of products of centred values. a centred is (-1, 0, 1).
    // With itself that gives 1 + 0 + 1 = 2, with the reversed b it gives -2, and with c = 2a it
    // gives 4.
    EXPECT_DOUBLE_EQ(hm_covariance(a, a, 3), 2); // not divided
    EXPECT_DOUBLE_EQ(hm_covariance(a, b, 3), -2);
    EXPECT_DOUBLE_EQ(hm_covariance(a, c, 3), 4);

    const std::vector<float> v = noise(1000, 7);
    // On 1000 noise values the results must match the long-double references to 1e-12, far below
    // float rounding, so they must carry double precision.
    EXPECT_NEAR(hm_mean(v.data(), v.size()), ref_mean(v), 1e-12);
    EXPECT_NEAR(hm_stdv(v.data(), v.size()), ref_stdv(v), 1e-12);
}

TEST(Statistics, RunningMeanAndDeviation)
{
    const std::vector<float> v = noise(50, 11);
    // The running update starts from a one-element prefix: mean v[0] and deviation 0.
    float mean = v[0], stdv = 0;
    for (size_t n = 1; n < v.size(); ++n) {
        // mean and stdv describe the first n values. The call folds in v[n], after which they
        // describe n + 1 values, checked against the references on that prefix.
        hm_update_mean_stdv_by_one_more(mean, stdv, n, v[n]);
        const std::vector<float> prefix(v.begin(), v.begin() + n + 1);
        EXPECT_NEAR(mean, ref_mean(prefix), 1e-5) << n;
        EXPECT_NEAR(stdv, ref_stdv(prefix), 1e-4) << n;
    }
    // Hand-worked: (2, 4) then 6 gives mean 4 and deviation sqrt(8/3).
    float m = 3, s = 1;
    // The third argument is the count already summarised (2 for (2, 4)), not the count after the
    // update. Squared differences from 4 are 4 + 0 + 4 = 8, over 3 values.
    hm_update_mean_stdv_by_one_more(m, s, 2, 6);
    EXPECT_FLOAT_EQ(m, 4);
    EXPECT_FLOAT_EQ(s, (float)std::sqrt(8.0 / 3));
}

TEST(Statistics, ElementWiseArithmetic)
{
    const float src[] = {1, -2, 4.5f};
    // Each case pairs an out-of-place operation dst = src op v with its scalar and expected
    // result. The name labels failures.
    struct Case { const char* what; void (*op)(float*, const float*, size_t, float); float v; float want[3]; } cases[] = {
        {"add", hm_add, 2, {3, 0, 6.5f}},
        {"sub", hm_sub, 2, {-1, -4, 2.5f}},
        {"multi", hm_multi, -2, {-2, 4, -9}},
        {"divide", hm_divide, 4, {0.25f, -0.5f, 1.125f}},
    };
    for (const Case& c : cases) {
        float dst[3];
        c.op(dst, src, 3, c.v);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(dst[i], c.want[i]) << c.what;
    }
    // The in-place forms take the same scalars and must give the same results on a fresh copy of
    // src.
    struct InCase { const char* what; void (*op)(float*, size_t, float); float v; float want[3]; } in_cases[] = {
        {"add", hm_add_inplace, 2, {3, 0, 6.5f}},
        {"sub", hm_sub_inplace, 2, {-1, -4, 2.5f}},
        {"multi", hm_multi_inplace, -2, {-2, 4, -9}},
        {"divide", hm_divide_inplace, 4, {0.25f, -0.5f, 1.125f}},
    };
    for (const InCase& c : in_cases) {
        float p[3] = {src[0], src[1], src[2]};
        c.op(p, 3, c.v);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(p[i], c.want[i]) << c.what;
    }
    float inv[3];
    // hm_invert negates rather than taking reciprocals: -2 becomes 2, and 4.5 becomes -4.5 below.
    hm_invert(inv, src, 3);
    EXPECT_FLOAT_EQ(inv[1], 2);
    float p[3] = {1, -2, 4.5f};
    hm_invert_inplace(p, 3);
    EXPECT_FLOAT_EQ(p[2], -4.5f);
    hm_linear_norm_kb_inplace(p, 3, 2, 1); // (-1, 2, -4.5) * 2 + 1
    // k multiplies before b is added: -1*2+1 = -1, 2*2+1 = 5 and -4.5*2+1 = -8.
    EXPECT_FLOAT_EQ(p[0], -1);
    EXPECT_FLOAT_EQ(p[1], 5);
    EXPECT_FLOAT_EQ(p[2], -8);
}

TEST(Statistics, ZNormalisation)
{
    const std::vector<float> v = noise(777, 3);
    struct Case { float scale, offset; } cases[] = {{1, 0}, {2, 10}, {0.5f, -3}};
    for (const Case& c : cases) {
        std::vector<float> out(v.size());
        // Output must have mean offset and population deviation scale. That means z-normalising
        // first, then scaling and shifting.
        hm_normz(out.data(), v.data(), v.size(), c.scale, c.offset);
        EXPECT_NEAR(ref_mean(out), c.offset, 1e-5) << c.scale;
        EXPECT_NEAR(ref_stdv(out), c.scale, 1e-5) << c.scale;
        // In place: mean and deviation are taken before anything is overwritten.
        std::vector<float> in = v;
        hm_normz_inplace(in.data(), in.size(), c.scale, c.offset);
        // Exact equality: the in-place form must be bit-identical to the copying one.
        EXPECT_EQ(in, out);
    }
}

TEST(Statistics, CorrelationCoefficients)
{
    float a[] = {1, 2, 3}, b[] = {2, 4, 6};
    // The function returns the coefficient and also z-normalises both arrays in place. (1, 2, 3)
    // has mean 2 and deviation sqrt(2/3), hence ±1/sqrt(2/3).
    EXPECT_FLOAT_EQ(hm_ccc_norm_inplace(a, b, 3), 1.f);
    const float z = 1.2247449f; // 1 / sqrt(2/3)
    EXPECT_FLOAT_EQ(a[0], -z);
    // The middle value is zero only up to float rounding, so it is compared with a tolerance.
    EXPECT_NEAR(a[1], 0.f, 1e-7);
    EXPECT_FLOAT_EQ(a[2], z);
    float c[] = {1, 2, 3}, d[] = {3, 2, 1};
    EXPECT_FLOAT_EQ(hm_ccc_norm_inplace(c, d, 3), -1.f);

    const std::vector<float> x = noise(500, 5), n = noise(500, 9);
    std::vector<float> y(500);
    // y is a noisy linear function of x plus an offset. Since the means are removed, the offset of
    // 5 must not change the coefficient.
    for (size_t i = 0; i < y.size(); ++i) y[i] = 0.6f * x[i] + 0.4f * n[i] + 5.f;
    const std::vector<float> x0 = x, y0 = y;
    EXPECT_NEAR(hm_ccc_norm(x.data(), y.data(), x.size()), ref_pearson(x, y), 1e-6);
    EXPECT_EQ(x, x0); // inputs unchanged
    EXPECT_EQ(y, y0);

    // Without removing the means.
    const float e[] = {1, 0}, f[] = {0, 1}, g[] = {1, 2}, h[] = {2, 4}, k[] = {1, 1};
    // Without centring, the coefficient is the dot product over the product of the norms. (1,0)
    // and (0,1) give 0, (1,2) and (2,4) give 1, and (1,2) and (1,1) give 3/(sqrt(5)·sqrt(2)).
    EXPECT_FLOAT_EQ(hm_ccc_unnorm(e, f, 2), 0.f);
    EXPECT_FLOAT_EQ(hm_ccc_unnorm(g, h, 2), 1.f);
    EXPECT_FLOAT_EQ(hm_ccc_unnorm(g, k, 2), (float)(3 / std::sqrt(10.0)));
}

TEST(Statistics, MaskedZNormalisation)
{
    float p[] = {1, 2, 3, 100};
    const float mask[] = {1, 1, 1, 0};
    // The mask weighs the mean and deviation: the first three elements give mean 2 and deviation
    // sqrt(2/3). Every element is still transformed, so 100 becomes 98/sigma.
    hm_normz_withmask_inplace(p, mask, 4);
    const double sigma = std::sqrt(2.0 / 3);
    const double want[] = {-1 / sigma, 0, 1 / sigma, 98 / sigma};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], want[i], 1e-5) << i; // the unmasked element too

    // Weights other than 0 and 1 weigh the mean and deviation.
    float q[] = {0, 4};
    const float w[] = {3, 1};
    hm_normz_withmask_inplace(q, w, 2); // mean 1, deviation sqrt(3)
    // Weighted mean (3·0 + 1·4)/4 = 1. Weighted variance (3·1 + 1·9)/4 = 3. So 0 maps to
    // -1/sqrt(3) and 4 maps to 3/sqrt(3).
    EXPECT_NEAR(q[0], -1 / std::sqrt(3.0), 1e-6);
    EXPECT_NEAR(q[1], 3 / std::sqrt(3.0), 1e-6);
}

TEST(Statistics, Extremes)
{
    // Cases cover one element, ties at the maximum, ties at the minimum and an all-equal array.
    // Where values tie, each expected index is the first occurrence.
    struct Case { std::vector<float> p; float max, min, mean; size_t imax, imin; } cases[] = {
        {{3, 1, 2}, 3, 1, 2, 0, 1},
        {{5}, 5, 5, 5, 0, 0},
        {{1, 7, 7, 2}, 7, 1, 4.25f, 1, 0},
        {{4, 0, 0}, 4, 0, 4.f / 3, 0, 1},
        {{-1, -3, 8, -3, 8}, 8, -3, 1.8f, 2, 1},
        {{2, 2, 2}, 2, 2, 2, 0, 0},
    };
    for (const Case& c : cases) {
        const float* p = c.p.data();
        const size_t n = c.p.size();
        float mx = 0, mn = 0, mean = 0;
        // Returns 0 and writes max, min and mean through references. min_max_mean_value below is
        // the same with the min and max outputs in the other order.
        EXPECT_EQ(max_min_mean_value(p, n, mx, mn, mean), 0);
        EXPECT_EQ(mx, c.max);
        EXPECT_EQ(mn, c.min);
        EXPECT_FLOAT_EQ(mean, c.mean);
        EXPECT_EQ(min_max_mean_value(p, n, mn, mx, mean), 0);
        EXPECT_EQ(mx, c.max);
        EXPECT_EQ(mn, c.min);
        // Indices start at 99 so an output left unwritten fails the check.
        size_t imax = 99, imin = 99;
        max_min_value_and_index(p, n, mx, mn, imax, imin);
        EXPECT_EQ(imax, c.imax);
        EXPECT_EQ(imin, c.imin);
        min_max_value_and_index(p, n, mn, mx, imin, imax);
        EXPECT_EQ(mx, c.max);
        EXPECT_EQ(imax, c.imax);
        EXPECT_EQ(imin, c.imin);
        float v = 0;
        size_t i = 99;
        max_value_and_index(p, n, v, i);
        EXPECT_EQ(v, c.max);
        EXPECT_EQ(i, c.imax);
        min_value_and_index(p, n, v, i);
        EXPECT_EQ(v, c.min);
        EXPECT_EQ(i, c.imin);
        EXPECT_EQ(max_value(p, n), c.max);
        EXPECT_EQ(min_value(p, n), c.min);
        EXPECT_EQ(max_index(p, n), c.imax);
        EXPECT_EQ(min_index(p, n), c.imin);
    }
}

TEST(Statistics, PeakPicking)
{
    // The highest remaining value is taken, and first index wins on ties. Its slopes are then
    // cleared while values strictly fall, so equal neighbours survive. Slots left over once
    // nothing remains get n. For the first case: 5 at 3 clears 2 to 5, then 3 at 1 clears 0 and 1,
    // leaving 6.
    struct Case { std::vector<float> p; size_t k; std::vector<size_t> want; } cases[] = {
        {{0, 3, 1, 5, 4, 0}, 3, {3, 1, 6}},
        {{0, 3, 1, 5, 4, 0}, 10, {3, 1, 6, 6, 6, 6, 6, 6, 6, 6}},
        {{1, 2, 3, 4}, 2, {3, 4}},             // one rising hill
        {{5, 5, 1}, 3, {0, 1, 3}},             // a plateau stops the walk
        {{2, 9, 2, 9, 2}, 3, {1, 3, 5}},       // equal peaks: first wins
        {{1, 0, 1, 0, 1}, 4, {0, 2, 4, 5}},
        {{7}, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        // Slots are preset to 12345 so any slot left unwritten shows up.
        std::vector<size_t> out(c.k, 12345);
        peak_indices(c.p.data(), c.p.size(), out.data(), c.k);
        EXPECT_EQ(out, c.want);
    }
}

TEST(Statistics, PeakMaskWalks)
{
    const float rising[] = {1, 2, 3, 4};
    int mask[4] = {1, 1, 1, 1};
    peak_make_mask(rising, mask, 4, 0); // nothing falls to the right, no left side
    EXPECT_EQ(std::vector<int>(mask, mask + 4), (std::vector<int>{0, 1, 1, 1}));

    const float hill[] = {0, 1, 3, 9, 4, 2, 5, 1};
    int m2[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // From the peak at 3, the walk clears 2, 1 and 0 to the left while values fall (3, 1, 0), and
    // 4 and 5 to the right (4, 2). It stops before 6 because 5 is not below 2.
    peak_make_mask(hill, m2, 8, 3);
    EXPECT_EQ(std::vector<int>(m2, m2 + 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1}));

    int m3[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    peak_make_mask(hill, m3, 8, 8); // k beyond the array clears nothing
    EXPECT_EQ(std::vector<int>(m3, m3 + 8), std::vector<int>(8, 1));

    const int none[3] = {0, 0, 0};
    // Returns the index of the largest element whose mask is nonzero, or n when none is. (1, 3)
    // gives 2 and (1, 9) gives 3.
    EXPECT_EQ(peak_index_masked(hill, none, 3), 3u);
    const int some[4] = {0, 1, 0, 1};
    EXPECT_EQ(peak_index_masked(hill, some, 4), 3u);
    const int first[4] = {0, 1, 1, 0};
    EXPECT_EQ(peak_index_masked(hill, first, 4), 2u);
}
