// Element-wise launchers and block-tree sums over more values than a GPU's
// 32-bit thread index reaches: refused with the launch error before any value
// is touched, never run over a wrapped-around grid.
#include "common/reductions.h"
#include "common/vector_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "dev_vector.h"

namespace {

// Element counts whose grids of 1024-thread blocks hold 2^32 threads or more.
const size_t kTooMany[] = {(size_t(1) << 32) - 1023, (size_t(1) << 32) + 1, size_t(1) << 40};

} // namespace

TEST(LaunchLimits, ElementLaunchersRefuseTooManyElements)
{
    DevVector<float> a(std::vector<float>(16, 2.f)), b(std::vector<float>(16, 3.f));
    cudaGetLastError();
    for (const size_t n : kTooMany) {
        EXPECT_EQ(hcuda_add_inplace(a.p, n, 1.f), cudaErrorInvalidConfiguration) << n;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
        EXPECT_EQ(hcuda_x1d_multi(a.p, a.p, b.p, n), cudaErrorInvalidConfiguration) << n;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
    }
    for (float v : a.host()) EXPECT_EQ(v, 2.f);
    // No elements: nothing launched, nothing refused.
    EXPECT_EQ(hcuda_add_inplace(a.p, 0, 1.f), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(hcuda_add_inplace(a.p, 16, 1.f), cudaSuccess);
    for (float v : a.host()) EXPECT_EQ(v, 3.f);
}

// The two-per-thread tree's second index runs a block past the first, so the
// sums stop two blocks short of 2^32 values.
TEST(LaunchLimits, SumsRefuseTooManyValues)
{
    DevVector<float> p(std::vector<float>(16, 1.f)), scratch(std::vector<float>(16, 5.f));
    cudaGetLastError();
    for (const size_t n : {(size_t(1) << 32) - 2047, (size_t(1) << 32) + 1, size_t(1) << 40}) {
        hcuda_fast_sum_inplace(p.p, n);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
        hcuda_fast_sum2(p.p, scratch.p, n);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
        hcuda_fast_sum6(p.p, scratch.p, n);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
        hcuda_fast_sum6_inplace(p.p, n);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
    }
    for (float v : p.host()) EXPECT_EQ(v, 1.f);
    for (float v : scratch.host()) EXPECT_EQ(v, 5.f);
    EXPECT_EQ(hcuda_fast_sum_inplace(p.p, 16), 16.f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}
