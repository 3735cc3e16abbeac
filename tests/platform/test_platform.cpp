// The host GPU layer: launches over grids, the block phases, strict memory
// checks, the device list, the sticky error and the FFT stand-in.
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

// Device copy of a host vector, released by the destructor.
template <class T> struct Dev {
    T* p = nullptr;
    size_t n = 0;
    explicit Dev(size_t count) : n(count) { EXPECT_EQ(cudaMalloc(&p, (count ? count : 1) * sizeof(T)), cudaSuccess); }
    explicit Dev(const std::vector<T>& h) : Dev(h.size()) { cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice); }
    ~Dev() { cudaFree(p); }
    std::vector<T> host() const
    {
        std::vector<T> h(n);
        cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
        return h;
    }
};

// Resets the test switches whatever a test does.
struct LayerState {
    ~LayerState()
    {
#ifdef ZK_HOST_BACKEND
        zk::set_reverse_order(false);
        zk::reset_host_devices();
#endif
        cudaGetLastError();
    }
};

} // namespace

ZK_KERNEL(k_add_one, float* p, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) p[i] += 1.f;
}

// Counts the visits of every element of a w x h grid.
ZK_KERNEL(k_count_2d, int* hits, int w, int h)
{
    const size_t x = ZK_GLOBAL_X, y = ZK_GLOBAL_Y;
    if (x < size_t(w) && y < size_t(h)) hits[y * w + x] += 1;
}

// Records the block and thread index seen by every thread.
ZK_KERNEL(k_indices, int* out, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) out[i] = int(blockIdx.x * 100000 + threadIdx.x);
}

// Arithmetic of every kind a kernel body uses: fused multiply-add, square
// root, division, a library exponential and a sine.
ZK_KERNEL(k_mixed_math, const float* in, float* out, int n)
{
    const unsigned i = (unsigned)ZK_GLOBAL_X;
    if (i < (unsigned)n) {
        const float x = in[i], y = in[(i + 7) % (unsigned)n];
        out[i] = sqrtf(ZK_FMAF(x, x, y * y)) + expf(x * 0.01f) / (1.0f + y * y) - sinf(x * y) * 0.5f;
    }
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

// A racy kernel: each thread reads its neighbour's slot in the phase that
// writes it (no barrier in between). In thread order it happens to work.
ZK_BLOCK_KERNEL(k_racy_shift, const float* in, float* out)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS {
        const unsigned t = threadIdx.x;
        s[t] = in[blockIdx.x * blockDim.x + t];
        out[blockIdx.x * blockDim.x + t] = t > 0 ? s[t - 1] : 0.f;
    }
    ZK_SYNC;
}

TEST(Platform, ElementAndBlockKernels)
{
    const size_t n = 5000;
    std::vector<float> h(n, 1.f);
    Dev<float> d(h);
    Dev<float> o(5);
    ZK_LAUNCH(k_add_one, zk_blocks_1d(n), 1024, 0)(d.p, n);
    ZK_LAUNCH(k_block_sum, zk_blocks_1d(n), 1024, 4096)(d.p, o.p, int(n));
    cudaDeviceSynchronize();
    const std::vector<float> r = o.host();
    EXPECT_EQ(r[0], 2048.f);
    EXPECT_EQ(r[4], 2.f * (5000 - 4096));
}

// Every thread of a 2-D grid runs exactly once, in both orders, whatever
// the block shape (odd sizes leave idle threads at the edges).
TEST(Platform, TwoDimensionalGridsVisitEveryElementOnce)
{
    LayerState guard;
    struct Case { int w, h; dim3 block; };
    const Case cases[] = {{1, 1, dim3(16, 16)}, {1023, 3, dim3(1024, 1)}, {1025, 7, dim3(32, 32)},
                          {70000, 2, dim3(256, 1)}, {33, 513, dim3(8, 64)}};
    for (bool rev : {false, true}) {
#ifdef ZK_HOST_BACKEND
        zk::set_reverse_order(rev);
#endif
        for (const Case& c : cases) {
            Dev<int> hits(std::vector<int>(size_t(c.w) * c.h, 0));
            const dim3 grid((c.w + c.block.x - 1) / c.block.x, (c.h + c.block.y - 1) / c.block.y);
            ZK_LAUNCH(k_count_2d, grid, c.block, 0)(hits.p, c.w, c.h);
            cudaDeviceSynchronize();
            const std::vector<int> r = hits.host();
            size_t wrong = 0;
            for (int v : r) wrong += v != 1;
            EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h << " reverse " << rev;
        }
    }
}

