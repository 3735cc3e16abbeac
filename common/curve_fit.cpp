/*
 * Fits a least-squares line from the means and sums of its points, and gives single-precision
 * sums, sums of squares and means of float arrays.
 */
#include "common/curve_fit.h"

#include "common/statistics.h"

void line_fit(const float* x, const float* y, int n, float& k, float& b)
{
    // A negative n is passed to the mean helpers as 0. X_Y_By loops zero times for it.
    const size_t m = n > 0 ? (size_t)n : 0;
    const float mx = (float)hm_mean(x, m);
    const float my = (float)hm_mean(y, m);
    const float sxx = (float)hm_sum_sqr(x, m);
    const float sxy = X_Y_By(x, y, n);
    const float fn = (float)n;
    k = (sxy - (fn * mx) * my) / (sxx - (fn * mx) * mx);
    b = my - k * mx;
}

float X_Y_By(const float* x, const float* y, int n)
{
    float s = 0.f;
    for (int i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

float Squre_sum(const float* p, int n)
{
    float s = 0.f;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

float Sum_Average(const float* p, int n)
{
    float s = 0.f;
    for (int i = 0; i < n; ++i) s += p[i];
    // With n = 0 this is 0/0, NaN.
    return s / (float)n;
}
