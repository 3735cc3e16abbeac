// Wall-clock stage timers of the run.
#include "app/stage_timer.h"

#include <sys/time.h>

#include <cstdio>

namespace {

constexpr int ZENK_TIMER_CAPACITY = 1000;
double g_marks[ZENK_TIMER_CAPACITY];
int g_depth = 0;

// Current wall-clock time in seconds.
double wall_seconds()
{
    struct timeval tv;
    struct timezone tz;
    gettimeofday(&tv, &tz);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

} // namespace

void zenk_timer_push()
{
    if (g_depth >= ZENK_TIMER_CAPACITY) return;  // never deeper than a few marks in a run
    g_marks[g_depth] = wall_seconds();
    g_depth++;
}

void zenk_timer_pop(const char* name)
{
    if (g_depth <= 0) return;
    g_depth--;
    const double now = wall_seconds();
    std::printf(">>>>>>TIME<<<<<<%32s: %fs\n", name, now - g_marks[g_depth]);
}

int zenk_timer_depth() { return g_depth; }