TEST(Platform, BlockAndThreadIndicesOfElementKernels)
{
    const size_t n = 2500;
    Dev<int> out(n);
    ZK_LAUNCH(k_indices, zk_blocks_1d(n, 512), 512, 0)(out.p, n);
    cudaDeviceSynchronize();
    const std::vector<int> r = out.host();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(r[i], int((i / 512) * 100000 + i % 512)) << i;
}

#ifdef ZK_HOST_BACKEND
// The reverse-order switch exposes a missing barrier: the racy kernel works
// in thread order and reads poison (NaN) or stale slots in reverse order.
TEST(Platform, ReverseOrderExposesMissingBarrier)
{
    LayerState guard;
    const size_t n = 2048;
    std::vector<float> h(n);
    for (size_t i = 0; i < n; ++i) h[i] = float(i + 1);
    Dev<float> in(h), out(n);
    ZK_LAUNCH(k_racy_shift, 2, 1024, 4096)(in.p, out.p);
    std::vector<float> fwd = out.host();
    EXPECT_EQ(fwd[5], 5.f);
    zk::set_reverse_order(true);
    ZK_LAUNCH(k_racy_shift, 2, 1024, 4096)(in.p, out.p);
    std::vector<float> rev = out.host();
    EXPECT_NE(std::memcmp(fwd.data(), rev.data(), n * sizeof(float)), 0);
    EXPECT_TRUE(std::isnan(rev[5]));
}

// A correct tree gives the same bits in both orders.
TEST(Platform, ReverseOrderKeepsCorrectBlockKernels)
{
    LayerState guard;
    const size_t n = 3 * 1024 + 17;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> h(n);
    for (float& v : h) v = u(rng);
    Dev<float> in(h), out(4);
    ZK_LAUNCH(k_block_sum, 4, 1024, 4096)(in.p, out.p, int(n));
    const std::vector<float> a = out.host();
    zk::set_reverse_order(true);
    ZK_LAUNCH(k_block_sum, 4, 1024, 4096)(in.p, out.p, int(n));
    const std::vector<float> b = out.host();
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4 * sizeof(float)), 0);
}
#endif

