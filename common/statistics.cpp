/*
 * Reduces and transforms host float arrays, adding every sum in double, though a product of two
 * elements is formed in float before it is widened. The derived measures build on one another:
 * variance calls the mean, normalisation calls mean and deviation, and the Pearson coefficient
 * normalises first and then takes the uncentred ratio. Extreme-value helpers scan once from
 * element 0 and keep the first occurrence on ties. The peak picker repeatedly takes the highest
 * unmasked element and masks its falling flanks, so each pick comes from a separate hill.
 */
#include "common/statistics.h"

#include <cmath>
#include <math.h>
#include <cstdlib>
#include <vector>

// ---- sums, means and norms

double hm_sum(const float* p, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += (double)p[i];
    return s;
}

// The double sum is divided once at the end, so rounding is that of one double division rather
// than of n float steps.
double hm_mean(const float* p, size_t n) { return hm_sum(p, n) / (double)n; }

float hm_meanf(const float* p, size_t n) { return (float)hm_mean(p, n); }

double hm_sum_sqr(const float* p, size_t n)
{
    double s = 0.0;
    // p[i] * p[i] is a float product, widened only when it is added.
    for (size_t i = 0; i < n; ++i) s += (double)(p[i] * p[i]);
    return s;
}

double hm_mod(const float* p, size_t n) { return std::sqrt(hm_sum_sqr(p, n)); }

// Same result as hm_mod: the square root of the sum of squares.
double hm_L2_norm(const float* p, size_t n) { return std::sqrt(hm_sum_sqr(p, n)); }

double hm_L1_norm(const float* p, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += (double)std::fabs(p[i]);
    return s;
}

double hm_Lp_norm(const float* p, size_t n, float q)
{
    double s = 0.0;
    // Each power is taken in float by powf and then summed in double; the total is raised to 1/q,
    // so q = 2 gives the L2 norm up to rounding.
    for (size_t i = 0; i < n; ++i) s += (double)powf(fabsf(p[i]), q);
    return std::pow(s, 1.0 / (double)q);
}

double hm_dot_product(const float* a, const float* b, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += (double)(a[i] * b[i]);
    return s;
}

double hm_variance(const float* p, size_t n)
{
    // Two passes, the mean first and then squared deviations from it, which avoids the
    // cancellation of the sum-of-squares formula.
    const double mu = hm_mean(p, n);
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double)p[i] - mu;
        s += d * d;
    }
    return s / (double)n;
}

double hm_stdv(const float* p, size_t n) { return std::sqrt(hm_variance(p, n)); }

void hm_mean_stdv(const float* p, size_t n, float& mean, float& stdv)
{
    mean = (float)hm_mean(p, n);
    stdv = (float)hm_stdv(p, n);
}

double hm_covariance(const float* a, const float* b, size_t n)
{
    // Both means are taken first; the result is the raw sum of centred products, and any division
    // by n is left to the caller.
    const double ma = hm_mean(a, n), mb = hm_mean(b, n);
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += ((double)a[i] - ma) * ((double)b[i] - mb);
    return s;
}

void hm_update_mean_stdv_by_one_more(float& mean, float& stdv, size_t n, float x)
{
    // Rebuilds the running sum and sum of squares in float from mean and population deviation (sum
    // of squares = n(stdv^2 + mean^2)), adds x and recomputes. Example: n 2, mean 2, stdv 1
    // (values 1 and 3), x 5: sum 9, sum_sqr 35, new mean 3, new stdv sqrt(35/3 - 9) = sqrt(8/3),
    // about 1.633.
    const float fn = (float)n;
    const float sum = fn * mean + x;
    const float sum_sqr = fn * (stdv * stdv + mean * mean) + x * x;
    const double m1 = (double)sum / (double)(n + 1);
    const double s1 = std::sqrt((double)sum_sqr / (double)(n + 1) - m1 * m1);
    mean = (float)m1;
    stdv = (float)s1;
}

// ---- element-wise arithmetic with a scalar

