// Host backend of the FFT library: cuFFT's 2-D single-precision real
// transforms, alone or batched, on FFTW. A handle records the shape; the
// FFTW plans are made at the first execution and cached for the process by
// shape, input row pitch, direction, placement, alignment and threading.
// A real-to-complex batch may read its members out of a larger image (rows
// a pitch apart, members a distance apart), as cuFFT's advanced layout does.
// Real-to-complex transforms whose rows have a power-of-two length are done
// in the row-pair form below rather than by FFTW's own 2-D plan.
// Like cuFFT, an execution takes only data pointers aligned to the complex
// type (8 bytes) and refuses others with CUFFT_INVALID_VALUE: a card need not
// transform them right, so no caller may pass one.
#include "zk_gpu.h"

#ifdef ZK_HOST_BACKEND

#include <fftw3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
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

// Plans of the row-pair form (see pair_r2c) by rows, cols, input row pitch
// and the alignments of the two rows of a pair.
struct PairPlans {
    fftwf_plan x_chunk = nullptr, x_rest = nullptr;  // along x: kPairChunk row pairs, and the last pairs
    fftwf_plan y_block = nullptr, y_rest = nullptr;  // along y: kColumnBlock columns, and the last columns
};
using PairKey = std::tuple<int, int, int, int, int>;
std::map<PairKey, PairPlans> g_pair_plans;

void destroy_pair_plans(PairPlans& p)
{
    for (fftwf_plan q : {p.x_chunk, p.x_rest, p.y_block, p.y_rest})
        if (q) fftwf_destroy_plan(q);
    p = PairPlans{};
}

void shelf_clear();

// Releases the cached plans and FFTW's thread state when the process ends,
// so leak checkers see a clean exit.
void destroy_plans()
{
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    for (auto& kv : g_plans) fftwf_destroy_plan(kv.second);
    g_plans.clear();
    for (auto& kv : g_pair_plans) destroy_pair_plans(kv.second);
    g_pair_plans.clear();
    shelf_clear();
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

// FFTW's planner ends the process (an assertion) when one of its own
// allocations fails, and it allocates at its first use and for every new
// plan. Before planning, the layer therefore asks for room for the planner
// (kPlannerRoom bytes of address space, taken and given back at once); a
// process that has not that much left gets no plan, which its caller reports
// as memory that could not be had. FFTW may still meet a failure of its own
// past that room, or after another thread took it.
constexpr size_t kPlannerRoom = size_t(1) << 20;

bool planner_has_room()
{
    void* room = mmap(nullptr, kPlannerRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, kPlannerRoom);
    return true;
}

// FFTW's thread state, set up once (under g_fft_mutex).
void ready_threads()
{
    if (!g_threads_ready) {
        fftwf_init_threads();
        fftwf_threads_set_callback(pool_parallel_loop, nullptr);
        g_threads_ready = true;
        std::atexit(destroy_plans);
    }
}

// Returns the cached FFTW plan for one transform of this shape, making it on
// first use; a threaded plan spreads one large transform over the cores.
// Null when FFTW makes no plan, or (no_memory set) when there is no room to
// keep it.
fftwf_plan plan_for(const Shape& s, void* in, void* out, bool threaded, bool& no_memory)
{
    const bool inplace = in == out;
    const PlanKey key{s.rows, s.cols, s.in_pitch, int(s.type), inplace,
                      fftwf_alignment_of(static_cast<float*>(in)), fftwf_alignment_of(static_cast<float*>(out)),
                      threaded};
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    auto it = g_plans.find(key);
    if (it != g_plans.end()) return it->second;
    if (!planner_has_room()) {
        no_memory = true;
        return nullptr;
    }
    ready_threads();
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
    if (!p) return nullptr;
    try {
        g_plans[key] = p;
    } catch (const std::bad_alloc&) {
        fftwf_destroy_plan(p);
        no_memory = true;
        return nullptr;
    }
    return p;
}

// ---- the row-pair form of real-to-complex transforms
//
// FFTW's own 2-D real-to-complex plan (as FFTW_ESTIMATE makes it) transforms
// the columns one at a time, each striding through the whole output: on a
// 1024 x 1024 tile about twice the time of this form, which does the same
// transform in three passes:
// - rows 2j and 2j + 1 are taken as the real and imaginary parts of one
//   complex row and transformed along x (FFTW's split-array form, reading the
//   rows where they are);
// - each such transform Z gives both rows' half spectra, A[k] = (Z[k] +
//   conj Z[n - k]) / 2 and B[k] = (Z[k] - conj Z[n - k]) / 2i;
// - the columns, a block at a time copied into a buffer (a padded row per
//   column, so the copies do not all fall on one cache set), are transformed
//   along y and copied back.
// The passes go in fixed chunks of row pairs and blocks of columns, each
// always by the same plan, so every value is the same whatever the number of
// threads. The results agree with FFTW's 2-D plan to float rounding.
constexpr int kPairChunk = 8;     // row pairs of one transform along x
constexpr int kColumnBlock = 16;  // columns of one block along y
constexpr int kBlockPad = 8;      // complex values after each buffered column

// Is this shape done in the row-pair form?
bool pair_form(const Shape& s)
{
    return s.type == CUFFT_R2C && s.rows >= 16 && s.rows % 2 == 0 && s.cols >= 16 && (s.cols & (s.cols - 1)) == 0;
}

// FFTW-aligned work buffers of the row-pair form, lent out per transform
// and kept for the next one. Nothing is kept per thread: a thread-local
// object with a destructor makes the C library register one for every
// thread, and that registration ends the process when memory has run out.
// A buffer is made only when no free one is large enough (a smaller free one
// is then released first), so no more buffers are kept than transforms ever
// used at one time. Free buffers are chained through a head in front of
// their data, so returning one allocates nothing.
struct ShelfBlock {
    ShelfBlock* next;
    size_t floats;
};
constexpr size_t kShelfHead = 64;  // keeps the data at FFTW's alignment
float* shelf_data(ShelfBlock* b) { return reinterpret_cast<float*>(reinterpret_cast<char*>(b) + kShelfHead); }

std::mutex g_shelf_mutex;
ShelfBlock* g_shelf = nullptr;

// A buffer of at least `floats` floats, or null when the memory cannot be had.
ShelfBlock* shelf_take(size_t floats)
{
    ShelfBlock* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_shelf_mutex);
        ShelfBlock** best = nullptr;
        for (ShelfBlock** q = &g_shelf; *q; q = &(*q)->next)
            if ((*q)->floats >= floats && (!best || (*q)->floats < (*best)->floats)) best = q;
        if (best) {
            ShelfBlock* b = *best;
            *best = b->next;
            return b;
        }
        if (g_shelf) {
            spare = g_shelf;
            g_shelf = spare->next;
        }
    }
    fftwf_free(spare);
    if (floats > (SIZE_MAX - kShelfHead) / sizeof(float)) return nullptr;
    void* mem = fftwf_malloc(kShelfHead + floats * sizeof(float));
    if (!mem) return nullptr;
    ShelfBlock* b = static_cast<ShelfBlock*>(mem);
    b->next = nullptr;
    b->floats = floats;
    return b;
}