// Shapes the runtime refuses run nothing and leave the sticky error, which
// cudaGetLastError reports once and clears.
TEST(Platform, RefusedLaunchShapesSetTheLastError)
{
    LayerState guard;
    cudaGetLastError();
    Dev<float> d(std::vector<float>(8, 0.f));
    struct Case { dim3 grid, block; size_t shm; };
    const Case cases[] = {{dim3(0), dim3(1024), 0}, {dim3(1), dim3(1025), 0}, {dim3(1), dim3(0), 0},
                          {dim3(1), dim3(64, 32), 0}, {dim3(1), dim3(32), 49 * 1024}, {dim3(1, 70000), dim3(32), 0}};
    for (const Case& c : cases) {
        ZK_LAUNCH(k_add_one, c.grid, c.block, c.shm)(d.p, size_t(8));
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    for (float v : d.host()) EXPECT_EQ(v, 0.f);
    // An accepted launch leaves no error.
    ZK_LAUNCH(k_add_one, 1, 1024, 0)(d.p, size_t(8));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (float v : d.host()) EXPECT_EQ(v, 1.f);
}

TEST(Platform, ConfigOkMatchesTheRuntimeLimits)
{
    EXPECT_TRUE(zk::config_ok(dim3(1), dim3(1024), 48 * 1024));
    EXPECT_TRUE(zk::config_ok(dim3(2147483647u), dim3(1), 0));
    EXPECT_FALSE(zk::config_ok(dim3(2147483648u), dim3(1), 0));
    EXPECT_FALSE(zk::config_ok(dim3(0), dim3(1024), 0));
    EXPECT_FALSE(zk::config_ok(dim3(1), dim3(2048), 0));
    EXPECT_FALSE(zk::config_ok(dim3(1), dim3(1, 1, 65), 0));
    EXPECT_EQ(zk_blocks_1d(0), 0u);
    EXPECT_EQ(zk_blocks_1d(1024), 1u);
    EXPECT_EQ(zk_blocks_1d(1025), 2u);
}

#ifdef ZK_HOST_BACKEND
TEST(Platform, DeviceList)
{
    LayerState guard;
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.major, 7);
    EXPECT_EQ(prop.minor, 5);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);

    const zk::HostDevice three[] = {{3, 0, true}, {8, 6, false}, {9, 0, true}};
    zk::set_host_devices(three, 3);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 2), cudaSuccess);
    EXPECT_EQ(prop.major, 9);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    int cur = -1;
    EXPECT_EQ(cudaGetDevice(&cur), cudaSuccess);
    EXPECT_EQ(cur, 2);

    zk::set_host_devices(nullptr, 0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
}

