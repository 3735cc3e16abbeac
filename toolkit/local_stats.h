// Local statistics of real nx x ny images (row-major floats) on the GPU:
// the local mean under a soft-edged disc (1 inside radius r, a Gaussian
// edge of width w starting at 0.3989423, 0 beyond r + w), computed as an
// FFT correlation with the disc, its subtraction as background removal, the
// local standard deviation, the logarithm less its box mean, and a
// box-window spread.
//
// The plain forms correlate on the image itself, so the disc wraps
// periodically onto the opposite edge; for even sizes the window of pixel q
// is centred at q - (0.5, 0.5), for odd sizes at q. The mirror-padded forms
// (mpad) correlate on the image extended to 2nx x 2ny by mirror copies, so
// the disc reaches mirrored content instead of the opposite edge.
//
// Each returns cudaSuccess, or cudaErrorInvalidValue after a warning when a
// size is below 1 or the disc holds no weight (its sum is 0); the output
// (or the image of an in-place form) is then left unchanged. A failed
// allocation, plan or transform ends the run with the standard fatal line.
#pragma once

// ---- plain grid (device)
// out = local disc mean of in; out may be in.
int hcuda_2d_bg(float* out, const float* in, int nx, int ny, float r, float w);
// p = p - local disc mean of p.
int hcuda_2d_bg_reduce_inplace(float* p, int nx, int ny, float r, float w);

// ---- mirror-padded grid (device); out may be in
int hcuda_2d_bg_mpad(float* out, const float* in, int nx, int ny, float r, float w);
int hcuda_2d_bg_mpad_inplace(float* p, int nx, int ny, float r, float w);
// p = p - its mirror-padded local disc mean.
int hcuda_2d_bg_reduce_mpad_inplace(float* p, int nx, int ny, float r, float w);
// The mirror-padded local mean under its second name.
int hcuda_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w);
// out = sqrt(mean(in^2) - mean(in)^2) with mirror-padded disc means; a
// difference below 0 (rounding in flat regions) gives 0.
int hcuda_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w);

// ---- host-array forms of the mirror-padded operations
int gpu_2d_bg_mpad(float* out, const float* in, int nx, int ny, float r, float w);
int gpu_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w);
int gpu_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w);

// ---- box windows (device)
// p = ln p - box mean of ln p over a box x box window (the clipped box
// mean of the spectra); a box below 2 is raised to 2. No guard for p <= 0.
int hcuda_2d_log_subbg_boxconv_inplace(float* p, int nx, int ny, int box);
// Spread of the window of columns max(0, x - bx/2) .. min(nx, x + bx/2) - 1
// and rows likewise with by and ny: sqrt(sum of (v - window mean)^2) divided
// by the window's pixel count. A window with no pixels (bx or by below 2)
// gives 0. in and out must be different arrays.
int hcuda_2d_std_by_box(const float* in, float* out, int nx, int ny, int bx, int by);