void hm_add(float* dst, const float* src, size_t n, float v) { for (size_t i = 0; i < n; ++i) dst[i] = src[i] + v; }
void hm_sub(float* dst, const float* src, size_t n, float v) { for (size_t i = 0; i < n; ++i) dst[i] = src[i] - v; }
void hm_multi(float* dst, const float* src, size_t n, float v) { for (size_t i = 0; i < n; ++i) dst[i] = src[i] * v; }
void hm_divide(float* dst, const float* src, size_t n, float v) { for (size_t i = 0; i < n; ++i) dst[i] = src[i] / v; }
void hm_add_inplace(float* p, size_t n, float v) { hm_add(p, p, n, v); }
void hm_sub_inplace(float* p, size_t n, float v) { hm_sub(p, p, n, v); }
void hm_multi_inplace(float* p, size_t n, float v) { hm_multi(p, p, n, v); }
void hm_divide_inplace(float* p, size_t n, float v) { hm_divide(p, p, n, v); }
// Negation written as multiplication by -1.
void hm_invert(float* dst, const float* src, size_t n) { for (size_t i = 0; i < n; ++i) dst[i] = src[i] * -1.f; }
void hm_invert_inplace(float* p, size_t n) { hm_invert(p, p, n); }

void hm_linear_norm_kb_inplace(float* p, size_t n, float k, float b)
{
    for (size_t i = 0; i < n; ++i) p[i] = p[i] * k + b;
}

// ---- normalisation and correlation

void hm_normz(float* dst, const float* src, size_t n, float scale, float offset)
{
    // Mean and deviation are both computed before any element is written, which is what lets dst
    // be src.
    const double mu = hm_mean(src, n);
    const double sigma = hm_stdv(src, n);
    const double c = (double)scale / sigma;
    for (size_t i = 0; i < n; ++i) dst[i] = (float)((double)offset + ((double)src[i] - mu) * c);
}

void hm_normz_inplace(float* p, size_t n, float scale, float offset) { hm_normz(p, p, n, scale, offset); }

float hm_ccc_unnorm(const float* a, const float* b, size_t n)
{
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The sums are not centred, so this equals the Pearson coefficient only when both inputs
        // already have mean zero, as hm_ccc_norm_inplace arranges.
        sab += (double)(a[i] * b[i]);
        saa += (double)(a[i] * a[i]);
        sbb += (double)(b[i] * b[i]);
    }
    return (float)(sab / std::sqrt(saa * sbb));
}

float hm_ccc_norm_inplace(float* a, float* b, size_t n)
{
    // After z-normalisation with scale 1 and offset 0 both arrays have mean 0 and deviation 1, so
    // the uncentred ratio that follows is the Pearson coefficient.
    hm_normz_inplace(a, n, 1.f, 0.f);
    hm_normz_inplace(b, n, 1.f, 0.f);
    return hm_ccc_unnorm(a, b, n);
}

float hm_ccc_norm(const float* a, const float* b, size_t n)
{
    // Private copies are normalised, so a and b stay untouched at the cost of 2n floats.
    std::vector<float> ca(a, a + n), cb(b, b + n);
    return hm_ccc_norm_inplace(ca.data(), cb.data(), n);
}

void hm_normz_withmask_inplace(float* p, const float* mask, size_t n)
{
    // The mask values are the weights, so a 0/1 mask selects elements. Example: mask {1, 1, 0}, p
    // {2, 4, 100}: w 2, mean 3, variance 2/2 = 1, and p becomes {-1, 1, 97}, because masked-out
    // elements are transformed too.
    double w = 0.0, s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        w += (double)mask[i];
        s += (double)(mask[i] * p[i]);
    }
    const double mu = s / w;
    double v = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double)p[i] - mu;
        v += (double)mask[i] * d * d;
    }
    const double sigma = std::sqrt(v / w);
    for (size_t i = 0; i < n; ++i) p[i] = (float)(((double)p[i] - mu) / sigma);
}

// ---- extremes

