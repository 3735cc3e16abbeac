// Output-file safeguards shared by the file tools: an output must not name
// an input, and an output is whole only when every write to it landed.
#pragma once

#include <cstdio>

// Ends the run with the standard fatal line when out names the input in, by
// name or by device and inode (a tool that opens its output before it has
// read all of its input would destroy the input).
void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module);

// Flushes and closes an output, ending the run with the standard fatal line
// and the system's reason when any write to it failed (a full disk, an
// unwritable device): no tool reports success for a file that is not whole.
void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module);
