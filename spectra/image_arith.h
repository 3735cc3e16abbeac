// Element-wise arithmetic on real 2-D images (nx x ny floats, row-major,
// element (x, y) at y*nx + x): image with image, image with scalar, one-
// argument functions and sign inversion. Device launchers run one launch of
// 16 x 16 threads over the image and return the status of the closing
// device-wide synchronisation. An out-of-place destination may be an operand.
#pragma once

// ---- image with image
// host loops, a = a op b
void cpu_x2d_add_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_sub_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_multi_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_divide_inplace(float* a, const float* b, int nx, int ny);
// device, out = a op b
int hcuda_x2d_add(float* out, const float* a, const float* b, int nx, int ny);
int hcuda_x2d_sub(float* out, const float* a, const float* b, int nx, int ny);
int hcuda_x2d_multi(float* out, const float* a, const float* b, int nx, int ny);
int hcuda_x2d_divide(float* out, const float* a, const float* b, int nx, int ny);
// device, a = a op b
int hcuda_x2d_add_inplace(float* a, const float* b, int nx, int ny);
int hcuda_x2d_sub_inplace(float* a, const float* b, int nx, int ny);
int hcuda_x2d_multi_inplace(float* a, const float* b, int nx, int ny);
int hcuda_x2d_divide_inplace(float* a, const float* b, int nx, int ny);
// Multiplies two stacks of nz images slice by slice.
void hcuda_x2ds_multi_inplace(float* a, const float* b, int nx, int ny, int nz);
// a = a - b for host arrays, computed on the GPU.
void gpu_x2d_sub_inplace(float* a, const float* b, int nx, int ny);

// ---- image with scalar
int hcuda_2d_add(float* out, const float* a, int nx, int ny, float c);
int hcuda_2d_sub(float* out, const float* a, int nx, int ny, float c);
int hcuda_2d_multi(float* out, const float* a, int nx, int ny, float c);
// Stops the run when c is zero.
int hcuda_2d_divide(float* out, const float* a, int nx, int ny, float c);
// out = (a - c1) / c2; stops the run when c2 is zero.
int hcuda_2d_sub_divide(float* out, const float* a, int nx, int ny, float c1, float c2);
int hcuda_2d_add_inplace(float* a, int nx, int ny, float c);
int hcuda_2d_sub_inplace(float* a, int nx, int ny, float c);
int hcuda_2d_multi_inplace(float* a, int nx, int ny, float c);
// No zero test.
int hcuda_2d_divide_inplace(float* a, int nx, int ny, float c);
// a = (a - c1) / c2, no zero test.
int hcuda_2d_sub_divide_inplace(float* a, int nx, int ny, float c1, float c2);

// ---- one-argument functions
int hcuda_2d_sqr(float* out, const float* a, int nx, int ny);
int hcuda_2d_sqrt(float* out, const float* a, int nx, int ny);
int hcuda_2d_pow(float* out, const float* a, int nx, int ny, float e);
int hcuda_2d_exp(float* out, const float* a, int nx, int ny);
int hcuda_2d_log(float* out, const float* a, int nx, int ny);
int hcuda_2d_logf(float* out, const float* a, int nx, int ny);
int hcuda_2d_log2(float* out, const float* a, int nx, int ny);
int hcuda_2d_log10(float* out, const float* a, int nx, int ny);
int hcuda_2d_abs(float* out, const float* a, int nx, int ny);
int hcuda_2d_sqr_inplace(float* a, int nx, int ny);
int hcuda_2d_sqrt_inplace(float* a, int nx, int ny);
int hcuda_2d_pow_inplace(float* a, int nx, int ny, float e);
int hcuda_2d_exp_inplace(float* a, int nx, int ny);
int hcuda_2d_log_inplace(float* a, int nx, int ny);
int hcuda_2d_logf_inplace(float* a, int nx, int ny);
int hcuda_2d_log2_inplace(float* a, int nx, int ny);
int hcuda_2d_log10_inplace(float* a, int nx, int ny);
int hcuda_2d_abs_inplace(float* a, int nx, int ny);

// ---- sign inversion
// hcuda_2d_multi_inplace with -1.
int hcuda_2d_invert_inplace(float* a, int nx, int ny);
// Flips the sign bit of the nx*ny values of a host array (zeros and NaNs too).
void host_2d_invert_inplace(float* a, int nx, int ny);