void shelf_give(ShelfBlock* b)
{
    if (!b) return;
    std::lock_guard<std::mutex> lock(g_shelf_mutex);
    b->next = g_shelf;
    g_shelf = b;
}

// Releases the free buffers (at exit, for leak checkers).
void shelf_clear()
{
    std::lock_guard<std::mutex> lock(g_shelf_mutex);
    while (g_shelf) {
        ShelfBlock* b = g_shelf;
        g_shelf = b->next;
        fftwf_free(b);
    }
}

// One buffer lent for the length of a scope.
class ShelfLoan {
public:
    explicit ShelfLoan(size_t floats) : b_(shelf_take(floats)) {}
    ~ShelfLoan() { shelf_give(b_); }
    ShelfLoan(const ShelfLoan&) = delete;
    ShelfLoan& operator=(const ShelfLoan&) = delete;
    float* get() const { return b_ ? shelf_data(b_) : nullptr; }

private:
    ShelfBlock* b_;
};

size_t block_floats(int rows) { return 2 * size_t(kColumnBlock) * size_t(rows + kBlockPad); }

// The plans of the row-pair form of shape s with rows `pitch` floats apart,
// made on first use with the arrays of this call (FFTW_ESTIMATE leaves them
// untouched); null when FFTW makes no plan, or (no_memory set) when there is
// no room to keep them.
const PairPlans* pair_plans_for(const Shape& s, int pitch, float* in, float* re, float* im, float* block,
                                bool& no_memory)
{
    const PairKey key{s.rows, s.cols, pitch, fftwf_alignment_of(in), fftwf_alignment_of(in + pitch)};
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    auto it = g_pair_plans.find(key);
    if (it != g_pair_plans.end()) return &it->second;
    if (!planner_has_room()) {
        no_memory = true;
        return nullptr;
    }
    ready_threads();
    fftwf_plan_with_nthreads(1);
    const int pairs = s.rows / 2, half = s.cols / 2 + 1;
    const int rest_pairs = pairs % kPairChunk, rest_cols = half % kColumnBlock;
    PairPlans p;
    fftwf_iodim along_x{s.cols, 1, 1};
    const auto x_plan = [&](int count) {
        fftwf_iodim many{count, 2 * pitch, s.cols};
        return fftwf_plan_guru_split_dft(1, &along_x, 1, &many, in, in + pitch, re, im, FFTW_ESTIMATE);
    };
    int n[1] = {s.rows};
    const int dist = s.rows + kBlockPad;
    fftwf_complex* b = reinterpret_cast<fftwf_complex*>(block);
    const auto y_plan = [&](int count) {
        return fftwf_plan_many_dft(1, n, count, b, nullptr, 1, dist, b, nullptr, 1, dist, FFTW_FORWARD, FFTW_ESTIMATE);
    };
    if (pairs >= kPairChunk) p.x_chunk = x_plan(kPairChunk);
    if (rest_pairs > 0) p.x_rest = x_plan(rest_pairs);
    if (half >= kColumnBlock) p.y_block = y_plan(kColumnBlock);
    if (rest_cols > 0) p.y_rest = y_plan(rest_cols);
    if ((pairs >= kPairChunk && !p.x_chunk) || (rest_pairs > 0 && !p.x_rest) || (half >= kColumnBlock && !p.y_block) ||
        (rest_cols > 0 && !p.y_rest)) {
        destroy_pair_plans(p);
        return nullptr;
    }
    try {
        return &(g_pair_plans[key] = p);
    } catch (const std::bad_alloc&) {
        destroy_pair_plans(p);
        no_memory = true;
        return nullptr;
    }
}

