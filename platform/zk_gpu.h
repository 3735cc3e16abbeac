// The GPU layer: the one header every GPU source includes.
//
// Under nvcc it maps our kernel vocabulary onto the CUDA runtime and cuFFT.
// In the host build it declares a small stand-in of our own: device memory is
// tracked host memory, a launch runs the kernel over its grid on all CPU
// cores, and the FFT plans run on FFTW in single precision.
//
// Kernel vocabulary (the same text compiles on both backends):
//   ZK_KERNEL(name, args...)        one-thread-per-element kernel
//   ZK_BLOCK_KERNEL(name, args...)  kernel with shared memory and barriers,
//                                   written as phases (ZK_THREADS / ZK_SYNC)
//   ZK_LAUNCH(k, grid, block, shm)(args...)
//   ZK_GLOBAL_X / ZK_GLOBAL_Y       blockIdx * blockDim + threadIdx (32-bit on
//                                   the GPU, 64-bit on the host)
//   ZK_HD                           helper callable from host and device
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __CUDACC__
// ---------------------------------------------------------------- CUDA backend
#include <cuda_runtime.h>
#include <cufft.h>

#define ZK_CUDA_BACKEND 1
#define ZK_HD __host__ __device__ inline
#define ZK_DEVICE __device__ inline
// Kernels have internal linkage, like the host backend's inline functions:
// a kernel defined in a header is compiled into every source that includes
// it, without duplicate symbols at link time (no separable compilation).
#define ZK_KERNEL(name, ...) static __global__ void name(__VA_ARGS__)
#define ZK_BLOCK_KERNEL(name, ...) static __global__ void name(__VA_ARGS__)
// A launch shape the layer refuses (zk::config_ok) becomes an empty grid,
// which the runtime refuses with its launch error, as the host backend does.
#define ZK_LAUNCH(k, g, b, s) k<<<::zk::launch_grid(dim3(g), dim3(b), size_t(s)), (b), (s)>>>
#define ZK_GLOBAL_X (blockIdx.x * blockDim.x + threadIdx.x)
#define ZK_GLOBAL_Y (blockIdx.y * blockDim.y + threadIdx.y)
#define ZK_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#define ZK_SHARED_ARRAY(T, name, n) __shared__ T name[n]
#define ZK_THREADS
#define ZK_THREADS_BELOW(n) if (threadIdx.x < (unsigned)(n))
#define ZK_SYNC __syncthreads()
#define ZK_FMAF(a, b, c) fmaf((a), (b), (c))  /* one rounding on host and device */
#define ZK_FMA(a, b, c) fma((a), (b), (c))

#else
// ---------------------------------------------------------------- host backend
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#define ZK_HOST_BACKEND 1
#define ZK_HD inline
#define ZK_DEVICE inline
#define ZK_FMAF(a, b, c) std::fmaf((a), (b), (c))
#define ZK_FMA(a, b, c) std::fma((a), (b), (c))

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};
struct uint3 { unsigned x, y, z; };
struct float2 { float x, y; };
struct double2 { double x, y; };
struct int2 { int x, y; };
ZK_HD float2 make_float2(float x, float y) { return float2{x, y}; }
ZK_HD int2 make_int2(int x, int y) { return int2{x, y}; }
ZK_HD double2 make_double2(double x, double y) { return double2{x, y}; }

// Runtime status codes (the values the real runtime uses).
enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    int major;
    int minor;
    int multiProcessorCount;
    int maxThreadsPerBlock;
    size_t sharedMemPerBlock;
};

cudaError_t cudaMalloc(void** p, size_t bytes);
template <class T> inline cudaError_t cudaMalloc(T** p, size_t bytes)
{ return cudaMalloc(reinterpret_cast<void**>(p), bytes); }
cudaError_t cudaFree(void* p);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
// height rows of width bytes, rows dpitch and spitch bytes apart
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);
cudaError_t cudaMemset(void* p, int value, size_t bytes);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t e);

// FFT library stand-in: cuFFT's names, layout and unnormalised transforms.
typedef float2 cufftComplex;
typedef float cufftReal;
typedef int cufftHandle;
enum cufftType { CUFFT_R2C = 0x2a, CUFFT_C2R = 0x2c, CUFFT_C2C = 0x29 };
enum cufftResult {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_TYPE = 3,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_INTERNAL_ERROR = 5,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7,
    CUFFT_INVALID_SIZE = 8,
};
// plan for rows x cols (rows is the slowest dimension), as cuFFT
cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type);
// batch transforms of one shape in one plan; this stand-in takes the basic
// layout only (null inembed and onembed: the transforms lie one after another,
// each stored as cufftPlan2d's are)
cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist, int* onembed,
                          int ostride, int odist, cufftType type, int batch);
cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out);
cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out);
cufftResult cufftDestroy(cufftHandle plan);

namespace zk {

// ---- device memory registry and strictness
// Is [p, p + bytes) inside one live device allocation?
bool is_device_range(const void* p, size_t bytes);
// Does p point into any live device allocation?
bool is_device_pointer(const void* p);
// Ends the process with the standard fatal line naming the call.
[[noreturn]] void strict_fail(const char* call, const char* what);
void set_last_error(cudaError_t e);

// The launcher checks every pointer argument before running a kernel: it
// must point into a live device allocation, or be null (a kernel may take an
// optional array that it tests before use, as on a card).
template <class T> inline void check_kernel_arg(const char* kernel, int, const T&) { (void)kernel; }
void check_kernel_pointer(const char* kernel, int index, const void* p);
// The same for an array the kernel always reads or writes: null (what a
// failed allocation leaves) is refused too, rather than written through.
void check_kernel_array(const char* kernel, int index, const void* p);
template <class T> inline void check_kernel_arg(const char* kernel, int index, T* p)
{ check_kernel_pointer(kernel, index, static_cast<const void*>(p)); }

// ---- test-only switches
// Run blocks and the threads of each phase in reverse order, one block at a
// time, with shared memory poisoned (NaN): a result that changes is a race or
// a missing barrier that a GPU would hit.
void set_reverse_order(bool on);
bool reverse_order();
// Replace the device list the layer reports (default: one device, 7.5).
struct HostDevice { int major; int minor; bool readable; };
void set_host_devices(const HostDevice* devices, int count);
void reset_host_devices();
// Make a GPU call fail as it would on a device that ran out of memory: after
// `after` more successful calls, the next device allocation (or FFT plan)
// fails; a negative value switches the fault off.
void fail_allocation_after(int after);
void fail_fft_plan_after(int after);
// The layer's own bookkeeping of those countdowns.
bool take_fault(int& countdown);
// Live device allocations and their bytes (for leak checks).
size_t live_allocations();
size_t live_bytes();

// What the code asks of the device, counted by kind of call since the
// process started (tests and benchmarks take differences). On a GPU each call
// is a round trip to the runtime or driver of some microseconds, whatever
// the work it carries; here they cost next to nothing, so only their number
// shows what a card would pay.
enum class Call { allocation, release, copy, memset, launch, wait, fft_plan, fft_destroy, fft_exec, kinds };
struct LayerCalls {
    size_t n[size_t(Call::kinds)];
    size_t operator[](Call c) const { return n[size_t(c)]; }
    size_t total() const;
};
LayerCalls layer_calls();
void count_call(Call c);

} // namespace zk
#endif // __CUDACC__

// How many transforms of one shape a batched FFT plan should hold: on a GPU
// enough to fill the device; on the host one per worker thread (each thread
// transforms one member of the batch).
#ifdef __CUDACC__
inline int zk_fft_batch_hint() { return 16; }
#else
namespace zk { int worker_count(); }
inline int zk_fft_batch_hint() { return zk::worker_count(); }
#endif

// Can the host write device memory directly? On the host backend device
// memory is host memory, so data read from a file may go straight into a
// device buffer instead of through a host buffer and a copy.
#ifdef __CUDACC__
constexpr bool zk_device_memory_is_host = false;
#else
constexpr bool zk_device_memory_is_host = true;
#endif

// The oldest compute capability the CUDA program carries code for (machine
// code for it, and PTX that newer devices compile), as major * 10 + minor.
// The CUDA build passes the one it compiles for.
#ifndef ZK_MIN_COMPUTE_CAPABILITY
#define ZK_MIN_COMPUTE_CAPABILITY 75
#endif
// Can the program's kernels run on a device of this compute capability?
inline bool zk_runs_on(int major, int minor)
{ return major > ZK_MIN_COMPUTE_CAPABILITY / 10 || (major == ZK_MIN_COMPUTE_CAPABILITY / 10 && minor >= ZK_MIN_COMPUTE_CAPABILITY % 10); }

// Launch shapes shared by both backends. Blocks of a one-dimensional grid
// over n elements; a count past the 32-bit range saturates, so the layer
// refuses the launch instead of running a wrapped-around grid.
inline unsigned zk_blocks_1d(size_t n, unsigned threads = 1024)
{
    const size_t blocks = n / threads + (n % threads != 0);
    return blocks > 0xffffffffu ? 0xffffffffu : (unsigned)blocks;
}

