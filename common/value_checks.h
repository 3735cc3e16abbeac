// Numeric parameters from which no result can come (a pixel size of 0, a
// shift that is not a number): the file tools and the CTF image writer refuse
// them with the standard fatal line "<what> <value> is not usable" before
// they read or write anything.
#pragma once

#include <cmath>
#include <cstdio>

#include "messages.h"

// Ends the run with the standard fatal line "<what> <value> is not usable".
[[noreturn]] inline void zk_refuse_value(const char* func, const char* module, int line, const char* what,
                                         double value)
{
    char reason[256];
    std::snprintf(reason, sizeof(reason), "%s %g is not usable", what, value);
    zk_fatal(func, module, line, reason);
}

// A shift, a band limit, an angle or a position: any finite number.
inline void zk_require_finite(const char* func, const char* module, int line, const char* what, double value)
{
    if (!std::isfinite(value)) zk_refuse_value(func, module, line, what, value);
}

// A pixel size: a finite number above 0.
inline void zk_require_positive(const char* func, const char* module, int line, const char* what, double value)
{
    if (!(value > 0.0) || !std::isfinite(value)) zk_refuse_value(func, module, line, what, value);
}
