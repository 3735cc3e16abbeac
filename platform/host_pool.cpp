// Host backend: the pool of CPU threads that runs kernel grids and the FFT
// library's parallel loops.
//
// A job is cut into chunks that threads claim one at a time; the calling
// thread works on the job too and then waits only for chunks that others
// have started. A core held by another process therefore delays at most the
// chunk it holds, never the whole job (there is no barrier at which every
// thread must arrive). Idle workers spin for a few tens of microseconds and
// then sleep in the kernel, so a run burns no CPU between kernels and does
// not fight a busy machine for cores it is not using.
#include "zk_gpu.h"
#include "zk_threads.h"

#ifdef ZK_HOST_BACKEND

#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZK_CPU_PAUSE() _mm_pause()
#else
#define ZK_CPU_PAUSE() std::this_thread::yield()
#endif

namespace {

using Fn = void (*)(size_t, size_t, void*);

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// How long an idle thread keeps spinning before it sleeps.
constexpr std::chrono::microseconds kSpin{50};

// Spins until pred() holds or the spin time is over; true when it holds.
template <class P> bool spin_until(P pred)
{
    if (pred()) return true;
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int k = 0; k < 32; ++k) {
            ZK_CPU_PAUSE();
            if (pred()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

// One job slot. Consecutive jobs alternate between two slots, so a worker
// that looks at a finished job while the next one is being posted reads a
// slot that is not being written; its claim then fails on the generation.
struct Job {
    std::atomic<Fn> fn{nullptr};
    std::atomic<void*> ctx{nullptr};
    std::atomic<size_t> items{0};
    std::atomic<size_t> grain{1};
    std::atomic<uint32_t> chunks{0};
    std::atomic<uint32_t> done{0};     // chunks finished (futex word of the caller)
    std::atomic<uint32_t> caller_asleep{0};
};

thread_local bool t_in_pool = false;

class Pool {
public:
    // Starts threads - 1 workers, or as many as the system will start: the
    // jobs are cut for `threads` all the same (the caller claims the chunks
    // that no worker takes), so results never depend on how many started.
    explicit Pool(int threads) : threads_(threads)
    {
        for (int k = 1; k < threads_; ++k) {
            std::thread t;
            if (!zk::start_thread(t, [this] { worker(); })) break;
            t.detach();
        }
    }

    int threads() const { return threads_; }

    void run(size_t items, size_t grain, int max_threads, Fn fn, void* ctx)
    {
        std::lock_guard<std::mutex> one_job(run_mutex_);
        const uint32_t g = ++generation_;
        Job& j = jobs_[g & 1];
        const size_t chunks = (items + grain - 1) / grain;
        j.fn.store(fn, std::memory_order_relaxed);
        j.ctx.store(ctx, std::memory_order_relaxed);
        j.items.store(items, std::memory_order_relaxed);
        j.grain.store(grain, std::memory_order_relaxed);
        j.chunks.store(uint32_t(chunks), std::memory_order_relaxed);
        j.done.store(0, std::memory_order_relaxed);
        j.caller_asleep.store(0, std::memory_order_relaxed);
        claim_.store(uint64_t(g) << 32, std::memory_order_release);
        posted_.store(g, std::memory_order_seq_cst);
        // Wake only as many sleeping workers as the job can use.
        const int helpers = int(std::min<size_t>(chunks, size_t(max_threads))) - 1;
        if (helpers > 0 && sleepers_.load(std::memory_order_acquire) > 0) futex_wake(&posted_, helpers);

        t_in_pool = true;
        work(g);
        t_in_pool = false;
        // Wait for the chunks that other threads are still running.
        auto finished = [&] { return j.done.load(std::memory_order_acquire) == chunks; };
        if (!spin_until(finished)) {
            for (;;) {
                j.caller_asleep.store(1, std::memory_order_seq_cst);
                const uint32_t d = j.done.load(std::memory_order_seq_cst);
                if (d == chunks) break;
                futex_wait(&j.done, d);
            }
        }
    }

private:
    // Claims and runs chunks of job g until none is left.
    void work(uint32_t g)
    {
        Job& j = jobs_[g & 1];
        for (;;) {
            uint64_t v = claim_.load(std::memory_order_acquire);
            if (uint32_t(v >> 32) != g) return;
            const uint32_t c = uint32_t(v);
            const Fn fn = j.fn.load(std::memory_order_relaxed);
            void* const ctx = j.ctx.load(std::memory_order_relaxed);
            const size_t items = j.items.load(std::memory_order_relaxed);
            const size_t grain = j.grain.load(std::memory_order_relaxed);
            const uint32_t chunks = j.chunks.load(std::memory_order_relaxed);
            if (c >= chunks) return;
            // The claim succeeds only while job g is still the posted one, so
            // the fields read above belong to it.
            if (!claim_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
            const size_t b = size_t(c) * grain;
            fn(b, std::min(items, b + grain), ctx);
            if (j.done.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks &&
                j.caller_asleep.load(std::memory_order_seq_cst))
                futex_wake(&j.done, 1);
        }
    }

    void worker()
    {
        t_in_pool = true;
        uint32_t seen = 0;
        for (;;) {
            auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(posted)) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                while (posted_.load(std::memory_order_seq_cst) == seen) futex_wait(&posted_, seen);
                sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            }
            seen = posted_.load(std::memory_order_acquire);
            work(seen);
        }
    }

    const int threads_;
    std::mutex run_mutex_;
    uint32_t generation_ = 0;
    Job jobs_[2];
    std::atomic<uint64_t> claim_{0};   // generation << 32 | next chunk
    std::atomic<uint32_t> posted_{0};  // generation of the last job (futex word of the workers)
    std::atomic<int> sleepers_{0};
};

// The pool lives until the process ends; its threads are never joined, so an
// exit from anywhere (a fatal error inside a kernel included) cannot hang.
Pool& pool()
{
    static Pool* p = new Pool(std::max(1, omp_get_max_threads()));
    return *p;
}

} // namespace

namespace zk {

namespace {
bool wide_cpu_detect()
{
#ifdef ZK_WIDE_TARGET
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}
bool wide16_cpu_detect()
{
#ifdef ZK_WIDE_TARGET
    return wide_cpu_detect() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}
std::atomic<bool> g_wide{wide_cpu_detect()};
std::atomic<bool> g_wide16{wide16_cpu_detect()};
} // namespace

bool wide_cpu() { return g_wide.load(std::memory_order_relaxed); }
bool wide16_cpu() { return g_wide16.load(std::memory_order_relaxed); }
void set_wide_kernels(bool on, bool sixteen)
{
    g_wide.store(on && wide_cpu_detect(), std::memory_order_relaxed);
    g_wide16.store(on && sixteen && wide16_cpu_detect(), std::memory_order_relaxed);
}

int worker_count() { return pool().threads(); }

void run_rows(size_t items, void (*fn)(size_t, size_t, void*), void* ctx, int max_threads)
{
    if (items == 0) return;
    int nt = t_in_pool ? 1 : worker_count();
    if (max_threads > 0 && max_threads < nt) nt = max_threads;
    if (size_t(nt) > items) nt = int(items);
    if (nt <= 1) { fn(0, items, ctx); return; }
    // Several chunks per thread, so the threads that are running take over
    // the share of one that is not.
    const size_t grain = std::max<size_t>(1, items / (size_t(nt) * 8));
    if ((items + grain - 1) / grain > UINT32_MAX) { fn(0, items, ctx); return; }
    pool().run(items, grain, nt, fn, ctx);
}

} // namespace zk

#endif // ZK_HOST_BACKEND
