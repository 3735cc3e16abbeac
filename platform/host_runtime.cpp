// Host backend of the GPU layer: tracked device memory, the device list,
// the sticky error (the CPU thread pool that runs kernel grids is in
// host_pool.cpp).
#include "zk_gpu.h"

#ifdef ZK_HOST_BACKEND

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace {

// Records the size the caller asked for, not the rounded one; cudaFree rounds it again to get the
// spare-list key, and live_bytes sums these requested sizes.
struct Allocation { size_t bytes; };

// Guards g_allocs, g_live_bytes, g_spare and g_spare_bytes: lookups take it shared, while
// cudaMalloc and cudaFree take it exclusively.
std::shared_mutex g_mem_mutex;
// Kept ordered by base so find_alloc can reach, with one upper_bound, the allocation with the
// greatest base not above an address.
std::map<uintptr_t, Allocation> g_allocs;  // base address -> allocation
size_t g_live_bytes = 0;

// Freed large blocks kept for reuse, by rounded size: a run allocates the
// same work arrays micrograph after micrograph, and reusing them spares the
// page faults of fresh memory. Bounded; sanitizer builds keep none, so a use
// after free is still caught there.
std::multimap<size_t, void*> g_spare;
// Sum of the rounded sizes held in g_spare; cudaFree keeps it at or below kSpareMax.
size_t g_spare_bytes = 0;
// Only blocks of at least 1 MiB after rounding are pooled, and cudaMalloc reuses one only when the
// rounded sizes match exactly.
constexpr size_t kSpareMin = size_t(1) << 20;
constexpr size_t kSpareMax = size_t(512) << 20;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZK_ADDRESS_SANITIZER)
// With this false, cudaFree never pools a block, so g_spare stays empty and every lookup in
// cudaMalloc misses.
constexpr bool kKeepSpare = false;
#else
constexpr bool kKeepSpare = true;
#endif

// Rounds up to a multiple of 64, which aligned_alloc with alignment 64 requires; zero counts as
// one byte: 0 -> 64, 100 -> 128, 128 -> 128.
size_t rounded_size(size_t bytes) { return (std::max<size_t>(bytes, 1) + 63) / 64 * 64; }

// Per thread: an error recorded on one thread is seen and cleared only by cudaGetLastError on that
// same thread.
thread_local cudaError_t g_last_error = cudaSuccess;
bool g_reverse = false;

// A single readable 7.5 device, which passes zk_runs_on under the default minimum capability of
// 75.
std::vector<zk::HostDevice> default_devices() { return {zk::HostDevice{7, 5, true}}; }
std::vector<zk::HostDevice> g_devices = default_devices();
// Only reset_host_devices puts this back to 0; set_host_devices leaves it as it was.
int g_current_device = 0;

// Finds the allocation holding p; false when p lies in none.
bool find_alloc(uintptr_t p, uintptr_t& base, size_t& bytes)
{
    std::shared_lock<std::shared_mutex> lock(g_mem_mutex);
    // upper_bound gives the first base above p, so the entry before it is the only allocation that
    // can hold p. Example: base 1000 of 64 bytes holds p = 1063 (offset 63) but not 1064.
    auto it = g_allocs.upper_bound(p);
    if (it == g_allocs.begin()) return false;
    --it;
    // A zero-byte allocation is treated as one byte long so its own base is still found.
    const size_t span = it->second.bytes ? it->second.bytes : 1;
    if (p - it->first >= span) return false;
    base = it->first;
    bytes = it->second.bytes;
    return true;
}

bool overlaps_device(uintptr_t p, size_t bytes)
{
    std::shared_lock<std::shared_mutex> lock(g_mem_mutex);
    // Takes the last allocation starting at or before the range's last byte. Live allocations do
    // not overlap, so if that one ends at or before p, every earlier one does too. Example: range
    // 900..1099 against base 1000 of 64 bytes: 1064 > 900, overlap.
    auto it = g_allocs.upper_bound(p + (bytes ? bytes - 1 : 0));
    if (it == g_allocs.begin()) return false;
    --it;
    const size_t span = it->second.bytes ? it->second.bytes : 1;
    return it->first + span > p;
}

