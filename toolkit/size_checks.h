// Argument checks shared by the toolkit's image operations: a size or count
// below 1 is refused with the standard warning line naming the function, and
// the caller then writes nothing and launches no grid. Sizes that come from
// files (box sizes, frame and box counts) are multiplied only through the
// checked product below, and host buffers sized by them come from the checked
// allocation, so no size wraps and no failed allocation is used.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "../common/checked_size.h"
#include "../common/messages.h"

// True when every count is at least 1; otherwise warns for func with reason.
inline bool toolkit_counts_ok(const char* func, int line, const char* reason, std::initializer_list<long long> counts)
{
    for (long long c : counts)
        if (c < 1) {
            zk_warning(func, "process2d_raw", line, reason);
            return false;
        }
    return true;
}

#define TOOLKIT_COUNTS_OK(reason, ...) toolkit_counts_ok(__func__, __LINE__, (reason), {__VA_ARGS__})
#define TOOLKIT_SIZES_OK(nx, ny) TOOLKIT_COUNTS_OK("image size below 1, nothing done", (nx), (ny))

// The most floats a toolkit host buffer may hold: 2^45 (128 TiB, the whole
// user address space of an x86-64 process), so a larger request is refused
// before it is made and every accepted byte count fits 64 bits.
constexpr int64_t kToolkitMaxFloats = int64_t(1) << 45;

// The product of the factors in 64 bits, each step checked before it is
// taken: -1 when a factor is below 1 or the product would pass limit.
inline int64_t toolkit_checked_product(std::initializer_list<int64_t> factors, int64_t limit = kToolkitMaxFloats)
{
    return zk_checked_product(factors, limit);
}

// A zeroed host buffer of count floats (count from the checked product; the
// caller frees it). When the memory cannot be had the run ends with the
// reason "host memory allocation failed for <what>".
inline float* toolkit_floats_or_die(int64_t count, const char* what, const char* func, const char* module, int line)
{
    void* p = count >= 1 && count <= kToolkitMaxFloats ? std::calloc(static_cast<size_t>(count), sizeof(float))
                                                         : nullptr;
    if (p == nullptr) {
        const std::string reason = std::string("host memory allocation failed for ") + what;
        zk_fatal(func, module, line, reason.c_str());
    }
    return static_cast<float*>(p);
}