// Runs fn(ctx, i) for i in [0, n): over the cores when spread, else here.
template <class Fn>
void for_each_item(size_t n, bool spread, const Fn& fn)
{
    if (!spread) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    zk::run_rows(n, [](size_t b, size_t e, void* ctx) {
        const Fn& f = *static_cast<const Fn*>(ctx);
        for (size_t i = b; i < e; ++i) f(i);
    }, const_cast<Fn*>(&fn));
}

// Runs fn(begin, end) over runs of [0, n) that cover it: over the cores when
// spread, else here in one run.
template <class Fn>
void for_each_run(size_t n, bool spread, const Fn& fn)
{
    if (!spread) {
        if (n > 0) fn(size_t(0), n);
        return;
    }
    zk::run_rows(n, [](size_t b, size_t e, void* ctx) { (*static_cast<const Fn*>(ctx))(b, e); },
                 const_cast<Fn*>(&fn));
}

// Columns c0 .. c0 + w - 1 of the rows x half complex values at out, into
// the block (column k a row of it, dist values from the next) or back.
// Complex values move as 8-byte words.
void copy_columns(cufftComplex* out, int half, size_t c0, int w, int rows, float* block, size_t dist, bool in)
{
    uint64_t* const o = reinterpret_cast<uint64_t*>(out);
    uint64_t* const b = reinterpret_cast<uint64_t*>(block);
    // Rows a few at a time, so each column of the block is written in runs.
    constexpr int kRows = 4;
    int y0 = 0;
    for (; y0 + kRows <= rows; y0 += kRows)
        for (int k = 0; k < w; ++k)
            for (int y = y0; y < y0 + kRows; ++y) {
                uint64_t& v = o[size_t(y) * half + c0 + k];
                uint64_t& c = b[k * dist + y];
                if (in) c = v; else v = c;
            }
    for (; y0 < rows; ++y0)
        for (int k = 0; k < w; ++k) {
            uint64_t& v = o[size_t(y0) * half + c0 + k];
            uint64_t& c = b[k * dist + y0];
            if (in) c = v; else v = c;
        }
}

