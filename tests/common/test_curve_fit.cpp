// Straight-line fit and the small single-precision sums.
#include "common/curve_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(CurveFit, ExactLines)
{
    struct Case { std::vector<float> x, y; float k, b; } cases[] = {
        {{0, 1, 2}, {1, 3, 5}, 2, 1},
        {{1, 2, 3}, {2, 2, 2}, 0, 2},
        {{-2, 0, 4, 6}, {7, 3, -5, -9}, -2, 3},
        {{0.5f, 1.5f}, {1, 2}, 1, 0.5f},
    };
    for (const Case& c : cases) {
        // k and b start at 99 so a result left unwritten cannot pass.
        float k = 99, b = 99;
        line_fit(c.x.data(), c.y.data(), (int)c.x.size(), k, b);
        EXPECT_FLOAT_EQ(k, c.k);
        EXPECT_NEAR(b, c.b, 1e-6);
    }
}

TEST(CurveFit, NoisyPointsAgainstDoubleLeastSquares)
{
    // log amplitude against s^2, as the B-factor estimate fits it.
    const int n = 60;
    std::vector<float> x(n), y(n);
    unsigned seed = 12345u;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the generator's state give e in [-0.5, 0.5), so each y lies within
        // 0.005 of -25x + 1.3.
        const double e = (seed >> 8) / 16777216.0 - 0.5;
        x[i] = (float)(0.0004 + 0.0001 * i);
        y[i] = (float)(-25.0 * x[i] + 1.3 + 0.01 * e);
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += (double)x[i] * x[i];
        sxy += (double)x[i] * y[i];
    }
    const double mx = sx / n, my = sy / n;
    // The double-precision closed form of the least-squares slope serves as the reference for
    // line_fit's single-precision result.
    const double k_ref = (sxy - n * mx * my) / (sxx - n * mx * mx);
    const double b_ref = my - k_ref * mx;
    float k = 0, b = 0;
    line_fit(x.data(), y.data(), n, k, b);
    EXPECT_NEAR(k, k_ref, 2e-3 * std::fabs(k_ref));
    EXPECT_NEAR(b, b_ref, 1e-4);
    EXPECT_NEAR(k, -25.0, 0.5);
}

TEST(CurveFit, DegenerateInputsGiveNonFiniteSlopes)
{
    const float x2[] = {3, 3}, y2[] = {1, 2};
    const float x1[] = {4}, y1[] = {2};
    // Equal x values, a single point and zero points all give a zero denominator, so slope and
    // intercept come out infinite or NaN.
    struct Case { const float* x; const float* y; int n; } cases[] = {{x2, y2, 2}, {x1, y1, 1}, {x2, y2, 0}};
    for (const Case& c : cases) {
        float k = 0, b = 0;
        line_fit(c.x, c.y, c.n, k, b);
        EXPECT_FALSE(std::isfinite(k)) << c.n;
        EXPECT_FALSE(std::isfinite(b)) << c.n;
    }
}

TEST(CurveFit, SinglePrecisionSums)
{
    const float a[] = {1, 2}, b[] = {3, 4};
    // Worked values: (1+2)/2 = 1.5, 1+4 = 5 and 1*3 + 2*4 = 11.
    EXPECT_FLOAT_EQ(Sum_Average(a, 2), 1.5f);
    EXPECT_FLOAT_EQ(Squre_sum(a, 2), 5.f);
    EXPECT_FLOAT_EQ(X_Y_By(a, b, 2), 11.f);
    // Single precision: ones added to 1e8 are lost, in index order.
    const float big[] = {1e8f, 1, 1, 1, 1};
    const float ones[] = {1, 1, 1, 1, 1};
    EXPECT_EQ(X_Y_By(big, ones, 5), 1e8f);
    EXPECT_EQ(Sum_Average(big, 5), 1e8f / 5);
}