const char* kind_name(cudaMemcpyKind k)
{
    switch (k) {
    case cudaMemcpyHostToHost: return "cudaMemcpyHostToHost";
    case cudaMemcpyHostToDevice: return "cudaMemcpyHostToDevice";
    case cudaMemcpyDeviceToHost: return "cudaMemcpyDeviceToHost";
    case cudaMemcpyDeviceToDevice: return "cudaMemcpyDeviceToDevice";
    default: return "cudaMemcpyDefault";
    }
}

// Ends the run unless one side of a copy is where the copy kind says it is.
// The message, naming the call and its kind, is formed only on failure.
void check_side(const char* call, cudaMemcpyKind kind, const char* side, const void* p, size_t bytes, bool device)
{
    // A device side must lie wholly inside one allocation; a host side must touch none, and a
    // zero-byte host side always passes.
    const bool ok = device ? zk::is_device_range(p, bytes)
                           : !(bytes && overlaps_device(reinterpret_cast<uintptr_t>(p), bytes));
    if (ok) return;
    char label[64], what[256];
    if (kind == cudaMemcpyDefault) std::snprintf(label, sizeof label, "%s", call);
    else std::snprintf(label, sizeof label, "%s(%s)", call, kind_name(kind));
    if (device)
        std::snprintf(what, sizeof what, "%s side of %zu bytes at %p is not inside one device allocation", side, bytes, p);
    else
        std::snprintf(what, sizeof what, "%s side at %p is device memory, but the copy kind says host", side, p);
    zk::strict_fail(label, what);
}

// Both sides of a copy: the spans [dst, dst + dst_span) and [src, src +
// src_span) must lie where the kind says (the default kind is not checked).
void check_copy(const char* call, cudaMemcpyKind kind, void* dst, size_t dst_span, const void* src, size_t src_span)
{
    // cudaMemcpyDefault and any value outside the four kinds skip both checks.
    if (kind != cudaMemcpyHostToHost && kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToHost &&
        kind != cudaMemcpyDeviceToDevice)
        return;
    const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    check_side(call, kind, "destination", dst, dst_span, dst_dev);
    check_side(call, kind, "source", src, src_span, src_dev);
}

} // namespace

