// Output files that report what went wrong: opening one that cannot be
// created, and closing one whose writes did not all reach the file, print a
// warning naming the file with the system's own reason and answer a failure
// instead of ending the run, so the caller can refuse just that micrograph.
// The file tools use the ending forms at the bottom instead.
#pragma once

#include <cstdio>

// Opens path for writing (created, or emptied when it exists). On failure
// prints the warning "Cannot write to file <path>: <reason>" and returns null.
FILE* zk_open_output(const char* path, const char* func, const char* module, int line);

// Flushes and closes an output. Returns 0 when every write and the close
// succeeded; otherwise prints the warning "Writing the file <path> failed:
// <reason>" and returns -1. A null stream is a failure without a warning
// (its opening already warned).
int zk_close_output(FILE* fp, const char* path, const char* func, const char* module, int line);

// Flushes and closes an output without a message: 0 when every write and the
// close succeeded, else the errno value of the failure.
int zk_finish_output(FILE* fp);

// Flushes an output that stays open. Returns 0 when every write so far has
// reached the file, else the errno value of the failure (for a failure of an
// earlier write, the errno value that write left, or EIO). Call it right
// after the writes.
int zk_flush_output(FILE* fp);

// ---- the file tools: failures end the run

// Ends the run with the standard fatal line when out names the input in, by
// name or by device and inode (a tool that opens its output before it has
// read all of its input would destroy the input).
void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module);

// Flushes and closes an output, ending the run with the standard fatal line
// and the system's reason when any write to it failed (a full disk, an
// unwritable device): no tool reports success for a file that is not whole.
void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module);
