// Amplitude spectra of a stack of equally sized device images: each image is
// transformed whole (no tiling) and the amplitudes of all images are summed,
// plainly or with weights, into one centred half spectrum of
// n = (nx/2+1)*ny floats (zero frequency at column 0, row ny/2). None of the
// summing forms divides by nz. Stack image i starts at float i*nx*ny.
#pragma once

#include "../platform/zk_gpu.h"

// Plain sum, then the logarithm and box-mean background (box conv).
void hcuda_2ds_fft_r2c_amp_ave_log_subbg(const float* stack, float* spec, int nx, int ny, int nz, int conv);
// Weighted sum, then the logarithm and background. type 1: W holds nz
// weights (device), image i adds w_i*|F_i|; type 2: W holds nz weight maps of
// n floats laid out as centred half spectra, image i adds |F_i|*W_i(j).
// Any other type stops the run.
void hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(const float* stack, float* spec, int nx, int ny, int nz, int conv,
                                                  const float* W, int type);
// Plain sum only.
void hcuda_2ds_fft_r2c_amp_ave(const float* stack, float* spec, int nx, int ny, int nz);
// Plain sum, then the natural logarithm.
void hcuda_2ds_fft_r2c_amp_ave_log(const float* stack, float* spec, int nx, int ny, int nz);
// Sum of w[i]*|F_i| with the weights in a host array.
void hcuda_2ds_fft_r2c_amp_weighted_ave(const float* stack, float* spec, int nx, int ny, int nz, const float* w);
// The same, then the natural logarithm.
void hcuda_2ds_fft_r2c_amp_weighted_ave_log(const float* stack, float* spec, int nx, int ny, int nz, const float* w);
// Plain sum, then the square root of each value.
void hcuda_2ds_fft_r2c_amp_ave_sqrt(const float* stack, float* spec, int nx, int ny, int nz);
// No sum: out holds nz unshifted half spectra of ln|F_i|, spectrum i at i*n.
void hcuda_2ds_fft_r2c_logmod(const float* stack, float* out, int nx, int ny, int nz);

// Complex mean over nz device complex images of nx x ny values.
int hcuda_c2ds_ave(float2* out, const float2* in, int nx, int ny, int nz);
int hcuda_c2ds_fftout_r2c_ave(float2* out, const float2* in, int nx, int ny, int nz);
// The same mean for host arrays, computed on the GPU.
void gpu_c2ds_ave(float2* out, const float2* in, int nx, int ny, int nz);
// The same mean on the host; note the order: input first.
void cpu_2ds_fftout_r2c_ave(const float2* in, float2* out, int nx, int ny, int nz);