namespace zk {

bool is_device_range(const void* p, size_t bytes)
{
    uintptr_t base;
    size_t size;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (!find_alloc(a, base, size)) return false;
    // Offset plus length must not pass the allocation's end. Example: base 1000 of 64 bytes, p =
    // 1060: 4 bytes pass (64 <= 64), 5 bytes fail.
    return a - base + bytes <= size || (bytes == 0 && a == base);
}

// True for any address inside an allocation, not only its base.
bool is_device_pointer(const void* p)
{
    uintptr_t base;
    size_t size;
    return find_alloc(reinterpret_cast<uintptr_t>(p), base, size);
}

void strict_fail(const char* call, const char* what)
{
    // Flushing before and after keeps the fatal line behind output already buffered and makes sure
    // it is written before exit. The line number printed is this function's, not the caller's.
    std::fflush(stdout);
    std::printf("Error in function %s(), file %s on line %d: %s! Exit now!\n", call, "host_runtime", __LINE__, what);
    std::fflush(stdout);
    std::fprintf(stderr, "zenk GPU layer: %s: %s\n", call, what);
    std::exit(1);
}

void check_kernel_pointer(const char* kernel, int index, const void* p)
{
    // Null passes here; check_kernel_array is the variant that refuses it.
    if (p == nullptr || is_device_pointer(p)) return;
    char what[160];
    std::snprintf(what, sizeof what, "kernel argument %d (%p) is not device memory", index, p);
    strict_fail(kernel, what);
}

void check_kernel_array(const char* kernel, int index, const void* p)
{
    if (p == nullptr) {
        char what[160];
        std::snprintf(what, sizeof what, "kernel argument %d is a null pointer", index);
        strict_fail(kernel, what);
    }
    check_kernel_pointer(kernel, index, p);
}

void set_last_error(cudaError_t e) { g_last_error = e; }

// Test-only fault countdowns (negative: off).
int g_fail_alloc = -1;
int g_fail_plan = -1;

void fail_allocation_after(int after) { g_fail_alloc = after; }
void fail_fft_plan_after(int after) { g_fail_plan = after; }

// Counts one call against a fault countdown; true when this call must fail.
bool take_fault(int& countdown)
{
    // A countdown of N lets N calls pass, fails the next one, then switches itself off. Example:
    // after = 2 gives 2 -> 1, 1 -> 0, then the third call fails and sets -1.
    if (countdown < 0) return false;
    if (countdown == 0) {
        countdown = -1;
        return true;
    }
    --countdown;
    return false;
}

void set_reverse_order(bool on) { g_reverse = on; }
bool reverse_order() { return g_reverse; }

void set_host_devices(const HostDevice* devices, int count)
{
    // A count of zero or less leaves an empty list, so cudaGetDeviceCount reports no device.
    g_devices.assign(devices, devices + (count > 0 ? count : 0));
}
void reset_host_devices() { g_devices = default_devices(); g_current_device = 0; }

// One counter per Call kind. Relaxed atomics suffice because only the totals matter, not their
// order relative to other memory.
std::atomic<size_t> g_calls[size_t(Call::kinds)];

void count_call(Call c) { g_calls[size_t(c)].fetch_add(1, std::memory_order_relaxed); }

LayerCalls layer_calls()
{
    LayerCalls r{};
    // Each counter is read on its own, so while other threads are counting, the snapshot need not
    // be consistent across kinds.
    for (size_t k = 0; k < size_t(Call::kinds); ++k) r.n[k] = g_calls[k].load(std::memory_order_relaxed);
    return r;
}

size_t LayerCalls::total() const
{
    size_t t = 0;
    for (size_t v : n) t += v;
    return t;
}

size_t live_allocations()
{
    std::shared_lock<std::shared_mutex> lock(g_mem_mutex);
    return g_allocs.size();
}
size_t live_bytes()
{
    std::shared_lock<std::shared_mutex> lock(g_mem_mutex);
    return g_live_bytes;
}

void* shared_scratch(size_t bytes, bool poison)
{
    // The most shared memory a launch may ask for (config_ok), as a plain
    // array of each thread: it needs no allocation, and nothing of it has to
    // be destroyed when the thread ends (a thread-local object with a
    // destructor makes the C library register one, which aborts the process
    // when memory has run out).
    constexpr size_t kWords = kSharedMax / sizeof(float);
    // One buffer per thread, reused by every block that thread runs, so unpoisoned contents carry
    // over from the previous block.
    alignas(64) thread_local float buf[kWords];
    // Rounds bytes up to whole floats: 5 bytes -> 2 words.
    const size_t words = (bytes + sizeof(float) - 1) / sizeof(float);
    if (words > kWords) strict_fail("shared_scratch", "more shared memory than a block may have");
    // Only the words this block asked for are poisoned; this is done under the reverse-order
    // switch.
    if (poison) std::fill(buf, buf + words, std::numeric_limits<float>::quiet_NaN());
    return buf;
}

} // namespace zk

