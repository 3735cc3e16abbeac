// The program's entry point and the resume test of the run loop.
#pragma once

// Runs the program: returns the exit status.
int zenk_main(int argc, char* argv[]);
// 1 when the log at path shows a completed run for its micrograph, else 0;
// an existing log that cannot be read ends the run.
int is_file_ctf_done(const char* path);
