// Single-precision sums of device float arrays by a fixed block tree, and
// the means, variances and normalisations built on them.
//
// A block of 1024 threads loads its inputs into 4096 bytes of shared
// memory and adds neighbours pairwise (strides 1, 2, 4, ..., 512); each pass
// turns m values into ceil(m / 1024) partial sums until one remains. The
// order of additions depends only on n, so repeated sums are bit-identical.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// ---- block tree kernels (1024 threads, 4096 bytes of shared memory)

// Partial sum of block b over in[b*1024 .. b*1024+1023] (0 past m) into out[b].
ZK_BLOCK_KERNEL(cuda_reduce_data_for_sum, const float* in, float* out, int m)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
        s[threadIdx.x] = g < unsigned(m) ? in[g] : 0.0f;
    }
    ZK_SYNC;
    for (unsigned st = 1; 2 * st <= blockDim.x; st *= 2) {
        ZK_THREADS_BELOW(blockDim.x / (2 * st)) {
            const unsigned j = 2 * st * threadIdx.x;
            s[j] = s[j + st] + s[j];
        }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { out[blockIdx.x] = s[0]; }
}

// The same tree over the values p[g * stride], g < m, kept in place: block b
// stores its sum at p[b * 1024 * stride], the first value of its own input,
// which no other block reads. A later pass reads the partial sums with a
// stride 1024 times larger.
ZK_BLOCK_KERNEL(cuda_reduce_data_for_sum_inplace, float* p, int m, size_t stride)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
        s[threadIdx.x] = g < unsigned(m) ? p[size_t(g) * stride] : 0.0f;
    }
    ZK_SYNC;
    for (unsigned st = 1; 2 * st <= blockDim.x; st *= 2) {
        ZK_THREADS_BELOW(blockDim.x / (2 * st)) {
            const unsigned j = 2 * st * threadIdx.x;
            s[j] = s[j + st] + s[j];
        }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { p[size_t(blockIdx.x) * blockDim.x * stride] = s[0]; }
}

// Per-block sums of the products x * y into out[b]. Nothing launches it.
ZK_BLOCK_KERNEL(cuda_reduce_data_for_ccc, const float* x, const float* y, float* out, int n)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
        s[threadIdx.x] = g < unsigned(n) ? x[g] * y[g] : 0.0f;
    }
    ZK_SYNC;
    for (unsigned st = 1; 2 * st <= blockDim.x; st *= 2) {
        ZK_THREADS_BELOW(blockDim.x / (2 * st)) {
            const unsigned j = 2 * st * threadIdx.x;
            s[j] = s[j + st] + s[j];
        }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { out[blockIdx.x] = s[0]; }
}

// Two values per thread: block b covers in[b*2048 .. b*2048+2047]; thread t
// loads in[i] + in[i+1024] (i = b*2048 + t), then the shared values are
// halved with strides 512, 256, ..., 1. The block's sum goes to out[b].
ZK_BLOCK_KERNEL(cuda_reduce_data_for_sum6, const float* in, float* out, int m)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned i = blockIdx.x * (2 * blockDim.x) + threadIdx.x;
        const unsigned k = i + blockDim.x;
        s[threadIdx.x] = k < unsigned(m) ? in[i] + in[k] : (i < unsigned(m) ? in[i] : 0.0f);
    }
    ZK_SYNC;
    for (unsigned st = blockDim.x / 2; st > 0; st /= 2) {
        ZK_THREADS_BELOW(st) { s[threadIdx.x] = s[threadIdx.x] + s[threadIdx.x + st]; }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { out[blockIdx.x] = s[0]; }
}

// The two-per-thread tree over p[g * stride], g < m, kept in place: block b
// stores its sum at p[b * 2048 * stride].
ZK_BLOCK_KERNEL(cuda_reduce_data_for_sum6_inplace, float* p, int m, size_t stride)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned i = blockIdx.x * (2 * blockDim.x) + threadIdx.x;
        const unsigned k = i + blockDim.x;
        s[threadIdx.x] = k < unsigned(m) ? p[size_t(i) * stride] + p[size_t(k) * stride]
                                         : (i < unsigned(m) ? p[size_t(i) * stride] : 0.0f);
    }
    ZK_SYNC;
    for (unsigned st = blockDim.x / 2; st > 0; st /= 2) {
        ZK_THREADS_BELOW(st) { s[threadIdx.x] = s[threadIdx.x] + s[threadIdx.x + st]; }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { p[size_t(blockIdx.x) * 2 * blockDim.x * stride] = s[0]; }
}