cudaError_t cudaMalloc(void** p, size_t bytes)
{
    // Counted before any check, so refused and failing calls are counted too.
    zk::count_call(zk::Call::allocation);
    if (!p) return zk::set_last_error(cudaErrorInvalidValue), cudaErrorInvalidValue;
    // The injected failure comes before any memory is taken and leaves *p null, as a real
    // out-of-memory would.
    if (zk::take_fault(zk::g_fail_alloc)) {
        *p = nullptr;
        zk::set_last_error(cudaErrorMemoryAllocation);
        return cudaErrorMemoryAllocation;
    }
    const size_t rounded = rounded_size(bytes);
    void* mem = nullptr;
    if (rounded >= kSpareMin) {
        std::unique_lock<std::shared_mutex> lock(g_mem_mutex);
        auto it = g_spare.find(rounded);
        if (it != g_spare.end()) {
            mem = it->second;
            g_spare_bytes -= rounded;
            g_spare.erase(it);
        }
    }
    // A fresh block is used when the pool had no exact match or the block is below kSpareMin.
    if (!mem) mem = std::aligned_alloc(64, rounded);
    bool tracked = mem != nullptr;
    if (mem) {
        std::unique_lock<std::shared_mutex> lock(g_mem_mutex);
        // If recording the allocation throws, the block, even one taken from the pool, is released
        // and the call reports out of memory.
        try {
            g_allocs[reinterpret_cast<uintptr_t>(mem)] = Allocation{bytes};
            g_live_bytes += bytes;
        } catch (const std::bad_alloc&) {  // no room to record it: the allocation fails
            tracked = false;
        }
    }
    if (!tracked) {
        // When aligned_alloc itself failed, mem is null and free does nothing.
        std::free(mem);
        *p = nullptr;
        zk::set_last_error(cudaErrorMemoryAllocation);
        return cudaErrorMemoryAllocation;
    }
    *p = mem;
    return cudaSuccess;
}

