// Threads the code starts itself, where the system starts fewer than asked
// for (a process limit): a team runs every part once on the threads that
// started and the calling thread, and the worker pool runs kernel grids and
// threaded transforms on the workers it could start, down to the calling
// thread alone, with the results it gives with every worker. The test
// switch makes thread starts fail as a process limit does (the superuser,
// who runs the tests, is exempt from the real one).
#include "platform/zk_gpu.h"
#include "platform/zk_threads.h"

#include "../io/io_test_util.h"
#include "../tls_destructors.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

// Switches the start fault off whatever a test does.
struct ThreadStarts {
    ~ThreadStarts() { zk::fail_thread_start_after(-1); }
};

ZK_KERNEL(k_wave, float* out, size_t n)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < n) out[i] = sinf((float)i * 0.001f) * (float)(i % 1000) + 0.5f;
}

// Writes count values to path.
template <class T> void write_values(const std::string& path, const T* v, size_t count)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(v, sizeof(T), count, f) != count) std::exit(3);
    std::fclose(f);
}

// In a fresh process whose pool asks for eight threads and whose thread
// starts fail after `after` of them: a grid of 2^22 threads (checked
// against a plain loop here) and a threaded 512 x 512 transform, both
// written to files named by prefix for the parent to compare. Exits 0.
void pool_work(int after, const std::string& prefix)
{
    omp_set_num_threads(8);
    zk::fail_thread_start_after(after);
    const size_t n = size_t(1) << 22;
    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) std::exit(4);
    ZK_LAUNCH(k_wave, zk_blocks_1d(n), 1024, 0)(d, n);
    cudaDeviceSynchronize();
    std::vector<float> h(n);
    cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < n; ++i)
        if (h[i] != sinf((float)i * 0.001f) * (float)(i % 1000) + 0.5f) std::exit(5);
    write_values(prefix + "_grid.bin", h.data(), n);

    const int rows = 512, cols = 512, half = cols / 2 + 1;
    float* img = nullptr;
    float2* spec = nullptr;
    cudaMalloc(&img, size_t(rows) * cols * sizeof(float));
    cudaMalloc(&spec, size_t(rows) * half * sizeof(float2));
    std::vector<float> f(size_t(rows) * cols);
    for (size_t i = 0; i < f.size(); ++i) f[i] = std::cos(0.37f * (float)(i % 977)) + (float)(i % 13) * 0.25f;
    cudaMemcpy(img, f.data(), f.size() * sizeof(float), cudaMemcpyHostToDevice);
    cufftHandle plan;
    if (cufftPlan2d(&plan, rows, cols, CUFFT_R2C) != CUFFT_SUCCESS) std::exit(6);
    if (cufftExecR2C(plan, img, spec) != CUFFT_SUCCESS) std::exit(7);
    std::vector<float2> s(size_t(rows) * half);
    cudaMemcpy(s.data(), spec, s.size() * sizeof(float2), cudaMemcpyDeviceToHost);
    write_values(prefix + "_fft.bin", s.data(), s.size());
    std::fflush(stdout);
    std::exit(0);
}

// A block tree over each block's 1024 values, through shared memory.
ZK_BLOCK_KERNEL(k_block_sums, const float* in, float* out)
{
    ZK_DYNAMIC_SHARED(float, s);
    ZK_THREADS { s[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x]; }
    ZK_SYNC;
    for (unsigned st = blockDim.x / 2; st >= 1; st /= 2) {
        ZK_THREADS_BELOW(st) { s[threadIdx.x] += s[threadIdx.x + st]; }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { out[blockIdx.x] = s[0]; }
}

// In a fresh process whose pool has eight threads: block kernels, transforms
// of every form the layer has (one spread over the cores, a batch with a
// member per core, real-to-complex in the row-pair form and by FFTW, the
// inverse) and copies large enough to be shared among the cores. Exits 0
// when none of it registered a thread-local destructor, else prints the
// count and exits 1.
void thread_storage_work()
{
    omp_set_num_threads(8);
    const long before = tls_destructors::registered().load();
    const unsigned blocks = 256;
    float *in = nullptr, *sums = nullptr;
    if (cudaMalloc(&in, size_t(blocks) * 1024 * sizeof(float)) != cudaSuccess) std::exit(4);
    if (cudaMalloc(&sums, blocks * sizeof(float)) != cudaSuccess) std::exit(4);
    ZK_LAUNCH(k_wave, zk_blocks_1d(size_t(blocks) * 1024), 1024, 0)(in, size_t(blocks) * 1024);
    ZK_LAUNCH(k_block_sums, blocks, 1024, 1024 * sizeof(float))(in, sums);
    cudaDeviceSynchronize();

    struct Shape { int rows, cols, batch; cufftType type; } shapes[] = {
        {256, 256, 1, CUFFT_R2C},  // row-pair form, spread
        {64, 64, 8, CUFFT_R2C},    // row-pair form, batched
        {96, 96, 1, CUFFT_R2C},    // FFTW's own plan, spread
        {96, 96, 8, CUFFT_R2C},    // FFTW's own plan, batched
        {256, 256, 1, CUFFT_C2R},
        {64, 64, 8, CUFFT_C2R},
    };
    for (const Shape& sh : shapes) {
        const size_t real = size_t(sh.batch) * sh.rows * sh.cols, cx = size_t(sh.batch) * sh.rows * (sh.cols / 2 + 1);
        float* r = nullptr;
        float2* c = nullptr;
        if (cudaMalloc(&r, real * sizeof(float)) != cudaSuccess || cudaMalloc(&c, cx * sizeof(float2)) != cudaSuccess)
            std::exit(4);
        cudaMemset(r, 0, real * sizeof(float));
        cudaMemset(c, 0, cx * sizeof(float2));
        int n[2] = {sh.rows, sh.cols};
        cufftHandle plan;
        if (cufftPlanMany(&plan, 2, n, nullptr, 1, 0, nullptr, 1, 0, sh.type, sh.batch) != CUFFT_SUCCESS) std::exit(6);
        const cufftResult e = sh.type == CUFFT_R2C ? cufftExecR2C(plan, r, c) : cufftExecC2R(plan, c, r);
        if (e != CUFFT_SUCCESS) std::exit(7);
        cufftDestroy(plan);
        cudaFree(r);
        cudaFree(c);
    }
    const size_t big = size_t(32) << 20;
    float* a = nullptr;
    float* b = nullptr;
    if (cudaMalloc(&a, big) != cudaSuccess || cudaMalloc(&b, big) != cudaSuccess) std::exit(4);
    cudaMemset(a, 1, big);
    cudaMemcpy(b, a, big, cudaMemcpyDeviceToDevice);
    cudaMemcpy2D(b, 4096, a, 4096, 4096, big / 4096, cudaMemcpyDeviceToDevice);
    const long registered = tls_destructors::registered().load() - before;
    std::fflush(stdout);
    if (registered != 0) {
        std::fprintf(stderr, "%ld thread-local destructors registered\n", registered);
        std::exit(1);
    }
    std::exit(0);
}

} // namespace

