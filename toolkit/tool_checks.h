// Shared parts of the MRC file tools: input checks (a file the tool can read
// whole), the end of a tool whose host memory cannot be had, and the header
// fields that describe the data a tool writes (sizes, sampling, cell and
// statistics).
#pragma once

#include <cstddef>
#include <cstdio>

#include "../common/output_file.h"
#include "../io/mrc_data.h"
#include "../io/mrc_head.h"

// Ends the run unless the open file holds readable MRC data: sizes at least
// 1, mode 0, 1, 2 or 6, and at least the bytes its header declares.
void tool_require_readable_input(FILE* fp, const MRC_HEAD* head, const char* path, const char* func,
                                 const char* module);

// Both heads of a tool from its open input (the input's, and the one the
// tool edits into its output's), after which input that cannot be read ends
// the run as above.
void tool_read_heads(FILE* fp, MRC_HEAD& head, MRC_HEAD& head_out, const char* path, const char* func,
                     const char* module);

// As above for a file given by name (opened and closed here).
void toolf_require_readable_input(const char* path, const char* func, const char* module);

// Ends the run with the standard fatal line and the system's reason when a
// named-file writer reported (status not 0) that the file is not whole.
void tool_require_written(int status, const char* path, const char* func, const char* module);

// The whole volume of a file (caller frees) and its head (caller frees),
// after the input check; a file whose size does not match its header ends
// the run.
float* tool_read_whole(const char* path, MRC_HEAD*& head, const char* func, const char* module);

// Ends the run with the standard fatal line and the reason "host memory
// allocation failed".
[[noreturn]] void tool_memory_failed(const char* func, const char* module);


// Writes nx x ny x nz floats as a new float file: a head of defaults but for
// the grid above (pixel sizes as given) and the statistics of the data. Ends
// the run when the file is not whole.
void tool_write_new_file(const char* path, const float* data, int nx, int ny, int nz, MrcPixelSize pixel,
                         const char* func, const char* module);

