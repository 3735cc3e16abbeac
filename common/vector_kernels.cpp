// Launchers of the element-wise vector kernels.
#include "common/vector_kernels.h"

#include "common/launch_1d.h"

cudaError_t hcuda_x1d_multi(float* dst, const float* x, const float* y, size_t n)
{
    // Each launcher hands launch_1d a lambda that captures its arguments by reference and starts
    // the kernel with the grid and block that launch_1d picks. Threads past n in the last block do
    // nothing, because each kernel checks i < n.
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_x1d_multi, grid_, block_, 0)(dst, x, y, n); });
}

cudaError_t hcuda_add(float* dst, const float* src, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_add, grid_, block_, 0)(dst, src, n, a); });
}

cudaError_t hcuda_sub(float* dst, const float* src, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sub, grid_, block_, 0)(dst, src, n, a); });
}

cudaError_t hcuda_multi(float* dst, const float* src, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_multi, grid_, block_, 0)(dst, src, n, a); });
}

// A divisor a of 0 gives infinities, or NaN where src is 0, by IEEE float rules. Nothing here
// checks a.
cudaError_t hcuda_divide(float* dst, const float* src, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_divide, grid_, block_, 0)(dst, src, n, a); });
}

// Adds before scaling. For src 1, a 2, b 3 the result is (1 + 2) * 3 = 9, where hcuda_multi_add
// gives 1 * 2 + 3 = 5.
cudaError_t hcuda_add_multi(float* dst, const float* src, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_add_multi, grid_, block_, 0)(dst, src, n, a, b); });
}

cudaError_t hcuda_multi_add(float* dst, const float* src, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_multi_add, grid_, block_, 0)(dst, src, n, a, b); });
}

// Subtracts, then divides, which fits standardising with a mean a and a deviation b. For src 6, a
// 1, b 2 the result is 2.5, while hcuda_divide_sub on the same numbers gives 6 / 2 - 1 = 2.
cudaError_t hcuda_sub_divide(float* dst, const float* src, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sub_divide, grid_, block_, 0)(dst, src, n, a, b); });
}

cudaError_t hcuda_divide_sub(float* dst, const float* src, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_divide_sub, grid_, block_, 0)(dst, src, n, a, b); });
}

cudaError_t hcuda_sqr(float* dst, const float* src, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sqr, grid_, block_, 0)(dst, src, n); });
}

// Subtracts before squaring. For src 5, a 3 the result is 4, not 25 - 3.
cudaError_t hcuda_sub_sqr(float* dst, const float* src, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sub_sqr, grid_, block_, 0)(dst, src, n, a); });
}

// Zero gives negative infinity and negative input gives NaN. src is not const here, though the
// kernel only reads it.
cudaError_t hcuda_logf(float* dst, float* src, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_logf, grid_, block_, 0)(dst, src, n); });
}

// Negative input gives NaN, by sqrtf.
cudaError_t hcuda_sqrtf(float* dst, float* src, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sqrtf, grid_, block_, 0)(dst, src, n); });
}

cudaError_t hcuda_add_inplace(float* p, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_add_inplace, grid_, block_, 0)(p, n, a); });
}

cudaError_t hcuda_sub_inplace(float* p, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sub_inplace, grid_, block_, 0)(p, n, a); });
}

cudaError_t hcuda_multi_inplace(float* p, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_multi_inplace, grid_, block_, 0)(p, n, a); });
}

cudaError_t hcuda_divide_inplace(float* p, size_t n, float a)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_divide_inplace, grid_, block_, 0)(p, n, a); });
}

cudaError_t hcuda_multi_add_inplace(float* p, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_multi_add_inplace, grid_, block_, 0)(p, n, a, b); });
}

// Same order as hcuda_sub_divide, written back into p. A b of 0 gives infinities or NaN.
cudaError_t hcuda_sub_divide_inplace(float* p, size_t n, float a, float b)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sub_divide_inplace, grid_, block_, 0)(p, n, a, b); });
}

cudaError_t hcuda_sqr_inplace(float* p, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sqr_inplace, grid_, block_, 0)(p, n); });
}

cudaError_t hcuda_sqrtf_inplace(float* p, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sqrtf_inplace, grid_, block_, 0)(p, n); });
}

cudaError_t hcuda_logf_inplace(float* p, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_logf_inplace, grid_, block_, 0)(p, n); });
}

// Accumulates into dst, so repeated calls sum many frames or spectra into one array. dst must
// already hold a starting value, such as zeros, before the first call.
cudaError_t hcuda_addto_float(float* dst, const float* src, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_addto_float, grid_, block_, 0)(dst, src, n); });
}

// Multiplying by -1 also flips the sign of zero and leaves NaN as NaN. No separate negation kernel
// is used.
cudaError_t hcuda_invert_inplace(float* p, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_multi_inplace, grid_, block_, 0)(p, n, -1.0f); });
}
