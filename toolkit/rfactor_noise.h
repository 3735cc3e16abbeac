// Agreement measures between a reference array and a data array (four
// R-factors and a normalised correlation), and uniform and approximately
// Gaussian random values for float arrays. Sums are double; element
// differences and products are formed in float. The random values come from
// the process-wide generator (srand/rand), seeded from the clock in whole
// seconds, so two seedings within one second repeat their draws.
#pragma once

#include "../platform/zk_gpu.h"

#include <cstddef>
#include <cstdint>

// Uniform values summed per Gaussian sample of random_guass_data_32f.
constexpr uint64_t GN_SEED_NUM = 50;

// sum |ref - dat| / sum |ref|.
double Rfactor_linear_all_ave(const float* ref, const float* dat, uint64_t n);
// sqrt(sum (ref - dat)^2 / sum ref^2).
double Rfactor_square_all_ave(const float* ref, const float* dat, uint64_t n);
// (1/n) sum |ref - dat| / max(|ref|, 1e-5).
double Rfactor_linear_each_ave(const float* ref, const float* dat, uint64_t n);
// sqrt((1/n) sum (ref - dat)^2 / max(ref^2, 1e-5)).
double Rfactor_square_each_ave(const float* ref, const float* dat, uint64_t n);

// sum a*b / sqrt(sum a^2 * sum b^2) over n elements, run by one GPU thread;
// 0 when either array is all zero. (Sums of squared floats cannot overflow
// or underflow the double product.)
ZK_DEVICE double correlation_all_ave(const float* a, const float* b, uint64_t n)
{
    double sab = 0, saa = 0, sbb = 0;
    for (uint64_t i = 0; i < n; ++i) {
        sab += (double)(a[i] * b[i]);
        saa += (double)(a[i] * a[i]);
        sbb += (double)(b[i] * b[i]);
    }
    if (saa == 0.0 || sbb == 0.0) return 0.0;
    return sab / sqrt(saa * sbb);
}

// One value of mean + sigma * (the centred sum of m uniforms on [0, 1],
// scaled to unit variance); seeds the generator from the clock first. m = 0
// gives the mean.
double guassian_noise(double mean, double sigma, uint64_t m);
// values[i] uniform between lo and hi; seeds the generator once.
void random_data_32f(float* values, uint64_t n, float lo, float hi);
// values[i] of guassian_noise(mean, sigma, GN_SEED_NUM), each from the next
// GN_SEED_NUM draws; seeds the generator once. The last argument is not used:
// the count is always GN_SEED_NUM.
void random_guass_data_32f(float* values, uint64_t n, float mean, float sigma, uint64_t count);
