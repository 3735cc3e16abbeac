// Checks the driver runs while it reads the command line and before the first
// micrograph: the choice of a usable GPU, the value of a boolean option, file
// access by mode letters, and the first micrograph of the list that can be
// opened. Messages name the module cuda_general.
#pragma once

#include <cstdio>
#include <string>

// A device is usable when its properties can be read and its compute
// capability is one the program carries code for (zk_runs_on). Keeps gid when
// it is usable; otherwise picks the lowest numbered usable device of the
// highest compute capability. 0 when gid names a usable device, -1 when none
// is usable (gid then unchanged).
int check_and_set_gid(int& gid);

// Reads a boolean option whose own word is argv[i]: on, unless the next word
// is its value, which it is only when the whole word is a whole number (an
// optional sign, then digits only); i then moves to it and the option is on
// when that number is not zero. Any other next word is left for the parser.
// Returns 0.
int get_bool_keyword(int argc, const char* const argv[], int& flag, int& i);

// 1 when path names a regular file (symbolic links followed), else 0:
// directories, FIFOs, sockets and devices are not files the system reads.
int is_regular_file(const char* path);

// Opens path for reading when it is a regular file, without ever waiting on a
// FIFO or device; null otherwise (errno set), like a missing file. Every input
// file of the system is opened through it.
FILE* fopen_regular_read(const char* path);

// Tests path for each mode letter in turn (F exists as a regular file, R
// readable, W writable, X executable, any case); 0 when all pass, -1 after a
// message at the first failure. A directory, FIFO or device fails F with the
// message of a missing file.
int check_file_access(const char* path, const char* mode);

// True when the two names reach the same file: equal names, the same device
// and inode when both exist, or, when neither exists yet, the same name in the
// same folder once the folders are resolved (so "./x.mrc" and "x.mrc" are one
// output). Outputs are refused when they would overwrite an input, or each
// other, this way.
bool same_file(const char* a, const char* b);

// What same_file compares, as one key per name, so that many names can be
// told apart without comparing every pair: "i<device>:<inode>" for a file
// that exists, "n<resolved name>" for one not made yet, "" when neither can
// be told (a folder that does not exist). Two different names are the same
// file exactly when their keys are equal and not empty.
std::string file_identity(const char* path);

// Opens the first of the n names that exists as a regular file and is readable
// (skipping the others with a warning), stores its handle in fp and copies its name into the
// 1024-byte buffer name. Returns 0; when no name is usable neither fp nor name
// is set.
int check_access_openf_1st(const char* const names[], int n, char* name, FILE*& fp);
