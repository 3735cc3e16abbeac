// The system's standard fatal and warning lines, and the open-failure block.
#pragma once

#include <cstdio>

// "Error in function %s(), file %s on line %d: %s! Exit now!\n", then exit(1).
[[noreturn]] void zk_fatal(const char* func, const char* module, int line, const char* reason);
// "Warning in function %s(), file %s on line %d: %s!\n"; processing goes on.
void zk_warning(const char* func, const char* module, int line, const char* reason);
// "Cannot open file %s. Permission denied or wrong file name.\n", then the
// fatal line with the reason "open file failed.".
[[noreturn]] void zk_open_read_failed(const char* func, const char* module, int line, const char* path);
// "Cannot write to file %s. Permission denied or no space left!\n", then the
// fatal line with the reason "open file failed.".
[[noreturn]] void zk_open_write_failed(const char* func, const char* module, int line, const char* path);
// The same two blocks with the file and the system's reason for the failure
// (err, an errno value) in the fatal line: "open file <path> failed:
// <reason>" instead of "open file failed.".
[[noreturn]] void zk_open_read_failed_errno(const char* func, const char* module, int line, const char* path, int err);
[[noreturn]] void zk_open_write_failed_errno(const char* func, const char* module, int line, const char* path, int err);

// For the catch (...) handler of a tool's entry point: host memory that
// could not be had (std::bad_alloc, or a length no container can hold) ends
// the run with the standard fatal line and the reason "host memory allocation
// failed"; any other exception goes on to the caller.
[[noreturn]] void zk_end_on_memory_exception(const char* func, const char* module);

// Call sites pass their own function name, module and line.
#define ZK_FATAL(module, reason) zk_fatal(__func__, (module), __LINE__, (reason))
#define ZK_WARNING(module, reason) zk_warning(__func__, (module), __LINE__, (reason))
