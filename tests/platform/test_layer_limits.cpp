// What a GPU refuses or breaks on, refused by the host layer as well so that
// tests catch the caller: devices older than the program's code, FFT data
// pointers off the complex type's alignment, grids whose 32-bit thread index
// would wrap around. And the count of calls the code makes of the device.
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A device array filled from a host vector, released by the destructor.
template <class T> struct Dev {
    T* p = nullptr;
    size_t n = 0;
    explicit Dev(const std::vector<T>& h) : n(h.size())
    {
        EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
        cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~Dev() { cudaFree(p); }
    std::vector<T> host() const
    {
        std::vector<T> h(n);
        cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
        return h;
    }
};

} // namespace

ZK_KERNEL(k_mark, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] = 1.f;
}

TEST(LayerLimits, ComputeCapabilitiesTheProgramRunsOn)
{
    struct Case { int major, minor; bool runs; } cases[] = {
        {7, 5, true}, {8, 0, true}, {8, 6, true}, {9, 0, true}, {12, 0, true},
        {7, 2, false}, {7, 0, false}, {6, 1, false}, {5, 2, false}, {3, 5, false}, {0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(zk_runs_on(c.major, c.minor), c.runs) << c.major << "." << c.minor;
}

#ifdef ZK_HOST_BACKEND
// Every data pointer of an execution must be aligned to the complex type (8
// bytes): one float off is refused, and nothing is written; two floats off
// is taken.
TEST(LayerLimits, FftExecutionsRefuseMisalignedData)
{
    const int rows = 5, cols = 7, half = rows * (cols / 2 + 1);
    cufftHandle fwd, inv;
    ASSERT_EQ(cufftPlan2d(&fwd, rows, cols, CUFFT_R2C), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlan2d(&inv, rows, cols, CUFFT_C2R), CUFFT_SUCCESS);
    Dev<float> real(std::vector<float>(rows * cols + 2, 1.f));
    Dev<float> spec(std::vector<float>(2 * half + 2, 7.f));
    float* const r = real.p;
    float* const c = spec.p;
    auto cx = [](float* p) { return reinterpret_cast<cufftComplex*>(p); };

    EXPECT_EQ(cufftExecR2C(fwd, r + 1, cx(c)), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftExecR2C(fwd, r, cx(c + 1)), CUFFT_INVALID_VALUE);
    for (float v : spec.host()) ASSERT_EQ(v, 7.f);
    EXPECT_EQ(cufftExecC2R(inv, cx(c + 1), r), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftExecC2R(inv, cx(c), r + 1), CUFFT_INVALID_VALUE);
    for (float v : real.host()) ASSERT_EQ(v, 1.f);

    EXPECT_EQ(cufftExecR2C(fwd, r + 2, cx(c + 2)), CUFFT_SUCCESS);
    EXPECT_EQ(spec.host()[2], float(rows * cols));  // the zero frequency of an image of ones
    EXPECT_EQ(cufftExecC2R(inv, cx(c), r + 2), CUFFT_SUCCESS);
    cufftDestroy(fwd);
    cufftDestroy(inv);
}
#endif

// A kernel forms its x index in 32 bits on a GPU: a grid of 2^32 threads or
// more along x is refused on both backends with the launch error, before any
// thread runs (so no memory of that size is needed here).
TEST(LayerLimits, GridsOf2To32ThreadsAreRefused)
{
    EXPECT_TRUE(zk::config_ok(dim3(4194303), dim3(1024), 0));   // 2^32 - 1024 threads
    EXPECT_FALSE(zk::config_ok(dim3(4194304), dim3(1024), 0));  // 2^32
    EXPECT_TRUE(zk::config_ok(dim3(2147483647u), dim3(1), 0));
    EXPECT_FALSE(zk::config_ok(dim3(2147483647u), dim3(3), 0));
    // Block counts past the 32-bit range saturate instead of wrapping round
    // to a small grid that would be accepted.
    EXPECT_EQ(zk_blocks_1d((size_t(1) << 42) + 1024), 0xffffffffu);
    EXPECT_EQ(zk_blocks_1d(SIZE_MAX), 0xffffffffu);
    EXPECT_EQ(zk_blocks_1d(size_t(1) << 32), 4194304u);

    Dev<float> small(std::vector<float>(8, 0.f));
    cudaGetLastError();
    for (const size_t n : {(size_t(1) << 32) - 1023, size_t(1) << 32, (size_t(1) << 32) + 1, size_t(1) << 42}) {
        ZK_LAUNCH(k_mark, zk_blocks_1d(n), 1024, 0)(small.p, n);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << n;
    }
    for (float v : small.host()) EXPECT_EQ(v, 0.f);
    ZK_LAUNCH(k_mark, zk_blocks_1d(8), 1024, 0)(small.p, size_t(8));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (float v : small.host()) EXPECT_EQ(v, 1.f);
}

#ifdef ZK_HOST_BACKEND
// Each call is counted once under its kind, refused launches included.
TEST(LayerLimits, CallsAreCountedByKind)
{
    using zk::Call;
    const zk::LayerCalls before = zk::layer_calls();
    float* p = nullptr;
    cudaMalloc(&p, 64 * sizeof(float));
    std::vector<float> h(64, 2.f);
    cudaMemcpy(p, h.data(), 64 * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy2D(p, 8 * sizeof(float), p + 32, 16 * sizeof(float), 8 * sizeof(float), 2, cudaMemcpyDeviceToDevice);
    ZK_LAUNCH(k_mark, 1, 1024, 0)(p, size_t(64));
    ZK_LAUNCH(k_mark, 0, 1024, 0)(p, size_t(64));
    cudaGetLastError();
    cudaDeviceSynchronize();
    cufftHandle plan;
    cufftPlan2d(&plan, 4, 4, CUFFT_R2C);
    cufftExecR2C(plan, p, reinterpret_cast<cufftComplex*>(p + 16));
    cufftDestroy(plan);
    cudaFree(p);
    const zk::LayerCalls after = zk::layer_calls();
    const struct { Call kind; size_t calls; } want[] = {
        {Call::allocation, 1}, {Call::release, 1}, {Call::copy, 2}, {Call::memset, 0}, {Call::launch, 2},
        {Call::wait, 1}, {Call::fft_plan, 1}, {Call::fft_destroy, 1}, {Call::fft_exec, 1},
    };
    for (const auto& w : want) EXPECT_EQ(after[w.kind] - before[w.kind], w.calls) << int(w.kind);
    EXPECT_EQ(after.total() - before.total(), 10u);
}
#endif
