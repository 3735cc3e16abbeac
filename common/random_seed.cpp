/*
 * Answers the clock in whole seconds as the seed, unless a non-negative seed is pinned.
 */
#include "common/random_seed.h"

#include <ctime>

namespace {
// Negative means unpinned.
long long g_pinned_seed = -1;
}

unsigned zenk_time_seed()
{
    if (g_pinned_seed >= 0) return (unsigned)g_pinned_seed;
    return (unsigned)std::time(nullptr);
}

void zenk_pin_time_seed(long long seed) { g_pinned_seed = seed; }
