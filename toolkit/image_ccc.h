// Correlation coefficients of two real nx x ny images (row-major floats):
// the plain sum of products and the normalised (Pearson) coefficient.
#pragma once

// rows[y] = sum over x of a * b in row y (one thread per row, fused
// multiply-adds in single precision). Returns the status of the wait.
int hcuda_x2d_ccc_lineX(const float* a, const float* b, float* rows, int nx, int ny);
// Sum of a * b over the device images: row sums on the device, then a
// double-precision host sum of the rows.
float hcuda_x2d_ccc(const float* a, const float* b, int nx, int ny);
// Pearson coefficient of the device images, a and b unchanged. 0 when
// either image is constant.
float hcuda_x2d_norm_ccc(const float* a, const float* b, int nx, int ny);
// The same coefficient; a and b are used as scratch and lose their contents.
float hcuda_x2d_norm_ccc_inplace(float* a, float* b, int nx, int ny);
// p = p - mean(p) over the device image. The image is first moved by its
// own first pixel, which leaves p - mean(p) as it is but makes a flat image
// exactly 0 (the single-precision mean of a flat image need not be its
// level), so a flat image has a sum of squares of 0. Returns the status of
// the last launch.
int hcuda_2d_sub_mean_inplace(float* p, int nx, int ny);
// Host-array forms through device copies.
float gpu_x2d_ccc(const float* a, const float* b, int nx, int ny);
float gpu_x2d_norm_ccc(const float* a, const float* b, int nx, int ny);