TEST(Platform, TrackedMemory)
{
    const size_t before = zk::live_allocations(), bytes = zk::live_bytes();
    {
        Dev<float> a(100), b(0);
        EXPECT_EQ(zk::live_allocations(), before + 2);
        EXPECT_EQ(zk::live_bytes(), bytes + 100 * sizeof(float) + sizeof(float));
        EXPECT_TRUE(zk::is_device_range(a.p, 400));
        EXPECT_TRUE(zk::is_device_range(a.p + 50, 200));
        EXPECT_FALSE(zk::is_device_range(a.p + 50, 201));
        EXPECT_TRUE(zk::is_device_pointer(a.p + 99));
        float h = 0;
        EXPECT_FALSE(zk::is_device_pointer(&h));
        ASSERT_EQ(cudaMemset(a.p, 0, 400), cudaSuccess);
        for (float v : a.host()) EXPECT_EQ(v, 0.f);
        // A copy inside one allocation moves the bytes, overlapping or not.
        std::vector<float> h2(100);
        for (int i = 0; i < 100; ++i) h2[i] = float(i);
        cudaMemcpy(a.p, h2.data(), 400, cudaMemcpyHostToDevice);
        cudaMemcpy(a.p + 1, a.p, 40, cudaMemcpyDeviceToDevice);
        const std::vector<float> r = a.host();
        EXPECT_EQ(r[0], 0.f);
        EXPECT_EQ(r[1], 0.f);
        EXPECT_EQ(r[10], 9.f);
        EXPECT_EQ(r[11], 11.f);
    }
    EXPECT_EQ(zk::live_allocations(), before);
    EXPECT_EQ(zk::live_bytes(), bytes);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

// Large blocks freed and allocated again (kept for reuse) are tracked like
// fresh ones, and large copies (shared among cores) move every byte, also
// between overlapping ranges of one allocation.
TEST(Platform, LargeBlocksAndCopies)
{
    const size_t before = zk::live_allocations(), bytes = zk::live_bytes();
    const size_t n = size_t(5) << 20;  // 20 MiB of floats
    std::vector<float> h(n);
    for (size_t i = 0; i < n; ++i) h[i] = float(i % 1000003);
    for (int round = 0; round < 3; ++round) {
        Dev<float> a(n + 16);
        EXPECT_EQ(zk::live_allocations(), before + 1);
        EXPECT_EQ(zk::live_bytes(), bytes + (n + 16) * sizeof(float));
        EXPECT_FALSE(zk::is_device_range(a.p, (n + 17) * sizeof(float)));
        ASSERT_EQ(cudaMemcpy(a.p, h.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(a.p + 16, a.p, n * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
        const std::vector<float> r = a.host();
        for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(r[i + 16], h[i]) << i;
        ASSERT_EQ(r[n + 15], h[n - 1]);
    }
    EXPECT_EQ(zk::live_allocations(), before);
    EXPECT_EQ(zk::live_bytes(), bytes);
}

// Wrong uses stop the process with the standard fatal line naming the call.
TEST(PlatformDeathTest, StrictLayerCatchesWrongUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> host(16, 0.f);
    float* hp = host.data();
    EXPECT_EXIT(ZK_LAUNCH(k_add_one, 1, 1024, 0)(hp, size_t(16)), ::testing::ExitedWithCode(1),
                "k_add_one: kernel argument 0 .* is not device memory");
    EXPECT_EXIT(
        {
            Dev<float> d(16);
            cudaMemcpy(host.data(), host.data() + 8, 16, cudaMemcpyDeviceToHost);
        },
        ::testing::ExitedWithCode(1), "cudaMemcpyDeviceToHost.*source side .*not inside one device allocation");
    EXPECT_EXIT(
        {
            Dev<float> d(16);
            cudaMemcpy(d.p, host.data(), 16, cudaMemcpyDeviceToHost);
        },
        ::testing::ExitedWithCode(1), "cudaMemcpyDeviceToHost.*destination side .*is device memory");
    EXPECT_EXIT(
        {
            Dev<float> d(16);
            cudaMemcpy(d.p + 8, host.data(), 16 * sizeof(float), cudaMemcpyHostToDevice);
        },
        ::testing::ExitedWithCode(1), "cudaMemcpyHostToDevice.*destination side of 64 bytes");
    EXPECT_EXIT(cudaFree(hp), ::testing::ExitedWithCode(1), "cudaFree: pointer is not the start of a live device allocation");
    EXPECT_EXIT(
        {
            float* d = nullptr;
            cudaMalloc(&d, 64);
            cudaFree(d + 1);
        },
        ::testing::ExitedWithCode(1), "cudaFree");
    EXPECT_EXIT(
        {
            float* d = nullptr;
            cudaMalloc(&d, 64);
            cudaFree(d);
            cudaFree(d);
        },
        ::testing::ExitedWithCode(1), "cudaFree");
    EXPECT_EXIT(
        {
            float* d = nullptr;
            cudaMalloc(&d, 64);
            cudaMemset(d, 0, 65);
        },
        ::testing::ExitedWithCode(1), "cudaMemset");
    // The last row of a 2-D copy ends past the source allocation.
    EXPECT_EXIT(
        {
            Dev<float> s(16);
            Dev<float> d(16);
            cudaMemcpy2D(d.p, 8, s.p, 32, 8, 3, cudaMemcpyDeviceToDevice);
        },
        ::testing::ExitedWithCode(1), "cudaMemcpy2D\\(cudaMemcpyDeviceToDevice\\).*source side of 72 bytes");
}

TEST(PlatformDeathTest, FatalLineFormat)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Route standard output to standard error so the death test can read it.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            zk::strict_fail("cudaFree", "pointer is unknown");
        },
        ::testing::ExitedWithCode(1),
        "Error in function cudaFree\\(\\), file host_runtime on line [0-9]+: pointer is unknown! Exit now!");
}
#endif

// ---------------------------------------------------------------- FFT

namespace {

// Direct 2-D DFT of a real rows x cols image, half plane rows x (cols/2+1),
// in double precision: F(ky,kx) = sum f(y,x) exp(-2 pi i (ky y / rows + kx x / cols)).
std::vector<std::complex<double>> direct_r2c(const std::vector<float>& f, int rows, int cols)
{
    const int nxh = cols / 2 + 1;
    std::vector<std::complex<double>> F(size_t(rows) * nxh);
    const double tau = 2.0 * M_PI;
    for (int ky = 0; ky < rows; ++ky)
        for (int kx = 0; kx < nxh; ++kx) {
            std::complex<double> acc = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const double ph = -tau * (double(ky) * y / rows + double(kx) * x / cols);
                    acc += double(f[size_t(y) * cols + x]) * std::complex<double>(std::cos(ph), std::sin(ph));
                }
            F[size_t(ky) * nxh + kx] = acc;
        }
    return F;
}

std::vector<float> random_image(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> f(size_t(rows) * cols);
    for (float& v : f) v = u(rng);
    return f;
}

} // namespace

