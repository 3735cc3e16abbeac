// Kernels that turn the output of a real-to-complex FFT into amplitudes,
// accumulate amplitudes into a centred half spectrum, convert between the
// half spectrum and the centred full plane, and normalise complex arrays.
//
// Layouts (nx x ny real image):
//   unshifted half spectrum: (nx/2+1) x ny float2, column kx = x, row ky = y
//     for y < ny/2 and y - ny above;
//   centred half spectrum: the same shape with the rows rotated by ny/2
//     (element i of n = (nx/2+1)*ny moves to (i + n/2) mod n), zero
//     frequency at column 0, row ny/2;
//   centred full plane: nx x ny floats, column c holds kx = c - (nx/2 - 1),
//     the left columns are the Friedel mates of the half spectrum.
//
// The kernels are defined here so that every source
// that launches one on its own grid sees it on both backends.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "../platform/zk_gpu.h"

// Bits of a float, and the float of given bits.
ZK_HD uint32_t hd_float_bits(float f)
{
#if defined(__CUDA_ARCH__)
    return __float_as_uint(f);
#else
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
#endif
}

ZK_HD float hd_bits_float(uint32_t u)
{
#if defined(__CUDA_ARCH__)
    return __uint_as_float(u);
#else
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
#endif
}

// The squares of an amplitude overflow a float once a part passes about
// 1.8e19. Parts up to 2^62 (4.6e18) are used as they are; a value with a
// larger part has both parts scaled by 2^-66 before squaring and the root by
// 2^66 after, as hypot does. Scaling by powers of two is exact, so the
// result is the same correctly formed amplitude, finite whenever it is below
// the float limit (3.4e38); a part then too small to square in the scaled
// range is below the rounding of the other's square. The test and the scales
// are formed on the bits (the magnitudes of floats order as their bits do),
// which keeps vector code free of branches.
struct AmplitudeScale {
    float down, up;
};
ZK_HD AmplitudeScale hd_amplitude_scale(float2 v)
{
    const uint32_t ax = hd_float_bits(v.x) & 0x7fffffffu, ay = hd_float_bits(v.y) & 0x7fffffffu;
    const uint32_t large = (ax > ay ? ax : ay) > 0x5e800000u ? 1u : 0u;  // a part beyond 2^62
    // 1.0f (0x3f800000) less or more 66 in the exponent field: 2^-66 and 2^66.
    return AmplitudeScale{hd_bits_float(0x3f800000u - large * 0x21000000u),
                          hd_bits_float(0x3f800000u + large * 0x21000000u)};
}

// Amplitude of a complex value: one fused multiply-add of re*re onto im*im,
// then the correctly rounded square root, without overflow (above). (fmaf is
// the single-rounding multiply-add on both backends and, unlike the device
// intrinsic, may be called from host-and-device helpers.)
ZK_HD float hd_amplitude(float2 v)
{
    const AmplitudeScale k = hd_amplitude_scale(v);
    const float x = v.x * k.down, y = v.y * k.down;
    return sqrtf(fmaf(x, x, y * y)) * k.up;
}

// The same with a separate multiply and add: sqrt(re*re + im*im).
ZK_HD float hd_amplitude_unfused(float2 v)
{
    const AmplitudeScale k = hd_amplitude_scale(v);
    const float x = v.x * k.down, y = v.y * k.down;
    return sqrtf(x * x + y * y) * k.up;
}

// ---------------------------------------------------------------- 1-D kernels
// One thread per element, guard i < n (unsigned); the centring destination
// is j = (i + n/2) mod n in unsigned 32-bit arithmetic.

// (i + m/2) mod m for i < m, without a division.
ZK_HD unsigned hd_center_swap_index(unsigned i, unsigned m)
{
    const unsigned j = i + m / 2;
    return j >= m ? j - m : j;
}

// out = |in|
ZK_KERNEL(cuda_complex_mod, const float2* in, float* out, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    if (i < (unsigned)n) out[i] = hd_amplitude(in[i]);
}

// out = re^2 + im^2
ZK_KERNEL(cuda_complex_mod_square, const float2* in, float* out, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    if (i < (unsigned)n) {
        const float2 v = in[i];
        out[i] = v.x * v.x + v.y * v.y;
    }
}

// out = ln |in|
ZK_KERNEL(cuda_complex_logmod, const float2* in, float* out, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    if (i < (unsigned)n) out[i] = logf(hd_amplitude(in[i]));
}

