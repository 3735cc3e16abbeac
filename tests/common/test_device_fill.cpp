// Device fills, host fills and plain copies.
#include "common/device_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dev_vector.h"

namespace {

// Element counts around the block size, and a larger one.
const size_t kSizes[] = {0, 1, 1023, 1024, 1025, 2047, 100003};
// Elements past n that must stay untouched (at least one block's worth).
const size_t kTail = 1100;

} // namespace

// Each fill writes exactly n elements and nothing after them.
TEST(DeviceFill, FillsExactlyNElements)
{
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        {
            DevVector<float> d(std::vector<float>(n + kTail, 7.5f));
            EXPECT_EQ(hcuda_memset_float(d.p, -3.25f, n), cudaSuccess);
            const auto h = d.host();
            for (size_t i = 0; i < n + kTail; ++i) ASSERT_EQ(h[i], i < n ? -3.25f : 7.5f) << i;
        }
        {
            DevVector<float> d(std::vector<float>(n + kTail, 7.5f));
            hcuda_empty_float(d.p, n);
            const auto h = d.host();
            for (size_t i = 0; i < n + kTail; ++i) ASSERT_TRUE(same_bits(h[i], i < n ? 0.0f : 7.5f)) << i;
        }
        {
            DevVector<int> d(std::vector<int>(n + kTail, 9));
            hcuda_memset_int(d.p, -123456, n);
            const auto h = d.host();
            for (size_t i = 0; i < n + kTail; ++i) ASSERT_EQ(h[i], i < n ? -123456 : 9) << i;
        }
        {
            DevVector<unsigned> d(std::vector<unsigned>(n + kTail, 9u));
            hcuda_memset_uint(d.p, 0xfffffff0u, n);
            const auto h = d.host();
            for (size_t i = 0; i < n + kTail; ++i) ASSERT_EQ(h[i], i < n ? 0xfffffff0u : 9u) << i;
        }
    }
}

// Byte clears stop at the byte, also inside a float.
TEST(DeviceFill, EmptyClearsExactlyNBytes)
{
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(5), size_t(1023), size_t(1025), size_t(4099)}) {
        DevVector<unsigned char> d(std::vector<unsigned char>(n + kTail, 0xab));
        EXPECT_EQ(hcuda_empty(d.p, n), cudaSuccess);
        const auto h = d.host();
        for (size_t i = 0; i < n + kTail; ++i) ASSERT_EQ(h[i], i < n ? 0 : 0xab) << n << " " << i;
    }
    // Through a float array: 6 bytes clear one float and half of the next.
    DevVector<float> f(std::vector<float>(3, -1.1f));
    hcuda_empty(f.p, 6);
    const auto h = f.host();
    EXPECT_TRUE(same_bits(h[0], 0.0f));
    EXPECT_NE(h[1], -1.1f);
    EXPECT_EQ(h[2], -1.1f);
}

// -0.0 keeps its sign through the fill; the clear always gives +0.0.
TEST(DeviceFill, SignedZero)
{
    DevVector<float> d(std::vector<float>(10, 1.0f));
    hcuda_memset_float(d.p, -0.0f, 10);
    for (float v : d.host()) EXPECT_TRUE(std::signbit(v) && v == 0.0f);
    hcuda_empty_float(d.p, 10);
    for (float v : d.host()) EXPECT_TRUE(!std::signbit(v) && v == 0.0f);
    hcuda_memset_float(d.p, NAN, 10);
    for (float v : d.host()) EXPECT_TRUE(std::isnan(v));
}

TEST(DeviceFill, HostFills)
{
    for (size_t n : kSizes) {
        std::vector<float> f(n + 3, 2.0f);
        host_memset_float(f.data(), -0.5f, n);
        for (size_t i = 0; i < n + 3; ++i) ASSERT_EQ(f[i], i < n ? -0.5f : 2.0f);
        std::vector<int> k(n + 3, 2);
        host_memset_int(k.data(), -7, n);
        for (size_t i = 0; i < n + 3; ++i) ASSERT_EQ(k[i], i < n ? -7 : 2);
        std::vector<unsigned> u(n + 3, 2u);
        host_memset_uint(u.data(), 4000000000u, n);
        for (size_t i = 0; i < n + 3; ++i) ASSERT_EQ(u[i], i < n ? 4000000000u : 2u);
    }
}

// Host -> device -> device -> host keeps every bit; the byte count is exact.
TEST(DeviceFill, CopiesRoundTrip)
{
    const size_t n = 3001;
    std::vector<float> src(n);
    for (size_t i = 0; i < n; ++i) src[i] = std::sin(float(i)) * 1e3f;
    src[7] = -0.0f;
    src[8] = NAN;
    DevVector<float> a(n), b(std::vector<float>(n, 5.0f));
    EXPECT_EQ(memcpy_H2D(a.p, src.data(), n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(memcpy_D2D(b.p, a.p, (n - 1) * sizeof(float)), cudaSuccess);
    std::vector<float> back(n, 1.0f);
    EXPECT_EQ(memcpy_D2H(back.data(), b.p, n * sizeof(float)), cudaSuccess);
    for (size_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(same_bits(back[i], src[i])) << i;
    EXPECT_EQ(back[n - 1], 5.0f);
    // Zero bytes copy nothing.
    EXPECT_EQ(memcpy_D2H(back.data(), a.p, 0), cudaSuccess);
}

#ifdef ZK_HOST_BACKEND
// Copies given the wrong side, or running past the allocation, stop the run.
TEST(DeviceFillDeathTest, CopiesCheckTheirSides)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> h(64);
    EXPECT_EXIT(
        {
            DevVector<float> d(16);
            memcpy_D2H(d.p, h.data(), 16);
        },
        ::testing::ExitedWithCode(1), "cudaMemcpyDeviceToHost");
    EXPECT_EXIT(
        {
            DevVector<float> d(16);
            memcpy_H2D(d.p, h.data(), 64 * sizeof(float));
        },
        ::testing::ExitedWithCode(1), "cudaMemcpyHostToDevice.*destination side of 256 bytes");
    EXPECT_EXIT(memcpy_D2D(h.data(), h.data() + 8, 16), ::testing::ExitedWithCode(1), "cudaMemcpyDeviceToDevice");
    EXPECT_EXIT(hcuda_empty_float(h.data(), 64), ::testing::ExitedWithCode(1), "cuda_empty_float: kernel argument 0");
}
#endif
