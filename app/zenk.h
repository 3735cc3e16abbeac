// The program's entry point and the resume test of the run loop.
#pragma once

// Runs the program: returns the exit status.
int zenk_main(int argc, char* argv[]);
// 1 when the log at path shows a completed run of the given micrograph, else
// 0: the file named on its "Processing file:" line is that micrograph (the
// same name, or the same device and inode), and its last non-blank line is
// the completion line. An existing log that cannot be read ends the run.
int is_file_ctf_done(const char* path, const char* micrograph);
