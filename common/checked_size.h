// Checked 64-bit arithmetic for sizes, counts and byte offsets that come from
// files or options: every step is tested before it is taken, so nothing
// wraps around, and a result that would not fit is -1. A -1 handed on to a
// further step stays -1, so a whole formula can be written in these steps
// and tested once at the end.
#pragma once

#include <cstdint>
#include <initializer_list>

// a * b for a, b >= 0; -1 when either is negative or the product would pass
// limit.
inline int64_t zk_checked_mul(int64_t a, int64_t b, int64_t limit = INT64_MAX)
{
    if (a < 0 || b < 0) return -1;
    if (a != 0 && b > limit / a) return -1;
    return a * b;
}

// a + b for a, b >= 0; -1 when either is negative or the sum would pass limit.
inline int64_t zk_checked_add(int64_t a, int64_t b, int64_t limit = INT64_MAX)
{
    if (a < 0 || b < 0 || a > limit || b > limit - a) return -1;
    return a + b;
}

// The product of sizes in 64 bits, each step checked before it is taken: -1
// when a factor is below 1 or the product would pass limit.
inline int64_t zk_checked_product(std::initializer_list<int64_t> factors, int64_t limit = INT64_MAX)
{
    int64_t p = 1;
    for (int64_t f : factors) {
        if (f < 1 || p > limit / f) return -1;
        p *= f;
    }
    return p;
}