// Is p aligned as the FFT library requires of its data pointers (to the
// complex type, 8 bytes)? Stack members of an odd pixel count are not, every
// second one.
inline bool zk_fft_aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

namespace zk {
// The most dynamic shared memory a block may have, in bytes.
constexpr size_t kSharedMax = 48 * 1024;
// Would the layer launch this shape? The runtime's own limits, and fewer
// than 2^32 threads along x: a kernel forms its x index (and a block tree its
// count of values) in 32 bits on the GPU, so a wider grid would wrap around,
// covering its head twice and its tail never. A refused launch runs nothing
// and sets the runtime's launch error.
inline bool config_ok(dim3 grid, dim3 block, size_t shared_bytes)
{
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    if (block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if ((size_t)block.x * block.y * block.z > 1024) return false;
    if ((uint64_t)grid.x * block.x >= (uint64_t(1) << 32)) return false;
    if (shared_bytes > kSharedMax) return false;
    return true;
}
#ifdef __CUDACC__
// The grid a launch goes out with: the shape's own when the layer accepts it,
// else an empty one, which the runtime refuses with its launch error.
inline dim3 launch_grid(dim3 grid, dim3 block, size_t shared_bytes)
{ return config_ok(grid, block, shared_bytes) ? grid : dim3(0, 0, 0); }
#endif
} // namespace zk

#ifndef __CUDACC__
namespace zk {
// ---- launching

struct Dims { dim3 grid, block; };

// Position of one thread of a one-thread-per-element kernel.
struct Pos {
    size_t gx, gy, gz;
    const Dims* d;
    uint3 thread_idx() const { return uint3{unsigned(gx % d->block.x), unsigned(gy % d->block.y), unsigned(gz % d->block.z)}; }
    uint3 block_idx() const { return uint3{unsigned(gx / d->block.x), unsigned(gy / d->block.y), unsigned(gz / d->block.z)}; }
    const dim3& block_dim() const { return d->block; }
    const dim3& grid_dim() const { return d->grid; }
};

// State of one running block of a block kernel.
struct Block {
    uint3 tid, bid;
    dim3 bdim, gdim;
    void* shared;
    bool reverse;
    uint3 thread_idx() const { return tid; }
    uint3 block_idx() const { return bid; }
    const dim3& block_dim() const { return bdim; }
    const dim3& grid_dim() const { return gdim; }
    unsigned limit(long long n) const
    { return n <= 0 ? 0u : (unsigned)std::min<long long>(n, (long long)bdim.x); }
    unsigned order(unsigned j, unsigned count) const { return reverse ? count - 1 - j : j; }
};

// Thread pool entry points (host_pool.cpp: chunks claimed on demand, passive
// waits).
// Runs fn over [0, work_items) in contiguous runs on up to max_threads cores
// (0: all of them).
void run_rows(size_t work_items, void (*fn)(size_t begin, size_t end, void* ctx), void* ctx, int max_threads = 0);
void* shared_scratch(size_t bytes, bool poison);
int worker_count();

// Kernel bodies are compiled twice: for any x86-64, and with AVX2 and FMA,
// chosen at run time by the processor. Both give the same results: the wide
// form maps the same IEEE operations onto wider registers and turns fmaf into
// one instruction instead of a library call (no reassociation, no contraction).
#if defined(__x86_64__) && defined(__GNUC__)
#define ZK_WIDE_TARGET __attribute__((target("avx2,fma"), flatten))
// A helper that only wide kernel bodies call, compiled for the wide form on
// its own (outside the body that calls it, whose loops the compiler then
// vectorises as it would without it), with all it calls inlined into it.
#define ZK_WIDE_HELPER __attribute__((target("avx2,fma"), noinline, flatten))
// A helper of a wide kernel body in a third form, with 16-float registers
// (AVX-512), for the processors that have them (wide16_cpu).
#define ZK_WIDE16_HELPER __attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq,avx512bw"), noinline, flatten))
#else
#define ZK_WIDE_HELPER
#define ZK_WIDE16_HELPER
#endif
// Does this processor run the wide form, and its helpers with 16-float
// registers? Test-only switch: set_wide_kernels(false) runs the form for any
// x86-64 even where the wide one would run; set_wide_kernels(true, false)
// the wide form without the 16-float helpers.
bool wide_cpu();
bool wide16_cpu();
void set_wide_kernels(bool on, bool sixteen = true);

template <auto K> struct ElementLauncher;
template <auto K> struct BlockLauncher;

template <class... P, void (*K)(const Pos&, P...)>
struct ElementLauncher<K> {
    const char* name; Dims d; size_t shm;
    // Work items [begin, end) of a grid cut into rows of chunks.
    struct Grid { const Dims* dp; size_t X, Y, chunk, nchunk; };
    __attribute__((always_inline)) static inline void rows(const Grid& g, size_t begin, size_t end, P... a)
    {
        for (size_t w = begin; w < end; ++w) {
            const size_t r = w / g.nchunk, c = w % g.nchunk;
            const size_t gy = r % g.Y, gz = r / g.Y;
            const size_t x0 = c * g.chunk, x1 = std::min(g.X, x0 + g.chunk);
#pragma omp simd
            for (size_t gx = x0; gx < x1; ++gx) K(Pos{gx, gy, gz, g.dp}, a...);
        }
    }
    static void rows_base(const Grid& g, size_t begin, size_t end, P... a) { rows(g, begin, end, a...); }
#ifdef ZK_WIDE_TARGET
    ZK_WIDE_TARGET static void rows_wide(const Grid& g, size_t begin, size_t end, P... a) { rows(g, begin, end, a...); }
#endif
    template <class... A> void operator()(A... a) const
    {
        count_call(Call::launch);
        if (!config_ok(d.grid, d.block, shm)) { set_last_error(cudaErrorInvalidConfiguration); return; }
        int idx = 0;
        (check_kernel_arg(name, idx++, a), ...);
        run(static_cast<P>(a)...);
    }
    void run(P... a) const
    {
        const size_t X = size_t(d.grid.x) * d.block.x;
        const size_t Y = size_t(d.grid.y) * d.block.y;
        const size_t Z = size_t(d.grid.z) * d.block.z;
        const size_t rows = Y * Z;
        const size_t threads = X * rows;
        const Dims* dp = &d;
        if (reverse_order()) {
            for (size_t r = rows; r-- > 0;)
                for (size_t gx = X; gx-- > 0;) K(Pos{gx, r % Y, r / Y, dp}, a...);
            return;
        }
        // What one thread of this kernel costs, learned from its earlier
        // launches: a small grid of cheap threads runs on the calling thread,
        // a small grid of expensive ones (long loops per thread) on all cores.
        static std::atomic<float> ns_per_thread{0.f};
        const int workers = worker_count();
        const float learned = ns_per_thread.load(std::memory_order_relaxed);
        const double serial_ns = double(learned) * double(threads);
        const bool parallel = workers > 1 && threads > 1 &&
                              (threads > 16384 || (learned == 0.f ? threads >= 256 : serial_ns > 40000.0));
        size_t chunk = X;
        // Cores in use: enough that each gets some 25 us of work, so a small
        // launch on a busy machine does not wait for cores it hardly needs.
        const int cores = learned == 0.f ? workers : int(std::min<double>(workers, std::max(2.0, serial_ns / 25000.0)));
        if (parallel) {
            // At least a few pieces of work per core, at most 32768 threads each.
            const size_t want_per_row = (4 * size_t(workers) + rows - 1) / rows;
            chunk = std::min<size_t>(32768, std::max<size_t>(16, (X + want_per_row - 1) / want_per_row));
        }
        const size_t nchunk = (X + chunk - 1) / chunk;
        const size_t items = rows * nchunk;
        const Grid g{dp, X, Y, chunk, nchunk};
        [[maybe_unused]] const bool wide = wide_cpu();
        auto body = [&](size_t begin, size_t end) {
#ifdef ZK_WIDE_TARGET
            if (wide) { rows_wide(g, begin, end, a...); return; }
#endif
            rows_base(g, begin, end, a...);
        };
        const auto t0 = std::chrono::steady_clock::now();
        if (parallel)
            run_rows(items, [](size_t b, size_t e, void* ctx) { (*static_cast<decltype(body)*>(ctx))(b, e); }, &body,
                     cores);
        else
            body(0, items);
        if (threads) {
            const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
            ns_per_thread.store(float(ns * (parallel ? cores : 1) / double(threads)), std::memory_order_relaxed);
        }
    }
};

template <class... P, void (*K)(Block&, P...)>
struct BlockLauncher<K> {
    const char* name; Dims d; size_t shm;
    template <class... A> void operator()(A... a) const
    {
        count_call(Call::launch);
        if (!config_ok(d.grid, d.block, shm)) { set_last_error(cudaErrorInvalidConfiguration); return; }
        if (d.block.y != 1 || d.block.z != 1) strict_fail(name, "block kernels take one-dimensional blocks");
        int idx = 0;
        (check_kernel_arg(name, idx++, a), ...);
        run(static_cast<P>(a)...);
    }
    // Blocks [begin, end) of the grid, one after another.
    __attribute__((always_inline)) static inline void blocks(const Dims& d, size_t shm, bool rev, size_t begin,
                                                             size_t end, P... a)
    {
        for (size_t lin = begin; lin < end; ++lin) {
            Block b;
            b.bid = uint3{unsigned(lin % d.grid.x), unsigned((lin / d.grid.x) % d.grid.y), unsigned(lin / (size_t(d.grid.x) * d.grid.y))};
            b.tid = uint3{0, 0, 0};
            b.bdim = d.block;
            b.gdim = d.grid;
            b.shared = shared_scratch(shm, rev);
            b.reverse = rev;
            K(b, a...);
        }
    }
    static void blocks_base(const Dims& d, size_t shm, bool rev, size_t begin, size_t end, P... a)
    { blocks(d, shm, rev, begin, end, a...); }
#ifdef ZK_WIDE_TARGET
    ZK_WIDE_TARGET static void blocks_wide(const Dims& d, size_t shm, bool rev, size_t begin, size_t end, P... a)
    { blocks(d, shm, rev, begin, end, a...); }
#endif
    void run(P... a) const
    {
        const size_t nblocks = size_t(d.grid.x) * d.grid.y * d.grid.z;
        const bool rev = reverse_order();
        if (rev) { for (size_t lin = nblocks; lin-- > 0;) blocks_base(d, shm, true, lin, lin + 1, a...); return; }
        [[maybe_unused]] const bool wide = wide_cpu();
        auto body = [&](size_t begin, size_t end) {
#ifdef ZK_WIDE_TARGET
            if (wide) { blocks_wide(d, shm, false, begin, end, a...); return; }
#endif
            blocks_base(d, shm, false, begin, end, a...);
        };
        if (nblocks <= 1) { body(0, nblocks); return; }
        run_rows(nblocks, [](size_t b, size_t e, void* ctx) { (*static_cast<decltype(body)*>(ctx))(b, e); }, &body);
    }
};

template <class F> struct is_block_kernel : std::false_type {};
template <class... P> struct is_block_kernel<void (*)(Block&, P...)> : std::true_type {};

template <auto K> inline auto make_launcher(const char* name, dim3 g, dim3 b, size_t s)
{
    if constexpr (is_block_kernel<decltype(K)>::value) return BlockLauncher<K>{name, Dims{g, b}, s};
    else return ElementLauncher<K>{name, Dims{g, b}, s};
}

} // namespace zk

// One-thread-per-element kernel: the body sees ZK_GLOBAL_X/Y and, when it
// must, blockIdx, threadIdx, blockDim and gridDim.
#define ZK_KERNEL(name, ...) inline void name(const ::zk::Pos& zk_p_, __VA_ARGS__)
#define ZK_BLOCK_KERNEL(name, ...) inline void name(::zk::Block& zk_p_, __VA_ARGS__)
#define ZK_LAUNCH(k, g, b, s) ::zk::make_launcher<&k>(#k, dim3(g), dim3(b), size_t(s))
#define ZK_GLOBAL_X (zk_p_.gx)
#define ZK_GLOBAL_Y (zk_p_.gy)
#define threadIdx (zk_p_.thread_idx())
#define blockIdx (zk_p_.block_idx())
#define blockDim (zk_p_.block_dim())
#define gridDim (zk_p_.grid_dim())
#define ZK_DYNAMIC_SHARED(T, name) T* name = static_cast<T*>(zk_p_.shared)
#define ZK_SHARED_ARRAY(T, name, n) T name[n]
// A phase: the statement after it runs once for every thread of the block
// (threads below n for ZK_THREADS_BELOW), in order or, under the test switch,
// in reverse order.
#define ZK_THREADS_BELOW(n)                                                               \
    for (unsigned zk_c_ = zk_p_.limit((long long)(n)), zk_j_ = 0; zk_j_ < zk_c_; ++zk_j_) \
        if ((zk_p_.tid.x = zk_p_.order(zk_j_, zk_c_)), true)
#define ZK_THREADS ZK_THREADS_BELOW(zk_p_.bdim.x)
#define ZK_SYNC ((void)0)

#endif // __CUDACC__