cudaError_t cudaFree(void* p)
{
    zk::count_call(zk::Call::release);
    // Freeing null succeeds after being counted, as the CUDA runtime does.
    if (!p) return cudaSuccess;
    {
        std::unique_lock<std::shared_mutex> lock(g_mem_mutex);
        auto it = g_allocs.find(reinterpret_cast<uintptr_t>(p));
        if (it == g_allocs.end()) {
            // The lock is released first so the exiting process does not hold it exclusively.
            lock.unlock();
            zk::strict_fail("cudaFree", "pointer is not the start of a live device allocation");
        }
        // Rounding the recorded size again gives the key cudaMalloc looks up, so the block returns
        // to the pool under the size it will match.
        const size_t rounded = rounded_size(it->second.bytes);
        g_live_bytes -= it->second.bytes;
        g_allocs.erase(it);
        // Pooled only while the pool stays within 512 MiB. Example: with 300 MiB pooled, a 256 MiB
        // block would make 556 MiB, so it is freed instead.
        if (kKeepSpare && rounded >= kSpareMin && g_spare_bytes + rounded <= kSpareMax) {
            g_spare.emplace(rounded, p);
            g_spare_bytes += rounded;
            return cudaSuccess;
        }
    }
    // Freed outside the lock, which the inner scope has already released.
    std::free(p);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    zk::count_call(zk::Call::copy);
    check_copy("cudaMemcpy", kind, dst, bytes, src, bytes);
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    // Large copies between separate arrays are shared among the cores.
    constexpr size_t kPiece = size_t(1) << 20;
    // One core per 4 MiB, capped at the worker count: 10 MiB allows 2 cores, and anything under 8
    // MiB takes the serial path.
    const size_t cores = std::min<size_t>(size_t(zk::worker_count()), bytes / (4 * kPiece));
    // Only ranges that do not overlap are split; overlapping ones go to memmove, which handles
    // overlap.
    if (cores > 1 && (d + bytes <= s || s + bytes <= d)) {
        struct Copy { char* d; const char* s; size_t bytes; } c{d, s, bytes};
        // Pieces of 1 MiB, with the last one clipped to bytes: 10.5 MiB gives 11 pieces, the last
        // of 0.5 MiB.
        zk::run_rows((bytes + kPiece - 1) / kPiece, [](size_t b, size_t e, void* ctx) {
            const Copy& c = *static_cast<const Copy*>(ctx);
            const size_t lo = b * kPiece, hi = std::min(c.bytes, e * kPiece);
            std::memcpy(c.d + lo, c.s + lo, hi - lo);
        }, &c, int(cores));
    } else if (bytes) {
        // Skipped for zero bytes, so null pointers with an empty copy are never passed to memmove.
        std::memmove(dst, src, bytes);
    }
    return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind)
{
    zk::count_call(zk::Call::copy);
    // A row wider than either pitch would run into the next row; this is refused before the device
    // checks.
    if (width > dpitch || width > spitch) {
        zk::set_last_error(cudaErrorInvalidPitchValue);
        return cudaErrorInvalidPitchValue;
    }
    // Returning here also keeps height - 1 below from wrapping around when height is 0.
    if (width == 0 || height == 0) return cudaSuccess;
    // The last row starts pitch * (height - 1) bytes in and runs width bytes. Example: dpitch 512,
    // width 400, height 3 checks 1424 destination bytes.
    check_copy("cudaMemcpy2D", kind, dst, dpitch * (height - 1) + width, src, spitch * (height - 1) + width);
    struct Rows { char* dst; const char* src; size_t dpitch, spitch, width; } rows{
        static_cast<char*>(dst), static_cast<const char*>(src), dpitch, spitch, width};
    auto copy = [](size_t r0, size_t r1, void* ctx) {
        const Rows& c = *static_cast<const Rows*>(ctx);
        for (size_t r = r0; r < r1; ++r) std::memcpy(c.dst + r * c.dpitch, c.src + r * c.spitch, c.width);
    };
    // Large copies are shared among the cores, some 256 KiB per core at least.
    const size_t cores = std::min<size_t>(size_t(zk::worker_count()), width * height / (256 * 1024));
    if (cores > 1) zk::run_rows(height, copy, &rows, int(cores));
    else copy(0, height, &rows);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* p, int value, size_t bytes)
{
    zk::count_call(zk::Call::memset);
    // Checked as a device range with the default kind, so the message names only cudaMemset and no
    // copy kind.
    check_side("cudaMemset", cudaMemcpyDefault, "destination", p, bytes, true);
    if (bytes) std::memset(p, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count)
{
    // A null argument returns the error without recording it as the last error.
    if (!count) return cudaErrorInvalidValue;
    *count = int(g_devices.size());
    if (g_devices.empty()) { zk::set_last_error(cudaErrorNoDevice); return cudaErrorNoDevice; }
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    if (!prop) return cudaErrorInvalidValue;
    // A device marked unreadable is counted and can be selected, but its properties are refused.
    if (device < 0 || device >= int(g_devices.size()) || !g_devices[size_t(device)].readable) {
        zk::set_last_error(cudaErrorInvalidDevice);
        return cudaErrorInvalidDevice;
    }
    // Zeroing leaves every field not set below, including the rest of name, at zero.
    std::memset(prop, 0, sizeof *prop);
    std::snprintf(prop->name, sizeof prop->name, "host CPU (%d threads)", zk::worker_count());
    prop->major = g_devices[size_t(device)].major;
    prop->minor = g_devices[size_t(device)].minor;
    // A fixed figure reported for every device, not measured from the host.
    prop->totalGlobalMem = size_t(16) << 30;
    prop->multiProcessorCount = zk::worker_count();
    prop->maxThreadsPerBlock = 1024;
    // The same limit that config_ok applies to a launch's shared memory.
    prop->sharedMemPerBlock = zk::kSharedMax;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    // Only the range is checked, not whether the device is readable.
    if (device < 0 || device >= int(g_devices.size())) {
        zk::set_last_error(cudaErrorInvalidDevice);
        return cudaErrorInvalidDevice;
    }
    g_current_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    if (!device) return cudaErrorInvalidValue;
    *device = g_current_device;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize()
{
    // Copies, memsets and launches here have all finished by the time they return, so waiting only
    // counts the call.
    zk::count_call(zk::Call::wait);
    return cudaSuccess;
}
// Frees no allocations and leaves the last error untouched.
cudaError_t cudaDeviceReset() { return cudaSuccess; }

cudaError_t cudaGetLastError()
{
    // Reads and clears, so a second call returns cudaSuccess unless a new error was recorded
    // between the two calls.
    const cudaError_t e = g_last_error;
    g_last_error = cudaSuccess;
    return e;
}

// Same value as cudaGetLastError but without clearing it.
cudaError_t cudaPeekAtLastError() { return g_last_error; }

const char* cudaGetErrorString(cudaError_t e)
{
    switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    }
    // Reached for any code not listed in the switch above.
    return "unknown error";
}

#endif // ZK_HOST_BACKEND
