// Host backend of the FFT library: cuFFT's 2-D single-precision real
// transforms, alone or batched, on FFTW. A handle records the shape; the
// FFTW plans are made at the first execution and cached for the process by
// shape, input row pitch, direction, placement, alignment and threading.
// A real-to-complex batch may read its members out of a larger image (rows
// a pitch apart, members a distance apart), as cuFFT's advanced layout does.
#include "zk_gpu.h"

#ifdef ZK_HOST_BACKEND

#include <fftw3.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace zk {
extern int g_fail_plan;
}

namespace {

// in_pitch: distance between input rows (cols for the basic layout);
// in_dist: distance between the first values of batch members.
struct Shape { int rows, cols; cufftType type; int batch; int in_pitch; size_t in_dist; };

std::mutex g_fft_mutex;
std::map<int, Shape> g_handles;
int g_next_handle = 1;

using PlanKey = std::tuple<int, int, int, int, bool, int, int, bool>;  // rows, cols, pitch, type, in place, alignments, threaded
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

// Returns the cached FFTW plan for one transform of this shape, making it on
// first use; a threaded plan spreads one large transform over the cores.
fftwf_plan plan_for(const Shape& s, void* in, void* out, bool threaded)
{
    const bool inplace = in == out;
    const PlanKey key{s.rows, s.cols, s.in_pitch, int(s.type), inplace,
                      fftwf_alignment_of(static_cast<float*>(in)), fftwf_alignment_of(static_cast<float*>(out)),
                      threaded};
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
    fftwf_plan_with_nthreads(threaded && n >= 128 * 128 ? zk::worker_count() : 1);
    // FFTW_ESTIMATE never touches the arrays while planning.
    fftwf_plan p = nullptr;
    if (s.type == CUFFT_R2C && s.in_pitch != s.cols) {
        int n[2] = {s.rows, s.cols}, embed[2] = {s.rows, s.in_pitch};
        p = fftwf_plan_many_dft_r2c(2, n, 1, static_cast<float*>(in), embed, 1, 0, static_cast<fftwf_complex*>(out),
                                    nullptr, 1, 0, FFTW_ESTIMATE);
    } else if (s.type == CUFFT_R2C)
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

// Runs the transforms of a plan: one alone spread over the cores; a batch
// with one member per core at a time, each member an unthreaded transform.
// Members lie in_len and out_len elements apart.
template <class In, class Out, class Exec>
cufftResult run_batch(const Shape& s, In* in, Out* out, size_t in_len, size_t out_len, Exec exec)
{
    if (s.batch == 1) {
        fftwf_plan p = plan_for(s, in, out, true);
        if (!p) return CUFFT_EXEC_FAILED;
        exec(p, in, out);
        return CUFFT_SUCCESS;
    }
    struct Members { const Shape* s; In* in; Out* out; size_t in_len, out_len; Exec* exec; std::atomic<bool> failed; };
    Members m{&s, in, out, in_len, out_len, &exec, {false}};
    zk::run_rows(size_t(s.batch), [](size_t b, size_t e, void* ctx) {
        Members& m = *static_cast<Members*>(ctx);
        for (size_t k = b; k < e; ++k) {
            In* i = m.in + k * m.in_len;
            Out* o = m.out + k * m.out_len;
            fftwf_plan p = plan_for(*m.s, i, o, false);
            if (!p) { m.failed = true; continue; }
            (*m.exec)(p, i, o);
        }
    }, &m);
    return m.failed ? CUFFT_EXEC_FAILED : CUFFT_SUCCESS;
}

cufftResult make_plan(cufftHandle* plan, int rows, int cols, cufftType type, int batch, int in_pitch = 0,
                      size_t in_dist = 0)
{
    if (!plan) return CUFFT_INVALID_VALUE;
    if (rows < 2 || cols < 2 || batch < 1) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    if (zk::take_fault(zk::g_fail_plan)) return CUFFT_ALLOC_FAILED;
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    *plan = g_next_handle++;
    if (in_pitch == 0) in_pitch = cols;
    if (in_dist == 0) in_dist = size_t(rows) * cols;
    g_handles[*plan] = Shape{rows, cols, type, batch, in_pitch, in_dist};
    return CUFFT_SUCCESS;
}

} // namespace

cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type)
{
    return make_plan(plan, rows, cols, type, 1);
}

cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist, int* onembed,
                          int ostride, int odist, cufftType type, int batch)
{
    if (!plan || rank != 2 || !n) return CUFFT_INVALID_VALUE;
    if (!inembed && !onembed) return make_plan(plan, n[0], n[1], type, batch);  // strides ignored, as in cuFFT
    // The advanced layout this stand-in takes: a real-to-complex batch whose
    // input rows lie inembed[1] values apart and members idist apart, its
    // output stored as in the basic layout.
    if (!inembed || !onembed || type != CUFFT_R2C || n[0] < 2 || n[1] < 2) return CUFFT_INVALID_VALUE;
    const int half = n[1] / 2 + 1;
    if (istride != 1 || inembed[1] < n[1] || idist < 0 || (batch > 1 && idist < 1)) return CUFFT_INVALID_VALUE;
    if (ostride != 1 || onembed[1] != half || odist != n[0] * half) return CUFFT_INVALID_VALUE;
    return make_plan(plan, n[0], n[1], type, batch, inembed[1], size_t(idist));
}

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out)
{
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_R2C) return CUFFT_INVALID_TYPE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    // In place, each row is padded to cols/2+1 complex values in both libraries.
    const size_t in_len = inplace ? 2 * half : s.in_dist;
    // The input spans from the first member's first value to the last member's last value.
    const size_t in_span = inplace ? s.batch * in_len
                                   : (s.batch - 1) * s.in_dist + size_t(s.rows - 1) * s.in_pitch + s.cols;
    if (inplace && s.in_pitch != s.cols) return CUFFT_INVALID_VALUE;
    check_buffers("cufftExecR2C", s, in, in_span * sizeof(float), out, s.batch * half * sizeof(cufftComplex));
    return run_batch(s, in, out, in_len, half, [](fftwf_plan p, cufftReal* i, cufftComplex* o) {
        fftwf_execute_dft_r2c(p, i, reinterpret_cast<fftwf_complex*>(o));
    });
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out)
{
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    const size_t out_len = inplace ? 2 * half : size_t(s.rows) * s.cols;
    check_buffers("cufftExecC2R", s, in, s.batch * half * sizeof(cufftComplex), out, s.batch * out_len * sizeof(float));
    // Like cuFFT, the complex input may be overwritten.
    return run_batch(s, in, out, half, out_len, [](fftwf_plan p, cufftComplex* i, cufftReal* o) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(i), o);
    });
}

cufftResult cufftDestroy(cufftHandle plan)
{
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    if (g_handles.erase(plan) == 0) return CUFFT_INVALID_PLAN;
    return CUFFT_SUCCESS;
}

#endif // ZK_HOST_BACKEND
