// Small helpers shared by the spectra tests: device buffers, random images
// and a direct DFT in double precision.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/zk_gpu.h"

// A device array that frees itself.
template <class T> struct DevBuf {
    T* p = nullptr;
    size_t n = 0;
    explicit DevBuf(size_t count) : n(count) { cudaMalloc(&p, sizeof(T) * (count ? count : 1)); }
    explicit DevBuf(const std::vector<T>& h) : DevBuf(h.size()) { upload(h); }
    ~DevBuf() { cudaFree(p); }
    DevBuf(const DevBuf&) = delete;
    DevBuf& operator=(const DevBuf&) = delete;
    void upload(const std::vector<T>& h) { cudaMemcpy(p, h.data(), sizeof(T) * h.size(), cudaMemcpyHostToDevice); }
    std::vector<T> download() const
    {
        std::vector<T> h(n);
        cudaMemcpy(h.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost);
        return h;
    }
};

// Uniform random floats in [lo, hi).
inline std::vector<float> random_floats(size_t n, float lo, float hi, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

inline uint32_t float_bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Floats equal bit for bit, or both NaN.
inline bool same_float(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || float_bits(a) == float_bits(b);
}

// Direct DFT in double of a bx x by tile taken from an image of row length
// nx at origin (ox, oy), at frequency (kx, ky) (cycles per tile, any sign):
// F = sum over pixels of v * exp(-2 pi i (kx x / bx + ky y / by)).
inline std::complex<double> direct_dft(const std::vector<float>& img, int nx, int ox, int oy, int bx, int by, int kx,
                                       int ky)
{
    const double tau = 6.283185307179586;
    std::complex<double> s(0.0, 0.0);
    for (int y = 0; y < by; y++) {
        for (int x = 0; x < bx; x++) {
            const long long ph = ((long long)kx * x % bx) * by + ((long long)ky * y % by) * bx;
            const double a = -tau * (double)ph / ((double)bx * by);
            s += (double)img[(size_t)(oy + y) * nx + ox + x] * std::complex<double>(std::cos(a), std::sin(a));
        }
    }
    return s;
}