// out = ln(|in| + 1)
ZK_KERNEL(cuda_complex_logmod_forced_positive, const float2* in, float* out, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    if (i < (unsigned)n) out[i] = logf(hd_amplitude(in[i]) + 1.0f);
}

// out[j] = |in[i]|
ZK_KERNEL(cuda_complex_mod_center_swap, float* out, const float2* in, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    const unsigned m = (unsigned)n;
    if (i < m) out[hd_center_swap_index(i, m)] = hd_amplitude(in[i]);
}

// acc[j] = acc[j] + |in[i]|
ZK_KERNEL(cuda_complex_mod_addto_center_swap, float* acc, const float2* in, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    const unsigned m = (unsigned)n;
    if (i < m) {
        const unsigned j = hd_center_swap_index(i, m);
        acc[j] = acc[j] + hd_amplitude(in[i]);
    }
}

// acc[i] = acc[i] + |in_0[i]| + |in_1[i]| + ... for i < n, member k of in
// starting at k * dist, added in that order; each thread takes `per`
// consecutive values (one on a GPU; on the host a run long enough for vector
// code, which stays in cache while the members are added). A centred sum is
// two such runs (see hd_center_swap_index): in[0, n - n/2) onto acc[n/2, n)
// and in[n - n/2, n) onto acc[0, n/2); each sum equals that of count
// launches of the kernel above.
ZK_KERNEL(cuda_complex_mod_addto_runs, float* acc, const float2* in, int n, int dist, int count, int per)
{
    const size_t b = (size_t)ZK_GLOBAL_X * (unsigned)per;
    const size_t e = b + (unsigned)per < (size_t)n ? b + (unsigned)per : (size_t)n;
    for (int k = 0; k < count; k++) {
        const float2* member = in + (size_t)k * (unsigned)dist;
        for (size_t i = b; i < e; i++) acc[i] = acc[i] + hd_amplitude(member[i]);
    }
}

// acc[j] = |in[i]| * w + acc[j], one fused multiply-add
ZK_KERNEL(cuda_complex_mod_weighted_addto_center_swap, float* acc, const float2* in, int n, float w)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    const unsigned m = (unsigned)n;
    if (i < m) {
        const unsigned j = hd_center_swap_index(i, m);
        acc[j] = ZK_FMAF(hd_amplitude(in[i]), w, acc[j]);
    }
}

// acc[j] = |in[i]| * W[j] + acc[j]; the weight map is a centred half spectrum
ZK_KERNEL(cuda_complex_mod_Ws_addto_center_swap, float* acc, const float2* in, int n, const float* W)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    const unsigned m = (unsigned)n;
    if (i < m) {
        const unsigned j = hd_center_swap_index(i, m);
        acc[j] = ZK_FMAF(hd_amplitude(in[i]), W[j], acc[j]);
    }
}

// out[j] = ln |in[i]|
ZK_KERNEL(cuda_complex_logmod_center_swap, float* out, const float2* in, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    const unsigned m = (unsigned)n;
    if (i < m) out[hd_center_swap_index(i, m)] = logf(hd_amplitude(in[i]));
}

// ---------------------------------------------------------------- 2-D kernels
// 16 x 16 threads per block, x along columns, y along rows, guard inside the
// extent; idx = y*nx + x in 32 bits.

// Rotates a complex array of m = nx*ny elements by m/2.
ZK_KERNEL(cuda_complex2d_center_swap, float2* out, const float2* in, int nx, int ny)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned m = (unsigned)nx * (unsigned)ny;
        const unsigned idx = y * (unsigned)nx + x;
        out[(idx + m / 2) % m] = in[idx];
    }
}

// The same rotation with both parts divided by f.
ZK_KERNEL(cuda_complex2d_center_swap_norm, float2* out, const float2* in, int nx, int ny, float f)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned m = (unsigned)nx * (unsigned)ny;
        const unsigned idx = y * (unsigned)nx + x;
        const float2 v = in[idx];
        out[(idx + m / 2) % m] = make_float2(v.x / f, v.y / f);
    }
}

// out = in / f (both parts)
ZK_KERNEL(cuda_complex2d_norm, float2* out, const float2* in, int nx, int ny, float f)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned idx = y * (unsigned)nx + x;
        const float2 v = in[idx];
        out[idx] = make_float2(v.x / f, v.y / f);
    }
}

// a = a / f (both parts)
ZK_KERNEL(cuda_complex2d_norm_inplace, float2* a, int nx, int ny, float f)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned idx = y * (unsigned)nx + x;
        const float2 v = a[idx];
        a[idx] = make_float2(v.x / f, v.y / f);
    }
}

