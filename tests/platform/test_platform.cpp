// The host GPU layer: launches, strictness, FFT.
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <vector>

ZK_KERNEL(k_add_one, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] += 1.f;
}

ZK_BLOCK_KERNEL(k_block_sum, const float* in, float* out, int m)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS { const unsigned g = blockIdx.x * blockDim.x + threadIdx.x; s[threadIdx.x] = g < unsigned(m) ? in[g] : 0.f; }
    ZK_SYNC;
    for (unsigned st = 1; 2 * st <= blockDim.x; st *= 2) {
        ZK_THREADS_BELOW(blockDim.x / (2 * st)) { const unsigned j = 2 * st * threadIdx.x; s[j] = s[j + st] + s[j]; }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { out[blockIdx.x] = s[0]; }
}

TEST(Platform, ElementAndBlockKernels)
{
    const size_t n = 5000;
    float* d = nullptr;
    float* o = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&o, 5 * sizeof(float)), cudaSuccess);
    std::vector<float> h(n, 1.f);
    cudaMemcpy(d, h.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    ZK_LAUNCH(k_add_one, zk_blocks_1d(n), 1024, 0)(d, n);
    ZK_LAUNCH(k_block_sum, zk_blocks_1d(n), 1024, 4096)(d, o, int(n));
    std::vector<float> r(5);
    cudaMemcpy(r.data(), o, 5 * sizeof(float), cudaMemcpyDeviceToHost);
    EXPECT_EQ(r[0], 2048.f);
    EXPECT_EQ(r[4], 2.f * (5000 - 4096));
    cudaFree(d);
    cudaFree(o);
}
