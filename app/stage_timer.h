// The run's stack of wall-clock stage marks: push a mark when a stage starts,
// pop it with the stage's name when it ends to print its duration.
#pragma once

// Stores the current wall-clock time as a new mark.
void zenk_timer_push();
// Removes the latest mark and prints ">>>>>>TIME<<<<<<%32s: %fs\n" with the
// stage name and the seconds since that mark.
void zenk_timer_pop(const char* name);
// Number of marks on the stack.
int zenk_timer_depth();