// Rotates the rows of an nx x ny float image by ny/2 (no launcher).
ZK_KERNEL(cuda_float_center_swap, const float* in, float* out, int nx, int ny)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned r = (y + (unsigned)ny / 2) % (unsigned)ny;
        out[r * (unsigned)nx + x] = in[y * (unsigned)nx + x];
    }
}

// Folds the centred full plane back to the half spectrum:
// half(x, y) = full(x + nx/2 - 1, y) over (nx/2 + 1) x ny.
ZK_KERNEL(cuda_2d_fft_amp_full2half, float* half, const float* full, int nx, int ny)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    const unsigned nxh = (unsigned)(nx / 2 + 1);
    if (x < nxh && y < (unsigned)ny)
        half[y * nxh + x] = full[y * (unsigned)nx + x + (unsigned)(nx / 2) - 1u];
}

// Expands a centred half spectrum to the centred full plane: columns right
// of or on the zero-frequency column copy the half spectrum, columns left of
// it take the Friedel mate at (-kx, -ky).
ZK_KERNEL(cuda_2d_fft_amp_half2full, float* full, const float* half, int nx, int ny)
{
    const int x = (int)ZK_GLOBAL_X, y = (int)ZK_GLOBAL_Y;
    if (x < nx && y < ny) {
        const int nxh = nx / 2 + 1;
        const int c0 = nx / 2 - 1;
        const unsigned idx = (unsigned)y * (unsigned)nx + (unsigned)x;
        if (x < c0)
            full[idx] = half[((ny - y) % ny) * nxh + (c0 - x)];
        else
            full[idx] = half[y * nxh + (x - c0)];
    }
}

// Complex mean over nz images: out = (sum over k of in_k) / nz, both parts,
// summed in single precision in order of k.
ZK_KERNEL(cuda_c2ds_ave, float2* out, const float2* in, int nx, int ny, int nz)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)ny) {
        const unsigned m = (unsigned)nx * (unsigned)ny;
        const unsigned idx = y * (unsigned)nx + x;
        float sr = 0.0f, si = 0.0f;
        for (int k = 0; k < nz; k++) {
            const float2 v = in[(unsigned)k * m + idx];
            sr = sr + v.x;
            si = si + v.y;
        }
        out[idx] = make_float2(sr / (float)nz, si / (float)nz);
    }
}

// ---------------------------------------------------------------- launchers
// Each launches once (1-D: 1024 threads on ceil(n/1024) blocks; 2-D: 16 x 16
// threads over the named extent) and returns the status of the device-wide
// synchronisation that follows.

int hcuda_complex_mod(const float2* in, float* out, int n);
int hcuda_complex_mod_square(const float2* in, float* out, int n);
int hcuda_complex_logmod(const float2* in, float* out, int n);
int hcuda_complex_logmod_forced_positive(const float2* in, float* out, int n);
int hcuda_complex_mod_center_swap(float* out, const float2* in, int n);
int hcuda_complex_mod_addto_center_swap(float* acc, const float2* in, int n);
// The centred amplitudes of count transforms of n values each, one after
// another in in, added to acc transform after transform (the sums of count
// calls of hcuda_complex_mod_addto_center_swap).
int hcuda_complex_mod_addto_center_swap_batch(float* acc, const float2* in, int n, int count);
int hcuda_complex_mod_weighted_addto_center_swap(float* acc, const float2* in, int n, float w);
int hcuda_complex_mod_Ws_addto_center_swap(float* acc, const float2* in, int n, const float* W);
int hcuda_complex_logmod_center_swap(float* out, const float2* in, int n);

int hcuda_complex2d_center_swap(float2* out, const float2* in, int nx, int ny);
int hcuda_complex2d_center_swap_norm(float2* out, const float2* in, int nx, int ny, float f);
int hcuda_complex2d_norm(float2* out, const float2* in, int nx, int ny, float f);
int hcuda_complex2d_norm_inplace(float2* a, int nx, int ny, float f);
// Extent (nx/2 + 1) x ny.
int hcuda_2d_fft_amp_full2half(float* half, const float* full, int nx, int ny);
// Extent nx x ny.
int hcuda_2d_fft_amp_half2full(float* full, const float* half, int nx, int ny);

// Launch shape of the image-shaped kernels: 16 x 16 threads per block.
inline dim3 spectra_grid_2d(int nx, int ny)
{
    return dim3((unsigned)((nx + 15) / 16), (unsigned)((ny + 15) / 16));
}
