// R-factors and random noise for float arrays.
#include "toolkit/rfactor_noise.h"

#include "common/random_seed.h"

#include <cmath>
#include <cstdlib>

namespace {

// One Gaussian value from the next m draws of the generator (no seeding).
double gaussian_from_draws(double mean, double sigma, uint64_t m)
{
    // With no draws there is nothing to centre, so the mean itself is returned.
    if (m == 0) return mean;
    double s = 0;
    for (uint64_t i = 0; i < m; ++i) s += std::rand() / 2147483647.0;
    // A sum of m values uniform on [0, 1] has mean m/2 and variance m/12; subtracting m/2 and
    // scaling by sqrt(12/m) gives unit variance, and for m = 50 the scale is about 0.49.
    s = s + (double)m / -2.0;
    return std::sqrt(12.0 / (double)m) * s * sigma + mean;
}

} // namespace

double Rfactor_linear_all_ave(const float* ref, const float* dat, uint64_t n)
{
    double num = 0, den = 0;
    for (uint64_t i = 0; i < n; ++i) {
        num += (double)std::fabs(ref[i] - dat[i]);
        den += (double)std::fabs(ref[i]);
    }
    return num / den;
}

double Rfactor_square_all_ave(const float* ref, const float* dat, uint64_t n)
{
    double num = 0, den = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const float d = ref[i] - dat[i];
        num += (double)(d * d);
        den += (double)(ref[i] * ref[i]);
    }
    return std::sqrt(num / den);
}

double Rfactor_linear_each_ave(const float* ref, const float* dat, uint64_t n)
{
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const float r = ref[i];
        // References within 1e-5 of zero are divided by 1e-5: ref 0 with dat 1e-6 adds 0.1.
        const double den = ((double)r < -1e-5 || (double)r > 1e-5) ? (double)std::fabs(r) : 1e-5;
        sum += (double)std::fabs(r - dat[i]) / den;
    }
    return sum / (double)n;
}

double Rfactor_square_each_ave(const float* ref, const float* dat, uint64_t n)
{
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const float d = ref[i] - dat[i];
        double den = (double)(ref[i] * ref[i]);
        // Here the square is floored, not the magnitude, so any |ref| below about 0.00316 is
        // divided as if ref^2 were 1e-5.
        if (den < 1e-5) den = 1e-5;
        sum += (double)(d * d) / den;
    }
    return std::sqrt(sum / (double)n);
}

double guassian_noise(double mean, double sigma, uint64_t m)
{
    std::srand(zenk_time_seed());
    return gaussian_from_draws(mean, sigma, m);
}

void random_data_32f(float* values, uint64_t n, float lo, float hi)
{
    std::srand(zenk_time_seed());
    // rand() scaled by (hi - lo) / 2^31 and shifted by lo.
    for (uint64_t i = 0; i < n; ++i) values[i] = (float)std::rand() * (hi - lo) / 2147483648.0f + lo;
}

void random_guass_data_32f(float* values, uint64_t n, float mean, float sigma, uint64_t count)
{
    (void)count;
    std::srand(zenk_time_seed());
    // All values come from the one seeding above, each taking the next GN_SEED_NUM draws.
    for (uint64_t i = 0; i < n; ++i) values[i] = (float)gaussian_from_draws(mean, sigma, GN_SEED_NUM);
}
