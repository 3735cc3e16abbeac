// Argument checks shared by the toolkit's image operations: a size or count
// below 1 is refused with the standard warning line naming the function, and
// the caller then writes nothing and launches no grid.
#pragma once

#include <initializer_list>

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
