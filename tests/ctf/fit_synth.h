// Synthetic measured half spectra for the CTF fit tests: a known CTF, worked
// in double precision independently of the kernels, plus Gaussian noise; and
// host arrays copied to the device.
#pragma once

#include "ctf_reference.h"
#include "common/random_seed.h"
#include "platform/zk_gpu.h"

#include <cmath>
#include <random>
#include <vector>

namespace fit_synth {

// Pins the refiners' clock seed for one test: the refinement is stochastic,
// and on noisy test spectra a rare seed stops in a side optimum.
struct PinnedSeed {
    explicit PinnedSeed(unsigned seed) { zenk_pin_time_seed(seed); }
    ~PinnedSeed() { zenk_pin_time_seed(-1); }
    PinnedSeed(const PinnedSeed&) = delete;
    PinnedSeed& operator=(const PinnedSeed&) = delete;
};

using ctf_ref::kPi;

struct Truth {
    double U = 20000, V = 20000, A = 0, P = 0;
    double kV = 300, Cs = 2.7, ac = 0.1, B = 100;
};

inline double lambda(double kV) { return ctf_ref::lambda_of(kV); }

// CTF value at frequency (kx, ky) in 1/A.
inline double ctf(const Truth& t, double fx, double fy)
{
    const double s2 = fx * fx + fy * fy;
    const double a = std::atan2(fy, fx) - t.A * kPi / 180.0;
    const double Z = t.U * std::cos(a) * std::cos(a) + t.V * std::sin(a) * std::sin(a);
    const double l = lambda(t.kV);
    const double g = kPi * l * Z * s2 - kPi / 2 * t.Cs * 1e7 * l * l * l * s2 * s2 + t.P * kPi / 180.0;
    return std::sqrt(1 - t.ac * t.ac) * std::sin(g) + t.ac * std::cos(g);
}

// Background-subtracted-like half spectrum, box/2+1 columns by box rows,
// zero frequency at column 0, row box/2: (CTF^2 - 1/2) e^{-B s^2/4} + noise.
inline std::vector<float> half_spectrum(int box, double apix, const Truth& t, double noise, unsigned seed)
{
    const int nxh = box / 2 + 1;
    std::vector<float> h((size_t)nxh * box);
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int y = 0; y < box; y++)
        for (int x = 0; x < nxh; x++) {
            const double fx = x / (box * apix), fy = (y - box / 2) / (box * apix);
            const double c = ctf(t, fx, fy);
            const double e = std::exp(-t.B * (fx * fx + fy * fy) / 4);
            h[(size_t)y * nxh + x] = (float)((c * c - 0.5) * e + noise * nd(rng));
        }
    return h;
}

// Device copy of a host array (freed by the owner with cudaFree).
inline float* to_device(const std::vector<float>& h)
{
    float* d = nullptr;
    cudaMalloc(&d, h.size() * sizeof(float));
    cudaMemcpy(d, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
    return d;
}

// A device array owned for the length of a scope: a copy of a host array or
// n floats of uninitialised memory.
struct Dev {
    float* p = nullptr;
    explicit Dev(const std::vector<float>& v) : p(to_device(v)) {}
    explicit Dev(size_t n) { cudaMalloc(&p, n * sizeof(float)); }
    ~Dev() { cudaFree(p); }
    Dev(const Dev&) = delete;
    Dev& operator=(const Dev&) = delete;
    std::vector<float> get(size_t n) const
    {
        std::vector<float> v(n);
        cudaMemcpy(v.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost);
        return v;
    }
};

// Angle difference folded into [-90, 90).
inline double angle_diff(double a, double b)
{
    double d = std::fmod(a - b, 180.0);
    if (d >= 90) d -= 180;
    if (d < -90) d += 180;
    return d;
}

// Brings a fit (U, V, A) into the convention of the truth: the same pair
// order as the truth (U <= V or U >= V), using (U, V, A) = (V, U, A + 90).
inline void align(double& U, double& V, double& A, const Truth& t)
{
    if ((U - V) * (t.U - t.V) < 0) { std::swap(U, V); A += 90; }
}

} // namespace fit_synth
