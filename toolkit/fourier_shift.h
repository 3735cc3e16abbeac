// Sub-pixel shift of a real image through its Fourier transform: forward
// transform, a linear phase ramp on the half spectrum, inverse transform.
// The shift is periodic (what leaves one edge re-enters at the opposite one)
// and band-limited: out(x, y) = in(x + sx, y + sy), so image content moves
// towards lower coordinates by (sx, sy). Rows of the half spectrum hold the
// frequencies of hd_fft_row_freq, so odd sizes shift exactly too.
#pragma once

#include "../platform/zk_gpu.h"

// ---- phase ramps on a half spectrum of w x ny complex values, in the
// layout of an even image width 2(w - 1) (a width of 1 has no x term).
// Launchers return the status of the closing device-wide wait.
// out = in * exp(i phi(x, y))
int hcuda_c2d_linear_Pshift(const float2* in, float2* out, int w, int ny, float sx, float sy);
// a = a * exp(i phi(x, y))
int hcuda_c2d_linear_Pshift_inplace(float2* a, int w, int ny, float sx, float sy);

// ---- shifts of real images by (sx, sy) pixels
// Device images; in and out may be the same buffer.
void hcuda_2d_shift(const float* in, float* out, int nx, int ny, float sx, float sy);
void hcuda_2d_shift_inplace(float* p, int nx, int ny, float sx, float sy);
// Host images through one device buffer; in and out may be the same.
void gpu_2d_shift(const float* in, float* out, int nx, int ny, float sx, float sy);
// Host images through two device buffers.
void gpu_2d_shift2(const float* in, float* out, int nx, int ny, float sx, float sy);
void gpu_2d_shift_inplace(float* p, int nx, int ny, float sx, float sy);
