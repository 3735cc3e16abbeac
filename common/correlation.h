// One vector against many vectors of the same length stored back to back on
// the device (vector k at many[k*len .. k*len+len-1]), one thread per stored
// vector. Dot products accumulate in index order with one fused multiply-add
// per term; no normalisation.
#pragma once

#include "../platform/zk_gpu.h"

// out[k] = sum over j < len of many[k*len + j] * one[j], for k < count.
ZK_KERNEL(cuda_correlation_manydata_with_data, const float* many, const float* one, float* out, int len, int count)
{
    const int k = (int)ZK_GLOBAL_X;
    if (k >= 0 && k < count) {
        const float* row = many + (long long)k * len;
        float acc = 0.0f;
        out[k] = acc;
        for (int j = 0; j < len; ++j) {
            acc = ZK_FMAF(row[j], one[j], acc);
            out[k] = acc;
        }
    }
}

// out[k] = sum over j0 <= j < j1 of many[k*len + j] * one[j] (0 when j0 >= j1).
ZK_KERNEL(cuda_correlation_many_with_one_limited, const float* many, const float* one, float* out, int len, int count,
          int j0, int j1)
{
    const int k = (int)ZK_GLOBAL_X;
    if (k >= 0 && k < count) {
        const float* row = many + (long long)k * len;
        float acc = 0.0f;
        out[k] = acc;
        for (int j = j0; j < j1; ++j) {
            acc = ZK_FMAF(row[j], one[j], acc);
            out[k] = acc;
        }
    }
}

// out[k] = sum of vector k.
ZK_KERNEL(cuda_sumX_manydata_to_data, const float* many, float* out, int len, int count)
{
    const int k = (int)ZK_GLOBAL_X;
    if (k >= 0 && k < count) {
        const float* row = many + (long long)k * len;
        float acc = 0.0f;
        out[k] = acc;
        for (int j = 0; j < len; ++j) {
            acc = acc + row[j];
            out[k] = acc;
        }
    }
}

// out[x] = sum over k < count of many[k*len + x], for x < len.
ZK_KERNEL(cuda_sumY_manydata_to_data, const float* many, float* out, int len, int count)
{
    const int x = (int)ZK_GLOBAL_X;
    if (x >= 0 && x < len) {
        float acc = 0.0f;
        out[x] = acc;
        for (int k = 0; k < count; ++k) {
            acc = acc + many[(long long)k * len + x];
            out[x] = acc;
        }
    }
}

// out[k*len + x] = many[k*len + x] * one[x]; x from the x dimension, k from y.
ZK_KERNEL(cuda_multiply_manydata_with_data, const float* many, const float* one, float* out, int len, int count)
{
    const int x = (int)ZK_GLOBAL_X;
    const int k = (int)ZK_GLOBAL_Y;
    if (x >= 0 && x < len && k >= 0 && k < count) {
        const long long e = (long long)k * len + x;
        out[e] = many[e] * one[x];
    }
}

// Scores every stored vector against one in a single launch of 1024-thread
// blocks; waits for the device and returns the status of that wait.
cudaError_t hcuda_correlation_manydata_with_data(const float* many, const float* one, float* out, int len, int count);
