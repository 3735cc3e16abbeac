// Block-tree sums of device arrays and the moments built on them.
#include "common/reductions.h"

#include <cmath>
#include <utility>

#include "common/launch_1d.h"
#include "common/messages.h"
#include "common/vector_kernels.h"

namespace {

constexpr unsigned kThreads = 1024;
constexpr size_t kShared = kThreads * sizeof(float);

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// The grid of a pass over m values, `per` values a block. The kernels count
// the values and form their indices in 32 bits, as a GPU forms thread
// indices: a pass over more values than leaves room for that gets a grid the
// layer refuses (2^32 threads and more), so it is refused with the launch
// error on both backends instead of summing a wrapped-around range.
constexpr size_t kMaxPassValues = (size_t(1) << 32) - 2 * kThreads;
dim3 pass_grid(size_t m, size_t per) { return dim3(m <= kMaxPassValues ? zk_blocks_1d(m, (unsigned)per) : 0xffffffffu); }

#ifdef ZK_HOST_BACKEND
// Host twin of one pass of the block tree (cuda_reduce_data_for_sum and its
// in-place form): the same additions in the same order, done level by level
// on contiguous partial sums (a[t] = a[2t+1] + a[2t]), which a CPU runs about
// twice as fast as the strided slots of the GPU tree. Block b reduces the
// values in[g * in_stride], b*1024 <= g < b*1024+1024 (0 past m), and stores
// its sum at out[b * out_stride]. Under the reverse-order test switch the
// kernels themselves run instead.
void host_tree_pass(const char* kernel, const float* in, size_t in_stride, float* out, size_t out_stride, size_t m)
{
    zk::count_call(zk::Call::launch);
    zk::check_kernel_array(kernel, 0, in);
    zk::check_kernel_array(kernel, 1, out);
    struct Pass { const float* in; size_t in_stride; float* out; size_t out_stride; size_t m; } pass{in, in_stride, out, out_stride, m};
    auto blocks = [](size_t b0, size_t b1, void* ctx) {
        const Pass& q = *static_cast<const Pass*>(ctx);
        float a[kThreads / 2], c[kThreads / 4];
        for (size_t b = b0; b < b1; ++b) {
            const size_t base = b * kThreads;
            if (q.in_stride == 1 && base + kThreads <= q.m) {
                const float* x = q.in + base;
                for (unsigned t = 0; t < kThreads / 2; ++t) a[t] = x[2 * t + 1] + x[2 * t];
            } else {
                for (unsigned t = 0; t < kThreads / 2; ++t) {
                    const size_t g = base + 2 * t;
                    const float v0 = g < q.m ? q.in[g * q.in_stride] : 0.0f;
                    const float v1 = g + 1 < q.m ? q.in[(g + 1) * q.in_stride] : 0.0f;
                    a[t] = v1 + v0;
                }
            }
            float* x = a;
            float* y = c;
            for (unsigned k = kThreads / 4; k >= 1; k /= 2) {
                for (unsigned t = 0; t < k; ++t) y[t] = x[2 * t + 1] + x[2 * t];
                std::swap(x, y);
            }
            q.out[b * q.out_stride] = x[0];
        }
    };
    const size_t nblocks = ceil_div(m, kThreads);
    // A block's tree costs about half a microsecond: small passes stay on the
    // calling thread, larger ones use a core per 16 blocks at most.
    if (nblocks < 32) blocks(0, nblocks, &pass);
    else zk::run_rows(nblocks, blocks, &pass, int(nblocks / 16));
}

// The host twin runs unless the test switch asks for the kernels in reverse,
// and only for a shape the layer would launch (a refused shape goes to the
// launcher, which refuses it with the launch error).
bool use_host_twin(dim3 grid, dim3 block) { return !zk::reverse_order() && zk::config_ok(grid, block, kShared); }
#endif

// Reduces the m values p[g * stride] in place, pass after pass, until the
// sum sits in p[0]. With `first` a pass runs even when m is 1 already.
// `six` selects the two-per-thread tree. A pass the layer refuses (too many
// values, pass_grid) sets the launch error and ends the passes.
void passes_in_place(float* p, size_t m, size_t stride, bool first, bool six, bool wait)
{
    const size_t per = six ? 2 * kThreads : kThreads;
    while (m > 1 || (first && m == 1)) {
        first = false;
        const dim3 grid = pass_grid(m, per), block(kThreads);
#ifdef ZK_HOST_BACKEND
        if (!six && use_host_twin(grid, block)) host_tree_pass("cuda_reduce_data_for_sum_inplace", p, stride, p, kThreads * stride, m);
        else
#endif
        if (six) ZK_LAUNCH(cuda_reduce_data_for_sum6_inplace, grid, block, kShared)(p, (int)m, stride);
        else ZK_LAUNCH(cuda_reduce_data_for_sum_inplace, grid, block, kShared)(p, (int)m, stride);
        if (wait) cudaDeviceSynchronize();
        if (!zk::config_ok(grid, block, kShared)) return;
        m = ceil_div(m, per);
        stride *= per;
    }
}

// The value left in p[0] by the passes.
float read_first(const float* p)
{
    float r = 0.0f;
    cudaMemcpy(&r, p, sizeof(float), cudaMemcpyDeviceToHost);
    return r;
}

// Sum of p: a first pass from p into scratch (at least ceil(n / per) floats),
// then in-place passes on scratch; p unchanged.
float sum_into(const float* p, float* scratch, size_t n, bool six, bool wait)
{
    if (n == 0) return 0.0f;
    const size_t per = six ? 2 * kThreads : kThreads;
    const dim3 grid = pass_grid(n, per), block(kThreads);
#ifdef ZK_HOST_BACKEND
    if (!six && use_host_twin(grid, block)) host_tree_pass("cuda_reduce_data_for_sum", p, 1, scratch, 1, n);
    else
#endif
    if (six) ZK_LAUNCH(cuda_reduce_data_for_sum6, grid, block, kShared)(p, scratch, (int)n);
    else ZK_LAUNCH(cuda_reduce_data_for_sum, grid, block, kShared)(p, scratch, (int)n);
    if (wait) cudaDeviceSynchronize();
    if (!zk::config_ok(grid, block, kShared)) return read_first(scratch);
    passes_in_place(scratch, ceil_div(n, per), 1, false, six, wait);
    return read_first(scratch);
}

// Device scratch of n floats, released at the end of the scope. When the
// memory cannot be had the run ends with the standard fatal line naming the
// operation, so no sum is ever formed in memory that was never obtained.
struct Scratch {
    float* p = nullptr;
    Scratch(size_t n, const char* func)
    {
        if (cudaMalloc(&p, (n ? n : 1) * sizeof(float)) != cudaSuccess || p == nullptr)
            zk_fatal(func, "math_utils", __LINE__, "GPU memory allocation failed");
    }
    ~Scratch() { cudaFree(p); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

} // namespace

float hcuda_fast_sum_inplace(float* p, size_t n)
{
    if (n == 0) return 0.0f;
    passes_in_place(p, n, 1, true, false, true);
    return read_first(p);
}

float hcuda_fast_sum(const float* p, size_t n)
{
    if (n == 0) return 0.0f;
    Scratch s(n, __func__);
    return sum_into(p, s.p, n, false, true);
}

float hcuda_fast_sum2(const float* p, float* scratch, size_t n)
{
    return sum_into(p, scratch, n, false, false);
}

float hcuda_fast_sum6(const float* p, float* scratch, size_t n)
{
    return sum_into(p, scratch, n, true, false);
}

float hcuda_fast_sum6_inplace(float* p, size_t n)
{
    if (n == 0) return 0.0f;
    passes_in_place(p, n, 1, true, true, false);
    return read_first(p);
}

float hcuda_fast_mean(const float* p, size_t n)
{
    return hcuda_fast_sum(p, n) / (float)n;
}

float hcuda_fast_sumsqr_inplace(float* p, size_t n)
{
    hcuda_sqr_inplace(p, n);
    return hcuda_fast_sum_inplace(p, n);
}

float hcuda_fast_sumsqr(const float* p, size_t n)
{
    if (n == 0) return 0.0f;
    Scratch s(n, __func__);
    hcuda_sqr(s.p, p, n);
    passes_in_place(s.p, n, 1, true, false, false);
    return read_first(s.p);
}

float hcuda_fast_submean_sumsqr(const float* p, size_t n)
{
    if (n == 0) return 0.0f;
    const float mu = hcuda_fast_mean(p, n);
    Scratch s(n, __func__);
    hcuda_data_submean_sqr(s.p, p, n, mu);
    passes_in_place(s.p, n, 1, true, false, false);
    return read_first(s.p);
}

float hcuda_variance(const float* p, size_t n)
{
    return hcuda_fast_submean_sumsqr(p, n) / (float)n;
}

float hcuda_stdv(const float* p, size_t n)
{
    return sqrtf(hcuda_fast_submean_sumsqr(p, n) / (float)n);
}

float hcuda_fast_sum_withmask(const float* p, const float* mask, size_t n)
{
    if (n == 0) return 0.0f;
    Scratch s(n, __func__);
    hcuda_x1d_multi(s.p, p, mask, n);
    passes_in_place(s.p, n, 1, true, false, false);
    return read_first(s.p);
}

float hcuda_mean_withmask(const float* p, const float* mask, size_t n)
{
    const float sum = hcuda_fast_sum_withmask(p, mask, n);
    return sum / hcuda_fast_sum(mask, n);
}

float hcuda_fast_sumsqr_withmask(const float* p, const float* mask, size_t n)
{
    if (n == 0) return 0.0f;
    Scratch s(n, __func__);
    hcuda_sqr_withmask(s.p, p, mask, n);
    passes_in_place(s.p, n, 1, true, false, false);
    return read_first(s.p);
}

float hcuda_fast_submean_sumsqr_withmask(const float* p, const float* mask, size_t n)
{
    if (n == 0) return 0.0f;
    const float mu = hcuda_mean_withmask(p, mask, n);
    Scratch s(n, __func__);
    hcuda_data_submean_sqr_withmask(s.p, p, mask, n, mu);
    passes_in_place(s.p, n, 1, true, false, false);
    return read_first(s.p);
}

float hcuda_variance_withmask(const float* p, const float* mask, size_t n)
{
    return hcuda_fast_submean_sumsqr_withmask(p, mask, n) / (float)n;
}

float hcuda_stdv_withmask(const float* p, const float* mask, size_t n)
{
    const float ss = hcuda_fast_submean_sumsqr_withmask(p, mask, n);
    return sqrtf(ss / hcuda_fast_sum(mask, n));
}

cudaError_t hcuda_norm_inplace(float* p, size_t n, float scale, float offset)
{
    const float mu = hcuda_fast_mean(p, n);
    hcuda_sub_inplace(p, n, mu);
    const float sigma = sqrtf(hcuda_fast_sumsqr(p, n) / (float)n);
    return hcuda_multi_add_inplace(p, n, scale / sigma, offset);
}

cudaError_t hcuda_norm_withmask_inplace(float* p, const float* mask, size_t n, float scale, float offset)
{
    const float mu = hcuda_mean_withmask(p, mask, n);
    const float sigma = hcuda_stdv_withmask(p, mask, n);
    hcuda_sub_inplace(p, n, mu);
    return hcuda_multi_add_inplace(p, n, scale / sigma, offset);
}

cudaError_t hcuda_data_submean_sqr(float* dst, const float* src, size_t n, float mu)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_data_submean_sqr, grid_, block_, 0)(dst, src, n, mu); });
}

cudaError_t hcuda_data_submean_sqr_withmask(float* dst, const float* src, const float* mask, size_t n, float mu)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_data_submean_sqr_withmask, grid_, block_, 0)(dst, src, mask, n, mu); });
}

cudaError_t hcuda_sqr_withmask(float* dst, const float* src, const float* mask, size_t n)
{
    return launch_1d(n, [&](dim3 grid_, dim3 block_) { ZK_LAUNCH(cuda_sqr_withmask, grid_, block_, 0)(dst, src, mask, n); });
}