// ---- element-wise kernels of the moments

// dst = (src - mu)^2; the index is a signed 32-bit value and must not be negative.
ZK_KERNEL(cuda_data_submean_sqr, float* dst, const float* src, size_t n, float mu)
{
    const long long i = (long long)(int)ZK_GLOBAL_X;
    if (i >= 0 && (size_t)i < n) {
        const float d = src[i] - mu;
        dst[i] = d * d;
    }
}

// dst = mask * (src - mu)^2
ZK_KERNEL(cuda_data_submean_sqr_withmask, float* dst, const float* src, const float* mask, size_t n, float mu)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) {
        const float d = src[i] - mu;
        dst[i] = mask[i] * (d * d);
    }
}

// dst = src^2 * mask
ZK_KERNEL(cuda_sqr_withmask, float* dst, const float* src, const float* mask, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) dst[i] = src[i] * src[i] * mask[i];
}

// ---- sums (n = 0 gives 0)

// Sum of p; p is used as working storage and is destroyed. Waits after every pass.
float hcuda_fast_sum_inplace(float* p, size_t n);
// Sum of p through a scratch array of n floats; p unchanged.
float hcuda_fast_sum(const float* p, size_t n);
// Sum of p with the caller's scratch of at least ceil(n / 1024) floats; p unchanged.
float hcuda_fast_sum2(const float* p, float* scratch, size_t n);
// Sum of p by the two-per-thread tree, scratch of at least ceil(n / 2048) floats.
float hcuda_fast_sum6(const float* p, float* scratch, size_t n);
// Sum of p by the two-per-thread tree; p destroyed.
float hcuda_fast_sum6_inplace(float* p, size_t n);
// Mean of p.
float hcuda_fast_mean(const float* p, size_t n);
// Sum of squares; p is squared in place and then destroyed.
float hcuda_fast_sumsqr_inplace(float* p, size_t n);
// Sum of squares; p unchanged.
float hcuda_fast_sumsqr(const float* p, size_t n);
// Sum of squared deviations from the mean.
float hcuda_fast_submean_sumsqr(const float* p, size_t n);
// Population variance.
float hcuda_variance(const float* p, size_t n);
// Population standard deviation.
float hcuda_stdv(const float* p, size_t n);
// Sum of p * mask.
float hcuda_fast_sum_withmask(const float* p, const float* mask, size_t n);
// Mask-weighted mean: sum(p * mask) / sum(mask).
float hcuda_mean_withmask(const float* p, const float* mask, size_t n);
// Sum of p^2 * mask.
float hcuda_fast_sumsqr_withmask(const float* p, const float* mask, size_t n);
// Sum of mask * (p - weighted mean)^2.
float hcuda_fast_submean_sumsqr_withmask(const float* p, const float* mask, size_t n);
// Masked squared deviations divided by the element count n.
float hcuda_variance_withmask(const float* p, const float* mask, size_t n);
// Square root of the masked squared deviations divided by the mask sum.
float hcuda_stdv_withmask(const float* p, const float* mask, size_t n);

// ---- normalisations in place; each returns the status of its last wait

// p = (p - mean) * (scale / sigma) + offset, sigma the population deviation.
cudaError_t hcuda_norm_inplace(float* p, size_t n, float scale, float offset);
// The same with the mask-weighted mean and the mask-weighted deviation.
cudaError_t hcuda_norm_withmask_inplace(float* p, const float* mask, size_t n, float scale, float offset);

// ---- launchers of the element-wise kernels above

cudaError_t hcuda_data_submean_sqr(float* dst, const float* src, size_t n, float mu);
cudaError_t hcuda_data_submean_sqr_withmask(float* dst, const float* src, const float* mask, size_t n, float mu);
cudaError_t hcuda_sqr_withmask(float* dst, const float* src, const float* mask, size_t n);
