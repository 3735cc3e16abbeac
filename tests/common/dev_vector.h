// Test helper: a device array filled from and read back into host vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/zk_gpu.h"

template <class T> struct DevVector {
    T* p = nullptr;
    size_t n = 0;
    explicit DevVector(size_t count) : n(count)
    {
        EXPECT_EQ(cudaMalloc(&p, (count ? count : 1) * sizeof(T)), cudaSuccess);
    }
    explicit DevVector(const std::vector<T>& h) : DevVector(h.size()) { upload(h); }
    ~DevVector() { cudaFree(p); }
    DevVector(const DevVector&) = delete;
    DevVector& operator=(const DevVector&) = delete;
    void upload(const std::vector<T>& h) { cudaMemcpy(p, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice); }
    std::vector<T> host() const
    {
        std::vector<T> h(n);
        cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
        return h;
    }
};

// Same bits (so NaN equals NaN and -0 differs from +0).
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
