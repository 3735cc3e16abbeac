// Least-squares straight line y = k x + b and small single-precision sums.
#pragma once

// Slope k and intercept b of the least-squares line through n points.
void line_fit(const float* x, const float* y, int n, float& k, float& b);
// Sum of x*y, single precision, in index order.
float X_Y_By(const float* x, const float* y, int n);
// Sum of squares, single precision.
float Squre_sum(const float* p, int n);
// Mean, single precision.
float Sum_Average(const float* p, int n);
