// FFT convenience layer of the image toolkit: forward real-to-complex and
// inverse complex-to-real 2-D transforms of device images and of host
// buffers, the complex product A*conj(B)/f, the quadrant swaps that move the
// zero shift of a correlation map to the image centre, and the normalised
// FFT cross-correlation map of two images.
//
// Layouts (nx x ny real image, row-major, element (x, y) at y*nx + x):
//   half spectrum: (nx/2+1) x ny float2 in the FFT library's real-to-complex
//   layout, column kx = x, row y holding ky = hd_fft_row_freq(y, ny); slice i
//   of a transformed stack starts at i*(nx/2+1)*ny.
// Every transform runs on a plan of ny rows by nx columns made and destroyed
// inside the call. The device transforms are unnormalised (a forward and an
// inverse transform in a row multiply an image by nx*ny); the host-buffer
// forms divide each direction by n = sqrt(nx*ny).
// A failed allocation, plan, transform or copy ends the run with the
// standard fatal line naming it.
#pragma once

#include <cmath>

#include "../platform/zk_gpu.h"

// Signed frequency of row y of an n-row spectrum: y for 2y < n, y - n
// above, so odd sizes keep Hermitian pairs (ky and -ky) together.
ZK_HD int hd_fft_row_freq(int y, int n) { return 2 * y < n ? y : y - n; }

// n = sqrt(nx*ny) in single precision from the 32-bit product.
inline float fft_norm_factor(int nx, int ny) { return sqrtf((float)(nx * ny)); }

// ---- data pointers of the FFT library, which takes only pointers aligned to
// its complex type (8 bytes). Images given by a caller may start anywhere,
// for example slice i of a stack of an odd pixel count.
// The m floats at in where a real-to-complex transform may read them: in
// itself when aligned, else a copy in *copy (allocated on first need, m
// floats; the caller frees it).
float* hcuda_fft_input(const float* in, size_t m, float** copy, const char* func, const char* module);
// Complex-to-real transform by plan of in into the m floats at out, through
// an aligned buffer when out is not aligned.
void hcuda_fft_c2r_into(cufftHandle plan, float2* in, float* out, size_t m, const char* func, const char* module);

// ---- device transforms (unnormalised)
void hcuda_2d_fft_r2c(const float* in, float2* out, int nx, int ny);
// The input spectrum is overwritten, as the FFT library does.
void hcuda_2d_fft_c2r(float2* in, float* out, int nx, int ny);
// Each of nz slices with one plan made once for the call.
void hcuda_2ds_fft_r2c(const float* in, float2* out, int nx, int ny, int nz);

// ---- host-buffer transforms, each direction divided by sqrt(nx*ny)
void gpu_2d_fft_r2c(const float* in, float2* out, int nx, int ny);
void gpu_2d_fft_c2r(const float2* in, float* out, int nx, int ny);
// Slice by slice through one plan and one pair of device buffers; prints "."
// (no newline) after the last slice.
void gpu_2ds_fft_r2c(const float* in, float2* out, int nx, int ny, int nz);

// ---- complex product and quadrant swaps (launchers return the status of
// the closing device-wide wait). nx and ny of the complex product are the
// complex array's: callers pass nx/2+1 and ny of the real image.
// out = A*conj(B)/f; out may be A or B.
int hcuda_cx2d_multconj_norm(const float2* A, const float2* B, float2* out, int nx, int ny, float f);
// A = A*conj(B)/f
int hcuda_cx2d_multconj_norm_inplace(float2* A, const float2* B, int nx, int ny, float f);
// out = in shifted circularly by (nx/2, ny/2); out must not be in.
int hcuda_2d_swap_ccf(const float* in, float* out, int nx, int ny);
// Pairwise exchange of (x, y) and ((x + nx/2) mod nx, (y + ny/2) mod ny) for
// y < ny/2: the circular shift for even nx and ny; with odd ny the last row
// stays where it is.
int hcuda_2d_swap_ccf_inplace(float* a, int nx, int ny);
// The same exchange with every moved value divided by f.
int hcuda_2d_swap_norm_ccf_inplace(float* a, int nx, int ny, float f);

// ---- cross-correlation maps
// out(nx/2 + sx, ny/2 + sy) = sum_p a(p + s) b(p) / sqrt(Saa Sbb), read
// periodically; every size is centred by a true circular shift. The map is 0
// when either image has a zero sum of squares. Returns 0.
int hcuda_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny);
// Host buffers: the same map after removing each image's mean. Returns 0.
int gpu_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny);
