// Element-wise arithmetic on complex 2-D images (nx x ny float2, row-major,
// nx counting complex elements per row): complex with complex (cxc) and
// complex with a real image of the same shape (cxr). Device launchers run
// one 16 x 16 launch over the image and return the status of the closing
// synchronisation. No zero test anywhere: zero divisors give IEEE results.
#pragma once

#include "../platform/zk_gpu.h"

// ---- host loops, a = a op b (the true complex product and quotient)
void cpu_cxc_2d_add_inplace(float2* a, const float2* b, int nx, int ny);
void cpu_cxc_2d_sub_inplace(float2* a, const float2* b, int nx, int ny);
void cpu_cxc_2d_multi_inplace(float2* a, const float2* b, int nx, int ny);
void cpu_cxc_2d_divide_inplace(float2* a, const float2* b, int nx, int ny);

// ---- complex with complex
int hcuda_cxc_2d_add(float2* out, const float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_sub(float2* out, const float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_multi(float2* out, const float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_divide(float2* out, const float2* a, const float2* b, int nx, int ny);
// a * conj(b)
int hcuda_cxc_2d_multconj(float2* out, const float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_add_inplace(float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_sub_inplace(float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_multi_inplace(float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_divide_inplace(float2* a, const float2* b, int nx, int ny);
int hcuda_cxc_2d_multconj_inplace(float2* a, const float2* b, int nx, int ny);
// a * conj(b) / f, each part divided by f
int hcuda_cxc_2d_multconj_divide(float2* out, const float2* a, const float2* b, float f, int nx, int ny);

// ---- complex with real
int hcuda_cxr_2d_multi(float2* out, const float2* a, const float* r, int nx, int ny);
int hcuda_cxr_2d_divide(float2* out, const float2* a, const float* r, int nx, int ny);
int hcuda_cxr_2d_multi_inplace(float2* a, const float* r, int nx, int ny);
int hcuda_cxr_2d_divide_inplace(float2* a, const float* r, int nx, int ny);
// Multiplies complex image s of a by real image s of r, s = 0 .. nz-1.
void hcuda_cxr_2ds_multi_inplace(float2* a, const float* r, int nx, int ny, int nz);