class PlatformFft : public ::testing::TestWithParam<std::pair<int, int>> {};

// R2C against the direct DFT, out of place and in place (rows padded to
// 2 * (cols/2+1) floats), then C2R back: cols * rows times the image.
TEST_P(PlatformFft, MatchesDirectDftAndRoundTrips)
{
    const int rows = GetParam().first, cols = GetParam().second, nxh = cols / 2 + 1;
    const std::vector<float> f = random_image(rows, cols, unsigned(rows * 1000 + cols));
    const auto ref = direct_r2c(f, rows, cols);
    const double tol = 1e-5 * rows * cols;

    cufftHandle fwd, inv;
    ASSERT_EQ(cufftPlan2d(&fwd, rows, cols, CUFFT_R2C), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlan2d(&inv, rows, cols, CUFFT_C2R), CUFFT_SUCCESS);

    Dev<float> in(f);
    Dev<float2> spec(size_t(rows) * nxh);
    ASSERT_EQ(cufftExecR2C(fwd, in.p, spec.p), CUFFT_SUCCESS);
    const std::vector<float2> F = spec.host();
    double worst = 0;
    for (size_t i = 0; i < F.size(); ++i)
        worst = std::max(worst, std::abs(std::complex<double>(F[i].x, F[i].y) - ref[i]));
    EXPECT_LT(worst, tol);

    // In place: row y of the image starts at float 2 * nxh * y.
    std::vector<float> padded(size_t(rows) * 2 * nxh, 0.f);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) padded[size_t(y) * 2 * nxh + x] = f[size_t(y) * cols + x];
    Dev<float> inplace(padded);
    ASSERT_EQ(cufftExecR2C(fwd, inplace.p, reinterpret_cast<cufftComplex*>(inplace.p)), CUFFT_SUCCESS);
    const std::vector<float> G = inplace.host();
    worst = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::abs(std::complex<double>(G[2 * i], G[2 * i + 1]) - ref[i]));
    EXPECT_LT(worst, tol);

    // Back: unnormalised, so the image comes back scaled by rows * cols.
    Dev<float> back(f.size());
    ASSERT_EQ(cufftExecC2R(inv, spec.p, back.p), CUFFT_SUCCESS);
    const std::vector<float> b = back.host();
    worst = 0;
    for (size_t i = 0; i < f.size(); ++i) worst = std::max(worst, std::abs(double(b[i]) / (rows * cols) - f[i]));
    EXPECT_LT(worst, 1e-5);

    // Wrong direction for a plan, and destroyed handles.
    EXPECT_EQ(cufftExecC2R(fwd, spec.p, back.p), CUFFT_INVALID_TYPE);
    EXPECT_EQ(cufftDestroy(fwd), CUFFT_SUCCESS);
    EXPECT_EQ(cufftDestroy(inv), CUFFT_SUCCESS);
    EXPECT_EQ(cufftDestroy(fwd), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftExecR2C(fwd, in.p, spec.p), CUFFT_INVALID_PLAN);
}

// The last four go by the row-pair form (power-of-two rows, an even number
// of them): whole and partial chunks of row pairs and blocks of columns.
INSTANTIATE_TEST_SUITE_P(Sizes, PlatformFft,
                         ::testing::Values(std::make_pair(8, 8), std::make_pair(6, 10), std::make_pair(5, 7),
                                           std::make_pair(9, 12), std::make_pair(16, 9), std::make_pair(2, 2),
                                           std::make_pair(33, 64), std::make_pair(16, 16), std::make_pair(18, 32),
                                           std::make_pair(64, 128), std::make_pair(130, 64)));