// One real-to-complex transform of shape s (pair_form) in the row-pair form,
// in place or not, its passes spread over the cores or not (with plan_only,
// only its plans are made); CUFFT_ALLOC_FAILED when its work buffers cannot
// be had, CUFFT_EXEC_FAILED when FFTW makes no plan.
cufftResult pair_r2c(const Shape& s, float* in, cufftComplex* out, bool spread, bool plan_only)
{
    const int rows = s.rows, cols = s.cols, half = cols / 2 + 1, pairs = rows / 2;
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    const int pitch = inplace ? 2 * half : s.in_pitch;
    // The x pass's output (real parts, then imaginary parts), and a block of
    // columns for the planner.
    const ShelfLoan rows_loan(2 * size_t(pairs) * cols), plan_block(block_floats(rows));
    float* const re = rows_loan.get();
    float* const block = plan_block.get();
    if (!re || !block) return CUFFT_ALLOC_FAILED;
    float* const im = re + size_t(pairs) * cols;
    bool no_memory = false;
    const PairPlans* p = pair_plans_for(s, pitch, in, re, im, block, no_memory);
    if (!p) return no_memory ? CUFFT_ALLOC_FAILED : CUFFT_EXEC_FAILED;
    if (plan_only) return CUFFT_SUCCESS;

    // Along x, kPairChunk pairs at a time (the whole input is read before the
    // output, which may be the same memory, is written).
    const size_t chunks = (size_t(pairs) + kPairChunk - 1) / kPairChunk;
    for_each_item(chunks, spread, [&](size_t c) {
        const size_t j0 = c * kPairChunk;
        float* const row = in + 2 * j0 * size_t(pitch);
        fftwf_execute_split_dft(j0 + kPairChunk <= size_t(pairs) ? p->x_chunk : p->x_rest, row, row + pitch,
                                re + j0 * cols, im + j0 * cols);
    });

    // Both rows' half spectra from each pair's transform.
    for_each_item(size_t(pairs), spread, [&](size_t j) {
        const float* zr = re + j * cols;
        const float* zi = im + j * cols;
        float* a = reinterpret_cast<float*>(out + 2 * j * size_t(half));
        float* b = a + 2 * size_t(half);
        a[0] = zr[0];
        a[1] = 0.0f;
        b[0] = zi[0];
        b[1] = 0.0f;
        for (int k = 1; k < half; ++k) {
            const float ar = zr[k], ai = zi[k], br = zr[cols - k], bi = zi[cols - k];
            a[2 * k] = 0.5f * (ar + br);
            a[2 * k + 1] = 0.5f * (ai - bi);
            b[2 * k] = 0.5f * (ai + bi);
            b[2 * k + 1] = 0.5f * (br - ar);
        }
    });

    // Along y, kColumnBlock columns at a time, each run of blocks in a buffer
    // of its own (the planner's when the pass is not spread).
    const size_t blocks = (size_t(half) + kColumnBlock - 1) / kColumnBlock;
    const size_t dist = size_t(rows) + kBlockPad;
    std::atomic<bool> failed{false};
    for_each_run(blocks, spread, [&](size_t q0, size_t q1) {
        ShelfBlock* const own = spread ? shelf_take(block_floats(rows)) : nullptr;
        float* const blk = spread ? (own ? shelf_data(own) : nullptr) : block;
        if (!blk) {
            failed = true;
            return;
        }
        for (size_t q = q0; q < q1; ++q) {
            const size_t c0 = q * kColumnBlock;
            const int w = int(std::min<size_t>(kColumnBlock, size_t(half) - c0));
            copy_columns(out, half, c0, w, rows, blk, dist, true);
            fftwf_complex* const bc = reinterpret_cast<fftwf_complex*>(blk);
            fftwf_execute_dft(w == kColumnBlock ? p->y_block : p->y_rest, bc, bc);
            copy_columns(out, half, c0, w, rows, blk, dist, false);
        }
        shelf_give(own);
    });
    return failed ? CUFFT_ALLOC_FAILED : CUFFT_SUCCESS;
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
// with one member per core at a time, each member transformed unspread.
// Members lie in_len and out_len elements apart; member(i, o, spread, false)
// transforms one and answers its status, member(i, o, spread, true) only
// makes the FFTW plans it needs. Those of a batch are made first, here on the
// calling thread: FFTW ends the process when its planner cannot have memory,
// and the calling thread, which has its memory to hand, meets that far less
// often than a worker, which must first be given some. A batch answers the
// first failure its members met (memory that could not be had before any
// other).
template <class In, class Out, class Member>
cufftResult run_batch(const Shape& s, In* in, Out* out, size_t in_len, size_t out_len, Member member)
{
    if (s.batch == 1) return member(in, out, true, false);
    for (size_t k = 0; k < size_t(s.batch); ++k) {
        const cufftResult r = member(in + k * in_len, out + k * out_len, false, true);
        if (r != CUFFT_SUCCESS) return r;
    }
    struct Members { In* in; Out* out; size_t in_len, out_len; Member* member; std::atomic<int> result; };
    Members m{in, out, in_len, out_len, &member, {CUFFT_SUCCESS}};
    zk::run_rows(size_t(s.batch), [](size_t b, size_t e, void* ctx) {
        Members& m = *static_cast<Members*>(ctx);
        for (size_t k = b; k < e; ++k) {
            const cufftResult r = (*m.member)(m.in + k * m.in_len, m.out + k * m.out_len, false, false);
            if (r == CUFFT_ALLOC_FAILED) m.result = r;
            else if (r != CUFFT_SUCCESS) {
                int ok = CUFFT_SUCCESS;
                m.result.compare_exchange_strong(ok, r);
            }
        }
    }, &m);
    return cufftResult(m.result.load());
}

// run_batch's members as FFTW plans: threaded for a transform spread over the
// cores, exec(plan, in, out) running one.
template <class In, class Out, class Exec>
cufftResult run_fftw_batch(const Shape& s, In* in, Out* out, size_t in_len, size_t out_len, Exec exec)
{
    return run_batch(s, in, out, in_len, out_len, [&s, exec](In* i, Out* o, bool spread, bool plan_only) {
        bool no_memory = false;
        fftwf_plan p = plan_for(s, i, o, spread, no_memory);
        if (!p) return no_memory ? CUFFT_ALLOC_FAILED : CUFFT_EXEC_FAILED;
        if (!plan_only) exec(p, i, o);
        return CUFFT_SUCCESS;
    });
}

cufftResult make_plan(cufftHandle* plan, int rows, int cols, cufftType type, int batch, int in_pitch = 0,
                      size_t in_dist = 0)
{
    zk::count_call(zk::Call::fft_plan);
    if (!plan) return CUFFT_INVALID_VALUE;
    if (rows < 2 || cols < 2 || batch < 1) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    if (zk::take_fault(zk::g_fail_plan)) return CUFFT_ALLOC_FAILED;
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    // FFTW's own set-up is made with the first plan, on the thread that asks
    // for it, where a lack of memory fails the plan instead of FFTW.
    if (!g_threads_ready) {
        if (!planner_has_room()) return CUFFT_ALLOC_FAILED;
        ready_threads();
    }
    if (in_pitch == 0) in_pitch = cols;
    if (in_dist == 0) in_dist = size_t(rows) * cols;
    try {
        g_handles[g_next_handle] = Shape{rows, cols, type, batch, in_pitch, in_dist};
    } catch (const std::bad_alloc&) {  // no room to record the plan
        return CUFFT_ALLOC_FAILED;
    }
    *plan = g_next_handle++;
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
    zk::count_call(zk::Call::fft_exec);
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_R2C) return CUFFT_INVALID_TYPE;
    if (!zk_fft_aligned(in) || !zk_fft_aligned(out)) return CUFFT_INVALID_VALUE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    // In place, each row is padded to cols/2+1 complex values in both libraries.
    const size_t in_len = inplace ? 2 * half : s.in_dist;
    // The input spans from the first member's first value to the last member's last value.
    const size_t in_span = inplace ? s.batch * in_len
                                   : (s.batch - 1) * s.in_dist + size_t(s.rows - 1) * s.in_pitch + s.cols;
    if (inplace && s.in_pitch != s.cols) return CUFFT_INVALID_VALUE;
    check_buffers("cufftExecR2C", s, in, in_span * sizeof(float), out, s.batch * half * sizeof(cufftComplex));
    if (pair_form(s))
        return run_batch(s, in, out, in_len, half,
                         [&s](cufftReal* i, cufftComplex* o, bool spread, bool plan_only) {
                             return pair_r2c(s, i, o, spread, plan_only);
                         });
    return run_fftw_batch(s, in, out, in_len, half, [](fftwf_plan p, cufftReal* i, cufftComplex* o) {
        fftwf_execute_dft_r2c(p, i, reinterpret_cast<fftwf_complex*>(o));
    });
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out)
{
    zk::count_call(zk::Call::fft_exec);
    Shape s;
    if (!lookup(plan, s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    if (!zk_fft_aligned(in) || !zk_fft_aligned(out)) return CUFFT_INVALID_VALUE;
    const size_t half = size_t(s.rows) * (s.cols / 2 + 1);
    const bool inplace = static_cast<void*>(in) == static_cast<void*>(out);
    const size_t out_len = inplace ? 2 * half : size_t(s.rows) * s.cols;
    check_buffers("cufftExecC2R", s, in, s.batch * half * sizeof(cufftComplex), out, s.batch * out_len * sizeof(float));
    // Like cuFFT, the complex input may be overwritten.
    return run_fftw_batch(s, in, out, half, out_len, [](fftwf_plan p, cufftComplex* i, cufftReal* o) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(i), o);
    });
}

cufftResult cufftDestroy(cufftHandle plan)
{
    zk::count_call(zk::Call::fft_destroy);
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    if (g_handles.erase(plan) == 0) return CUFFT_INVALID_PLAN;
    return CUFFT_SUCCESS;
}

#endif // ZK_HOST_BACKEND