int max_min_mean_value(const float* p, size_t n, float& max, float& min, float& mean)
{
    // Starting from p[0] needs no sentinel; the loop revisits element 0, which changes nothing. An
    // element that raises max is not tested against min, which does no harm once both start at
    // p[0]. Always returns 0.
    max = min = mean = p[0];
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] > max) max = p[i];
        else if (p[i] < min) min = p[i];
        s += (double)p[i];
    }
    mean = (float)(s / (double)n);
    return 0;
}

int min_max_mean_value(const float* p, size_t n, float& min, float& max, float& mean)
{
    // Same routine with the output references in the other order.
    return max_min_mean_value(p, n, max, min, mean);
}

void max_min_value_and_index(const float* p, size_t n, float& max, float& min, size_t& imax, size_t& imin)
{
    max = min = p[0];
    imax = imin = 0;
    // Strict comparisons keep the first index on ties.
    for (size_t i = 1; i < n; ++i) {
        if (p[i] > max) { max = p[i]; imax = i; }
        else if (p[i] < min) { min = p[i]; imin = i; }
    }
}

void min_max_value_and_index(const float* p, size_t n, float& min, float& max, size_t& imin, size_t& imax)
{
    max_min_value_and_index(p, n, max, min, imax, imin);
}

void max_value_and_index(const float* p, size_t n, float& value, size_t& index)
{
    value = p[0];
    index = 0;
    for (size_t i = 1; i < n; ++i)
        if (p[i] > value) { value = p[i]; index = i; }
}

void min_value_and_index(const float* p, size_t n, float& value, size_t& index)
{
    value = p[0];
    index = 0;
    for (size_t i = 1; i < n; ++i)
        if (p[i] < value) { value = p[i]; index = i; }
}

float max_value(const float* p, size_t n)
{
    float v; size_t i;
    max_value_and_index(p, n, v, i);
    return v;
}

float min_value(const float* p, size_t n)
{
    float v; size_t i;
    min_value_and_index(p, n, v, i);
    return v;
}

size_t max_index(const float* p, size_t n)
{
    float v; size_t i;
    max_value_and_index(p, n, v, i);
    return i;
}

size_t min_index(const float* p, size_t n)
{
    float v; size_t i;
    min_value_and_index(p, n, v, i);
    return i;
}

// ---- peak picking

size_t peak_index_masked(const float* p, const int* mask, size_t n)
{
    // n serves as the none-found marker, since no valid index equals it.
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
        if (mask[i] == 0) continue;
        // The best == n test takes the first unmasked element as the starting candidate; strict >
        // keeps the earliest of equal values.
        if (best == n || p[i] > p[best]) best = i;
    }
    return best;
}

void peak_make_mask(const float* p, int* mask, size_t n, size_t k)
{
    // An index of n or more, such as the none-found result of peak_index_masked, changes nothing.
    if (k >= n) return;
    mask[k] = 0;
    // Walks right while values strictly fall and, below, left while they strictly rise toward k,
    // clearing the whole hill; a plateau stops the walk. Example: p {1, 3, 5, 4, 2, 6}, k 2:
    // indices 3 and 4 and then 1 and 0 are cleared, index 5 stays, so the next pick is 5.
    for (size_t i = k + 1; i < n && p[i] < p[i - 1]; ++i) mask[i] = 0;
    // i-- > 0 tests before decrementing, so i runs from k-1 down to 0 without wrapping below zero.
    for (size_t i = k; i-- > 0 && p[i] < p[i + 1];) mask[i] = 0;
}

void peak_indices(const float* p, size_t n, size_t out[], size_t k)
{
    std::vector<int> mask(n, 1);
    // At most n picks are searched, and any slot beyond them gets n. Example: with the p above, n
    // 6 and k 3 give 2, then 5, then 6, because every element is masked by the third pick.
    const size_t picks = n < k ? n : k;
    for (size_t j = 0; j < picks; ++j) {
        out[j] = peak_index_masked(p, mask.data(), n);
        peak_make_mask(p, mask.data(), n, out[j]);
    }
    for (size_t j = picks; j < k; ++j) out[j] = n;
}