#ifdef ZK_HOST_BACKEND
// Kernel bodies compiled for wider processors give the same bits as the form
// for any x86-64, element and block kernels alike.
TEST(Platform, WideAndPlainKernelFormsAgreeBitForBit)
{
    LayerState restore;
    const int n = 100003;
    std::mt19937 g(5);
    std::uniform_real_distribution<float> d(-40.f, 40.f);
    std::vector<float> h(n);
    for (float& v : h) v = d(g);
    Dev<float> in(h), out(n), sums(zk_blocks_1d(n, 256));
    std::vector<float> form[2], block[2];
    for (int wide = 0; wide < 2; ++wide) {
        zk::set_wide_kernels(wide == 1);
        ZK_LAUNCH(k_mixed_math, zk_blocks_1d(n), 1024, 0)(in.p, out.p, n);
        ZK_LAUNCH(k_block_sum, zk_blocks_1d(n, 256), 256, 256 * sizeof(float))(out.p, sums.p, n);
        form[wide] = out.host();
        block[wide] = sums.host();
    }
    zk::set_wide_kernels(true);
    ASSERT_EQ(std::memcmp(form[0].data(), form[1].data(), n * sizeof(float)), 0);
    ASSERT_EQ(std::memcmp(block[0].data(), block[1].data(), block[0].size() * sizeof(float)), 0);
    // The plain form against the formula written here.
    for (int i = 0; i < n; i += 97) {
        const float x = h[i], y = h[(i + 7) % n];
        ASSERT_EQ(form[0][i], sqrtf(std::fmaf(x, x, y * y)) + expf(x * 0.01f) / (1.0f + y * y) - sinf(x * y) * 0.5f);
    }
}
#endif

// A batched plan transforms each member as a plan of one would, bit for bit,
// and each member matches the direct DFT; both directions. (A transform alone
// is spread over the cores, the members of a batch one per core: the second
// shape checks that the row-pair form gives the same bits either way.)
class PlatformBatchedFft : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PlatformBatchedFft, EqualsSingleTransforms)
{
    const int rows = GetParam().first, cols = GetParam().second, nxh = cols / 2 + 1, batch = 5;
    const size_t m = size_t(rows) * cols, h = size_t(rows) * nxh;
    std::vector<float> f;
    for (int k = 0; k < batch; ++k) {
        const std::vector<float> one = random_image(rows, cols, unsigned(77 + k));
        f.insert(f.end(), one.begin(), one.end());
    }
    int shape[2] = {rows, cols};
    cufftHandle many, one, many_inv;
    ASSERT_EQ(cufftPlanMany(&many, 2, shape, nullptr, 1, 0, nullptr, 1, 0, CUFFT_R2C, batch), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlanMany(&many_inv, 2, shape, nullptr, 1, 0, nullptr, 1, 0, CUFFT_C2R, batch), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlan2d(&one, rows, cols, CUFFT_R2C), CUFFT_SUCCESS);
    Dev<float> in(f);
    Dev<float2> spec(h * batch), single(h);
    ASSERT_EQ(cufftExecR2C(many, in.p, spec.p), CUFFT_SUCCESS);
    const std::vector<float2> F = spec.host();
    for (int k = 0; k < batch; ++k) {
        ASSERT_EQ(cufftExecR2C(one, in.p + k * m, single.p), CUFFT_SUCCESS);
        const std::vector<float2> S = single.host();
        const auto ref = direct_r2c(std::vector<float>(f.begin() + k * m, f.begin() + (k + 1) * m), rows, cols);
        for (size_t i = 0; i < h; ++i) {
            EXPECT_EQ(std::memcmp(&F[k * h + i], &S[i], sizeof(float2)), 0) << "member " << k << " value " << i;
            EXPECT_LT(std::abs(std::complex<double>(F[k * h + i].x, F[k * h + i].y) - ref[i]), 1e-5 * m);
        }
    }
    Dev<float> back(f.size());
    ASSERT_EQ(cufftExecC2R(many_inv, spec.p, back.p), CUFFT_SUCCESS);
    const std::vector<float> b = back.host();
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(double(b[i]) / m, f[i], 1e-5);
    for (cufftHandle p : {many, many_inv, one}) EXPECT_EQ(cufftDestroy(p), CUFFT_SUCCESS);
    // Rank 2, at least one member, and of the advanced layouts only a real
    // input read out of a larger image with the output stored plainly.
    cufftHandle bad;
    int embed[2] = {rows, cols};
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, embed, 1, int(m), embed, 1, int(h), CUFFT_R2C, 2), CUFFT_INVALID_VALUE);
    int half_embed[2] = {rows, nxh};
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, embed, 1, int(m), half_embed, 1, int(h), CUFFT_C2R, 2), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, embed, 2, int(m), half_embed, 1, int(h), CUFFT_R2C, 2), CUFFT_INVALID_VALUE);
    int narrow[2] = {rows, cols - 1};
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, narrow, 1, int(m), half_embed, 1, int(h), CUFFT_R2C, 2), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, embed, 1, int(m), half_embed, 1, int(h) + 1, CUFFT_R2C, 2), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlanMany(&bad, 1, shape, nullptr, 1, 0, nullptr, 1, 0, CUFFT_R2C, 2), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlanMany(&bad, 2, shape, nullptr, 1, 0, nullptr, 1, 0, CUFFT_R2C, 0), CUFFT_INVALID_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlatformBatchedFft,
                         ::testing::Values(std::make_pair(12, 10), std::make_pair(34, 64)));

