// Statistics of host float arrays, accumulated in double precision: sums,
// means, norms, variances, z-normalisation, correlation coefficients, extreme
// values with their indices, and picking several peaks from a score curve.
#pragma once

#include <cstddef>

// ---- sums, means and norms (element products in single precision)
double hm_sum(const float* p, size_t n);
double hm_mean(const float* p, size_t n);
float hm_meanf(const float* p, size_t n);
double hm_sum_sqr(const float* p, size_t n);
double hm_mod(const float* p, size_t n);
double hm_L2_norm(const float* p, size_t n);
double hm_L1_norm(const float* p, size_t n);
double hm_Lp_norm(const float* p, size_t n, float q);
double hm_dot_product(const float* a, const float* b, size_t n);
// Population variance (divided by n) and standard deviation.
double hm_variance(const float* p, size_t n);
double hm_stdv(const float* p, size_t n);
void hm_mean_stdv(const float* p, size_t n, float& mean, float& stdv);
// Sum of (a - mean a)(b - mean b), not divided by n.
double hm_covariance(const float* a, const float* b, size_t n);
// Mean and population standard deviation of n values updated by one more, x.
void hm_update_mean_stdv_by_one_more(float& mean, float& stdv, size_t n, float x);

// ---- element-wise arithmetic with a scalar
void hm_add(float* dst, const float* src, size_t n, float v);
void hm_sub(float* dst, const float* src, size_t n, float v);
void hm_multi(float* dst, const float* src, size_t n, float v);
void hm_divide(float* dst, const float* src, size_t n, float v);
void hm_add_inplace(float* p, size_t n, float v);
void hm_sub_inplace(float* p, size_t n, float v);
void hm_multi_inplace(float* p, size_t n, float v);
void hm_divide_inplace(float* p, size_t n, float v);
void hm_invert(float* dst, const float* src, size_t n);
void hm_invert_inplace(float* p, size_t n);
// p = p * k + b.
void hm_linear_norm_kb_inplace(float* p, size_t n, float k, float b);

// ---- normalisation and correlation
// dst = offset + (src - mean) * scale / stdv; dst may be src.
void hm_normz(float* dst, const float* src, size_t n, float scale, float offset);
void hm_normz_inplace(float* p, size_t n, float scale, float offset);
// Sab / sqrt(Saa Sbb) without removing the means.
float hm_ccc_unnorm(const float* a, const float* b, size_t n);
// Pearson correlation; a and b are left z-normalised.
float hm_ccc_norm_inplace(float* a, float* b, size_t n);
// Pearson correlation; the inputs are unchanged.
float hm_ccc_norm(const float* a, const float* b, size_t n);
// Z-normalises every element with the mean and deviation of the weighted ones.
void hm_normz_withmask_inplace(float* p, const float* mask, size_t n);

// ---- extremes (first occurrence wins ties; n >= 1)
int max_min_mean_value(const float* p, size_t n, float& max, float& min, float& mean);
int min_max_mean_value(const float* p, size_t n, float& min, float& max, float& mean);
void max_min_value_and_index(const float* p, size_t n, float& max, float& min, size_t& imax, size_t& imin);
void min_max_value_and_index(const float* p, size_t n, float& min, float& max, size_t& imin, size_t& imax);
void max_value_and_index(const float* p, size_t n, float& value, size_t& index);
void min_value_and_index(const float* p, size_t n, float& value, size_t& index);
float max_value(const float* p, size_t n);
float min_value(const float* p, size_t n);
size_t max_index(const float* p, size_t n);
size_t min_index(const float* p, size_t n);

// ---- peak picking
// Index of the largest p[i] with mask[i] != 0 (first on ties); n when none.
size_t peak_index_masked(const float* p, const int* mask, size_t n);
// Clears mask[k] and the strictly falling flanks on both sides of k.
void peak_make_mask(const float* p, int* mask, size_t n, size_t k);
// The k highest hills of p, highest first; n for picks beyond the last hill.
void peak_indices(const float* p, size_t n, size_t out[], size_t k);
