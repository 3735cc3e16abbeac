// The program's entry point and the resume test of the run loop.
#pragma once

// Runs the program: returns the exit status.
int zenk_main(int argc, char* argv[]);
// 1 when the log at path shows a completed run of the given micrograph, else
// 0: the file named on its "Processing file:" line is that micrograph (the
// same name, or the same device and inode; a relative name that names no
// file from the current folder, as after a run started elsewhere, by its last
// component), and its last non-blank line is the completion line. The log
// is read line by line, keeping only the lines' beginnings, so its size
// costs no memory. An existing log that cannot be read is not done: a
// warning names it, and the run goes on. (Defined beside the resume, in
// zenk_resume.cpp.)
int is_file_ctf_done(const char* path, const char* micrograph);