// A batch may read its members out of a larger image (rows a pitch apart,
// members a distance apart, overlapping): each member equals the transform of
// that tile copied out (bit for bit) and the direct DFT; the image is kept.
// (An input span beyond the image is refused: see the death test below.)
TEST(Platform, BatchedFftReadsTilesOutOfAnImage)
{
    const int rows = 16, cols = 16, nxh = cols / 2 + 1, pitch = 48, height = 20, dist = 8, batch = 4;
    const size_t h = size_t(rows) * nxh;
    const std::vector<float> img = random_image(height, pitch, 91u);
    int shape[2] = {rows, cols}, in_embed[2] = {rows, pitch}, out_embed[2] = {rows, nxh};
    cufftHandle many, one;
    ASSERT_EQ(cufftPlanMany(&many, 2, shape, in_embed, 1, dist, out_embed, 1, int(h), CUFFT_R2C, batch), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlan2d(&one, rows, cols, CUFFT_R2C), CUFFT_SUCCESS);
    for (const int y0 : {0, height - rows}) {
        Dev<float> in(img);
        Dev<float2> spec(h * batch), single(h);
        ASSERT_EQ(cufftExecR2C(many, in.p + size_t(y0) * pitch, spec.p), CUFFT_SUCCESS);
        const std::vector<float2> F = spec.host();
        EXPECT_EQ(in.host(), img);
        for (int k = 0; k < batch; ++k) {
            std::vector<float> tile;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) tile.push_back(img[size_t(y0 + y) * pitch + size_t(k) * dist + x]);
            Dev<float> t(tile);
            ASSERT_EQ(cufftExecR2C(one, t.p, single.p), CUFFT_SUCCESS);
            const std::vector<float2> S = single.host();
            const auto ref = direct_r2c(tile, rows, cols);
            for (size_t i = 0; i < h; ++i) {
                EXPECT_EQ(std::memcmp(&F[k * h + i], &S[i], sizeof(float2)), 0) << "member " << k << " value " << i;
                EXPECT_LT(std::abs(std::complex<double>(F[k * h + i].x, F[k * h + i].y) - ref[i]), 1e-5 * rows * cols);
            }
        }
    }
    for (cufftHandle p : {many, one}) EXPECT_EQ(cufftDestroy(p), CUFFT_SUCCESS);
}

