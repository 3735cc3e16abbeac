// Filling and clearing device arrays, filling host arrays, and the plain
// copies between host and device memory.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// ---- kernels (one thread per element; defined here so that every source
// that launches them on its own grid sees them)

// Sets every int of p to value.
ZK_KERNEL(cuda_memset_int, int* p, int value, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = value;
}

// Sets every unsigned int of p to value.
ZK_KERNEL(cuda_memset_uint, unsigned int* p, unsigned int value, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = value;
}

// Sets every float of p to value (the bit pattern of value, -0.0 included).
ZK_KERNEL(cuda_memset_float, float* p, float value, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = value;
}

// Clears n floats to +0.0.
ZK_KERNEL(cuda_empty_float, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = 0.0f;
}

// Clears n bytes.
ZK_KERNEL(cuda_empty, char* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = 0;
}

// ---- launchers: one launch of 1024-thread blocks over the whole array,
// then a wait for the device; each returns the status of that wait.

cudaError_t hcuda_memset_int(int* p, int value, size_t n);
cudaError_t hcuda_memset_uint(unsigned int* p, unsigned int value, size_t n);
cudaError_t hcuda_memset_float(float* p, float value, size_t n);
cudaError_t hcuda_empty_float(float* p, size_t n);
// Clears n bytes of any device array.
cudaError_t hcuda_empty(void* p, size_t n);

// ---- host fills

void host_memset_float(float* p, float value, size_t n);
void host_memset_int(int* p, int value, size_t n);
void host_memset_uint(unsigned int* p, unsigned int value, size_t n);

// ---- plain synchronous copies: destination, source, byte count

cudaError_t memcpy_H2D(void* dev_dst, const void* host_src, size_t bytes);
cudaError_t memcpy_D2H(void* host_dst, const void* dev_src, size_t bytes);
cudaError_t memcpy_D2D(void* dev_dst, const void* dev_src, size_t bytes);
