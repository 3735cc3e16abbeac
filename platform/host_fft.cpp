// Host backend of the FFT library: cuFFT's 2-D single-precision real
// transforms on FFTW. A handle records the shape; the FFTW plan is made at
// the first execution and cached for the process by shape, direction,
// placement and alignment.
#include "zk_gpu.h"

#ifdef ZK_HOST_BACKEND

#include <fftw3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace zk {
extern int g_fail_plan;
}

namespace {

struct Shape { int rows, cols; cufftType type; };

std::mutex g_fft_mutex;
std::map<int, Shape> g_handles;
int g_next_handle = 1;

using PlanKey = std::tuple<int, int, int, bool, int, int>;  // rows, cols, type, in place, alignments
std::map<PlanKey, fftwf_plan> g_plans;
bool g_threads_ready = false;

// Releases the cached plans and FFTW's thread state when the process ends,
// so leak checkers see a clean exit.
void destroy_plans()
{
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    for (auto& kv : g_plans) fftwf_destroy_plan(kv.second);
    g_plans.clear();
    if (g_threads_ready) {
        fftwf_cleanup_threads();
        g_threads_ready = false;
    }
}

// FFTW's parallel loops run on the layer's own thread pool, so transforms and
// kernels share one set of threads and its passive waits.
void pool_parallel_loop(void* (*work)(char*), char* jobdata, size_t elsize, int njobs, void*)
{
    struct Loop { void* (*work)(char*); char* data; size_t elsize; } loop{work, jobdata, elsize};
    zk::run_rows(size_t(njobs > 0 ? njobs : 0), [](size_t b, size_t e, void* ctx) {
        const Loop& l = *static_cast<const Loop*>(ctx);
        for (size_t i = b; i < e; ++i) l.work(l.data + i * l.elsize);
    }, &loop, njobs);
}

// Returns the cached FFTW plan for this transform, making it on first use.
fftwf_plan plan_for(const Shape& s, void* in, void* out)
{
    const bool inplace = in == out;
    const PlanKey key{s.rows, s.cols, int(s.type), inplace,
                      fftwf_alignment_of(static_cast<float*>(in)), fftwf_alignment_of(static_cast<float*>(out))};
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    auto it = g_plans.find(key);
    if (it != g_plans.end()) return it->second;
    if (!g_threads_ready) {
        fftwf_init_threads();
        fftwf_threads_set_callback(pool_parallel_loop, nullptr);
        g_threads_ready = true;
        std::atexit(destroy_plans);
    }
    // Threads pay off only for large transforms.
    const long long n = (long long)s.rows * s.cols;
    fftwf_plan_with_nthreads(n >= 128 * 128 ? zk::worker_count() : 1);
    // FFTW_ESTIMATE never touches the arrays while planning.
    fftwf_plan p = nullptr;
    if (s.type == CUFFT_R2C)
        p = fftwf_plan_dft_r2c_2d(s.rows, s.cols, static_cast<float*>(in), static_cast<fftwf_complex*>(out), FFTW_ESTIMATE);
    else
        p = fftwf_plan_dft_c2r_2d(s.rows, s.cols, static_cast<fftwf_complex*>(in), static_cast<float*>(out), FFTW_ESTIMATE);
    if (p) g_plans[key] = p;
    return p;
}

bool lookup(cufftHandle h, Shape& s)
{
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return false;
    s = it->second;
    return true;
}

// Both buffers of a transform must be device memory large enough for it.
void check_buffers(const char* call, const Shape& s, const void* in, size_t in_bytes, const void* out, size_t out_bytes)
{
    if (!zk::is_device_range(in, in_bytes)) zk::strict_fail(call, "input is not device memory large enough for the transform");
    if (!zk::is_device_range(out, out_bytes)) zk::strict_fail(call, "output is not device memory large enough for the transform");
    (void)s;
}

} // namespace

cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type)
{
    if (!plan) return CUFFT_INVALID_VALUE;
    if (rows < 2 || cols < 2) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    if (zk::take_fault(zk::g_fail_plan)) return CUFFT_ALLOC_FAILED;
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    *plan = g_next_handle++;
    g_handles[*plan] = Shape{rows, cols, type};
    return CUFFT_SUCCESS;
}

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out)
{
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_R2C) return CUFFT_INVALID_TYPE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    check_buffers("cufftExecR2C", s, in, inplace ? half * sizeof(cufftComplex) : size_t(s.rows) * s.cols * sizeof(float),
                  out, half * sizeof(cufftComplex));
    // In place, each row is padded to cols/2+1 complex values in both libraries.
    fftwf_plan p = plan_for(s, in, out);
    if (!p) return CUFFT_EXEC_FAILED;
    fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    return CUFFT_SUCCESS;
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out)
{
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    check_buffers("cufftExecC2R", s, in, half * sizeof(cufftComplex), out,
                  inplace ? half * sizeof(cufftComplex) : size_t(s.rows) * s.cols * sizeof(float));
    fftwf_plan p = plan_for(s, in, out);
    if (!p) return CUFFT_EXEC_FAILED;
    // Like cuFFT, the complex input may be overwritten.
    fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(in), out);
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan)
{
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    if (g_handles.erase(plan) == 0) return CUFFT_INVALID_PLAN;
    return CUFFT_SUCCESS;
}

#endif // ZK_HOST_BACKEND