// A 2-D copy moves height rows of width bytes between pitched rows, and
// refuses a width wider than a pitch; small and large (shared) copies.
TEST(Platform, TwoDimensionalCopy)
{
    for (const size_t rows : {size_t(3), size_t(700)}) {
        const size_t sw = 1031, dw = 517, w = 513;  // floats per source row, per destination row, copied
        std::vector<float> src(sw * rows);
        for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
        Dev<float> s(src), d(dw * rows);
        std::vector<float> init(dw * rows, -1.f);
        cudaMemcpy(d.p, init.data(), init.size() * sizeof(float), cudaMemcpyHostToDevice);
        ASSERT_EQ(cudaMemcpy2D(d.p, dw * sizeof(float), s.p + 5, sw * sizeof(float), w * sizeof(float), rows,
                               cudaMemcpyDeviceToDevice), cudaSuccess);
        const std::vector<float> out = d.host();
        for (size_t r = 0; r < rows; ++r)
            for (size_t x = 0; x < dw; ++x)
                ASSERT_EQ(out[r * dw + x], x < w ? src[r * sw + 5 + x] : -1.f) << r << " " << x;
        std::vector<float> back(w * rows);
        ASSERT_EQ(cudaMemcpy2D(back.data(), w * sizeof(float), d.p, dw * sizeof(float), w * sizeof(float), rows,
                               cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t r = 0; r < rows; ++r) ASSERT_EQ(back[r * w + 7], src[r * sw + 12]);
        EXPECT_EQ(cudaMemcpy2D(d.p, 4, s.p, sw * sizeof(float), 8, rows, cudaMemcpyDeviceToDevice),
                  cudaErrorInvalidPitchValue);
        cudaGetLastError();
    }
}

TEST(Platform, FftPlanRefusesBadShapes)
{
    cufftHandle h;
    EXPECT_EQ(cufftPlan2d(&h, 1, 8, CUFFT_R2C), CUFFT_INVALID_SIZE);
    EXPECT_EQ(cufftPlan2d(&h, 8, 8, CUFFT_C2C), CUFFT_INVALID_TYPE);
}

#ifdef ZK_HOST_BACKEND
// Two 8 x 8 members 8 apart read out of rows of 16 need 7 * 16 + 16 values;
// the image holds one fewer.
void transform_past_the_image()
{
    cufftHandle h;
    int shape[2] = {8, 8}, in_embed[2] = {8, 16}, out_embed[2] = {8, 5};
    cufftPlanMany(&h, 2, shape, in_embed, 1, 8, out_embed, 1, 40, CUFFT_R2C, 2);
    Dev<float> in(7 * 16 + 15);
    Dev<float2> out(2 * 40);
    cufftExecR2C(h, in.p, out.p);
}

TEST(PlatformDeathTest, FftNeedsDeviceBuffersLargeEnough)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cufftHandle h;
            cufftPlan2d(&h, 8, 8, CUFFT_R2C);
            Dev<float> in(64);
            Dev<float2> out(8 * 4);  // needs 8 * 5
            cufftExecR2C(h, in.p, out.p);
        },
        ::testing::ExitedWithCode(1), "cufftExecR2C: output is not device memory");
    EXPECT_EXIT(
        {
            cufftHandle h;
            cufftPlan2d(&h, 8, 8, CUFFT_R2C);
            std::vector<float> in(64);
            Dev<float2> out(8 * 5);
            cufftExecR2C(h, in.data(), out.p);
        },
        ::testing::ExitedWithCode(1), "cufftExecR2C: input is not device memory");
    EXPECT_EXIT(
        transform_past_the_image(),
        ::testing::ExitedWithCode(1), "cufftExecR2C: input is not device memory");
}
#endif
