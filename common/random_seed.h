// Seed of the process-wide pseudo-random generator used by the refiners:
// the current time in whole seconds, so that two calls within one second
// repeat their draws. Tests may pin it to make a stochastic fit repeatable.
#pragma once

unsigned zenk_time_seed();
// Pins the seed to the given value; a negative value follows the clock again.
void zenk_pin_time_seed(long long seed);
