// Threads the code starts itself: the host backend's worker pool and the
// teams that share one large piece of work (a file read, a pixel scan, an
// image computed row by row). Where the system will not start another
// thread (a process limit, no memory for its stack), the work runs on the
// threads that could be started, down to the calling thread alone: what a
// missing thread would have done is done by the caller, with the same
// results, and the process never ends for want of a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace zk {

// Test-only switch: after `after` more threads have been started, every
// further start fails as it does under a process limit; a negative value
// switches the fault off. (The superuser is exempt from the process limit,
// so tests that run as the superuser cannot meet it otherwise.)
inline std::atomic<int>& thread_start_countdown()
{
    static std::atomic<int> countdown{-1};
    return countdown;
}
inline void fail_thread_start_after(int after) { thread_start_countdown().store(after); }

// Starts a thread running f into t: true, or false when no thread can be
// started (t is left empty and f does not run).
template <class F> bool start_thread(std::thread& t, F&& f)
{
    std::atomic<int>& countdown = thread_start_countdown();
    for (int left = countdown.load(); left >= 0;) {
        if (left == 0) return false;
        if (countdown.compare_exchange_weak(left, left - 1)) break;
    }
    try {
        t = std::thread(std::forward<F>(f));
        return true;
    } catch (const std::exception&) {   // std::system_error: no thread to be had; std::bad_alloc
        return false;
    }
}

// Runs part(k) once for every k in [0, parts): part 0 on the calling thread
// and every other part on a thread of its own where one can be started; the
// parts whose thread could not be started run on the calling thread after
// part 0. How the work is cut into parts is the caller's alone, so the
// result does not depend on how many threads were had. part must not throw.
template <class Part> void run_team(size_t parts, Part part)
{
    if (parts == 0) return;
    std::vector<std::thread> team;
    size_t started = 1;
    try {
        team.reserve(parts - 1);
    } catch (const std::exception&) {
        started = parts;   // no room for the team: every part on this thread
    }
    for (; started < parts; ++started) {
        const size_t k = started;
        team.emplace_back();   // within the room reserved: does not throw
        if (!start_thread(team.back(), [&part, k] { part(k); })) {
            team.pop_back();
            break;
        }
    }
    part(0);
    for (size_t k = started; k < parts; ++k) part(k);
    for (std::thread& t : team) t.join();
}

} // namespace zk
