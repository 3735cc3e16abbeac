// Element-wise arithmetic on device float arrays: one thread per element,
// each kernel with a launcher named after it with an h in front.
// Out-of-place kernels take the destination first; destination and source
// may be the same array.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// ---- kernels

// dst = x * y
ZK_KERNEL(cuda_x1d_multi, float* dst, const float* x, const float* y, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = x[i] * y[i];
}

// dst = src + a
ZK_KERNEL(cuda_add, float* dst, const float* src, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] + a;
}

// dst = src - a
ZK_KERNEL(cuda_sub, float* dst, const float* src, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] - a;
}

// dst = src * a
ZK_KERNEL(cuda_multi, float* dst, const float* src, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] * a;
}

// dst = src / a
ZK_KERNEL(cuda_divide, float* dst, const float* src, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] / a;
}

// dst = (src + a) * b, rounded after each operation
ZK_KERNEL(cuda_add_multi, float* dst, const float* src, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = (src[i] + a) * b;
}

// dst = src * a + b in one fused multiply-add
ZK_KERNEL(cuda_multi_add, float* dst, const float* src, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = ZK_FMAF(src[i], a, b);
}

// dst = (src - a) / b
ZK_KERNEL(cuda_sub_divide, float* dst, const float* src, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = (src[i] - a) / b;
}

// dst = src / a - b
ZK_KERNEL(cuda_divide_sub, float* dst, const float* src, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] / a - b;
}

// dst = src * src
ZK_KERNEL(cuda_sqr, float* dst, const float* src, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] * src[i];
}

// dst = (src - a)^2, the difference squared by one multiplication
ZK_KERNEL(cuda_sub_sqr, float* dst, const float* src, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) {
        const float d = src[i] - a;
        dst[i] = d * d;
    }
}

// dst = natural logarithm of src
ZK_KERNEL(cuda_logf, float* dst, const float* src, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = logf(src[i]);
}

// dst = square root of src (NaN for negative values)
ZK_KERNEL(cuda_sqrtf, float* dst, const float* src, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = sqrtf(src[i]);
}

// p += a
ZK_KERNEL(cuda_add_inplace, float* p, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = p[i] + a;
}

// p -= a
ZK_KERNEL(cuda_sub_inplace, float* p, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = p[i] - a;
}

// p *= a
ZK_KERNEL(cuda_multi_inplace, float* p, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = p[i] * a;
}

// p /= a
ZK_KERNEL(cuda_divide_inplace, float* p, size_t n, float a)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = p[i] / a;
}

// p = p * a + b in one fused multiply-add
ZK_KERNEL(cuda_multi_add_inplace, float* p, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = ZK_FMAF(p[i], a, b);
}

// p = (p - a) / b
ZK_KERNEL(cuda_sub_divide_inplace, float* p, size_t n, float a, float b)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = (p[i] - a) / b;
}

// p = p * p
ZK_KERNEL(cuda_sqr_inplace, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = p[i] * p[i];
}

// p = square root of p
ZK_KERNEL(cuda_sqrtf_inplace, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = sqrtf(p[i]);
}

// p = natural logarithm of p
ZK_KERNEL(cuda_logf_inplace, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = logf(p[i]);
}

// dst += src (sums of frames and of spectra)
ZK_KERNEL(cuda_addto_float, float* dst, const float* src, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = dst[i] + src[i];
}

// ---- launchers: one launch of 1024-thread blocks over the whole array,
// then a wait for the device; each returns the status of that wait.

cudaError_t hcuda_x1d_multi(float* dst, const float* x, const float* y, size_t n);
cudaError_t hcuda_add(float* dst, const float* src, size_t n, float a);
cudaError_t hcuda_sub(float* dst, const float* src, size_t n, float a);
cudaError_t hcuda_multi(float* dst, const float* src, size_t n, float a);
cudaError_t hcuda_divide(float* dst, const float* src, size_t n, float a);
cudaError_t hcuda_add_multi(float* dst, const float* src, size_t n, float a, float b);
cudaError_t hcuda_multi_add(float* dst, const float* src, size_t n, float a, float b);
cudaError_t hcuda_sub_divide(float* dst, const float* src, size_t n, float a, float b);
cudaError_t hcuda_divide_sub(float* dst, const float* src, size_t n, float a, float b);
cudaError_t hcuda_sqr(float* dst, const float* src, size_t n);
cudaError_t hcuda_sub_sqr(float* dst, const float* src, size_t n, float a);
cudaError_t hcuda_logf(float* dst, float* src, size_t n);
cudaError_t hcuda_sqrtf(float* dst, float* src, size_t n);
cudaError_t hcuda_add_inplace(float* p, size_t n, float a);
cudaError_t hcuda_sub_inplace(float* p, size_t n, float a);
cudaError_t hcuda_multi_inplace(float* p, size_t n, float a);
cudaError_t hcuda_divide_inplace(float* p, size_t n, float a);
cudaError_t hcuda_multi_add_inplace(float* p, size_t n, float a, float b);
cudaError_t hcuda_sub_divide_inplace(float* p, size_t n, float a, float b);
cudaError_t hcuda_sqr_inplace(float* p, size_t n);
cudaError_t hcuda_sqrtf_inplace(float* p, size_t n);
cudaError_t hcuda_logf_inplace(float* p, size_t n);
cudaError_t hcuda_addto_float(float* dst, const float* src, size_t n);
// Negates every element (cuda_multi_inplace with -1).
cudaError_t hcuda_invert_inplace(float* p, size_t n);
