// A clock that stands still, for tests of the built program: preloaded into
// zenk, it answers every time() call with ZENK_TEST_CLOCK, so the refiners'
// clock-seeded draws, and so a stochastic fit, repeat from run to run.
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out)
{
    const char* s = std::getenv("ZENK_TEST_CLOCK");
    const time_t v = s ? (time_t)std::strtoll(s, nullptr, 10) : 0;
    if (out) *out = v;
    return v;
}
