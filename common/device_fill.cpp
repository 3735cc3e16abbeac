// Device fills, host fills and plain copies.
#include "common/device_fill.h"

#include "common/launch_1d.h"

cudaError_t hcuda_memset_int(int* p, int value, size_t n)
{
    // launch_1d picks the grid for n elements and calls the lambda with it. The lambda captures p,
    // value and n by reference.
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_memset_int, grid_, block_, 0)(p, value, n); });
}

cudaError_t hcuda_memset_uint(unsigned int* p, unsigned int value, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_memset_uint, grid_, block_, 0)(p, value, n); });
}

cudaError_t hcuda_memset_float(float* p, float value, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_memset_float, grid_, block_, 0)(p, value, n); });
}

// This clears to +0.0, which differs from hcuda_memset_float(p, -0.0f, n).
cudaError_t hcuda_empty_float(float* p, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_empty_float, grid_, block_, 0)(p, n); });
}

cudaError_t hcuda_empty(void* p, size_t n)
{
    // Viewing the array as bytes lets any type be cleared, one thread per byte. A count of n
    // floats needs n * sizeof(float) here.
    char* c = static_cast<char*>(p);
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_empty, grid_, block_, 0)(c, n); });
}

void host_memset_float(float* p, float value, size_t n)
{
    // The host fills are plain loops; n = 0 writes nothing.
    for (size_t i = 0; i < n; ++i) p[i] = value;
}

void host_memset_int(int* p, int value, size_t n)
{
    for (size_t i = 0; i < n; ++i) p[i] = value;
}

void host_memset_uint(unsigned int* p, unsigned int value, size_t n)
{
    for (size_t i = 0; i < n; ++i) p[i] = value;
}

cudaError_t memcpy_H2D(void* dev_dst, const void* host_src, size_t bytes)
{
    // The copies are synchronous and return cudaMemcpy's status unchanged. The byte count is not
    // checked against either array.
    return cudaMemcpy(dev_dst, host_src, bytes, cudaMemcpyHostToDevice);
}

cudaError_t memcpy_D2H(void* host_dst, const void* dev_src, size_t bytes)
{
    return cudaMemcpy(host_dst, dev_src, bytes, cudaMemcpyDeviceToHost);
}

cudaError_t memcpy_D2D(void* dev_dst, const void* dev_src, size_t bytes)
{
    return cudaMemcpy(dev_dst, dev_src, bytes, cudaMemcpyDeviceToDevice);
}