// Kernels, transforms and copies on the worker pool keep no object with a
// destructor in thread-local storage, on the workers or on the calling
// thread: the C library would have to record its destructor, and when memory
// has run out that record ends the process with an abort.
TEST(ThreadsDeathTest, PoolWorkKeepsNoThreadLocalObjectWithADestructor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(thread_storage_work(), testing::ExitedWithCode(0), "");
}

// Every part of a team runs exactly once, on no more threads than could be
// started (the calling thread alone when none could).
TEST(Threads, TeamRunsEveryPartOnceWhateverThreadsStart)
{
    ThreadStarts reset;
    for (size_t parts : {1, 2, 5, 16})
        for (int after : {-1, 0, 1, 3}) {
            SCOPED_TRACE(std::to_string(parts) + " parts, starts failing after " + std::to_string(after));
            zk::fail_thread_start_after(after);
            std::vector<std::atomic<int>> runs(parts);
            std::vector<std::thread::id> who(parts);
            zk::run_team(parts, [&](size_t k) {
                runs[k]++;
                who[k] = std::this_thread::get_id();
            });
            for (size_t k = 0; k < parts; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
            const std::set<std::thread::id> threads(who.begin(), who.end());
            const size_t most = after < 0 ? parts : std::min(parts, size_t(after) + 1);
            EXPECT_LE(threads.size(), most);
            EXPECT_EQ(who[0], std::this_thread::get_id());
            if (after == 0) {
                EXPECT_EQ(threads.size(), 1u);
            }
        }
}

// A start that the system refuses leaves no thread behind and runs nothing.
TEST(Threads, RefusedStartLeavesNoThread)
{
    ThreadStarts reset;
    zk::fail_thread_start_after(2);
    std::atomic<int> ran{0};
    std::thread a, b, c;
    EXPECT_TRUE(zk::start_thread(a, [&] { ran++; }));
    EXPECT_TRUE(zk::start_thread(b, [&] { ran++; }));
    EXPECT_FALSE(zk::start_thread(c, [&] { ran++; }));
    EXPECT_FALSE(c.joinable());
    a.join();
    b.join();
    EXPECT_EQ(ran.load(), 2);
    zk::fail_thread_start_after(-1);
    EXPECT_TRUE(zk::start_thread(c, [&] { ran++; }));
    c.join();
    EXPECT_EQ(ran.load(), 3);
}

// The pool of a fresh process that could start none, or only some, of its
// seven workers runs a large grid and a threaded transform to the end, and
// both come out bit for bit as with every worker.
TEST(ThreadsDeathTest, PoolWorksOnTheThreadsThatStarted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    iotest::TempDir dir;
    for (int after : {-1, 0, 3})
        EXPECT_EXIT(pool_work(after, dir.file("after" + std::to_string(after))), testing::ExitedWithCode(0), "")
            << after;
    const auto grid = iotest::read_bytes(dir.file("after-1_grid.bin"));
    const auto fft = iotest::read_bytes(dir.file("after-1_fft.bin"));
    ASSERT_EQ(grid.size(), (size_t(1) << 22) * sizeof(float));
    ASSERT_EQ(fft.size(), size_t(512) * 257 * sizeof(float2));
    for (int after : {0, 3}) {
        EXPECT_TRUE(iotest::read_bytes(dir.file("after" + std::to_string(after) + "_grid.bin")) == grid) << after;
        EXPECT_TRUE(iotest::read_bytes(dir.file("after" + std::to_string(after) + "_fft.bin")) == fft) << after;
    }
}
