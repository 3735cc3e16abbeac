/*
 * Prints the system's standard error and warning lines to stdout and flushes each one; the fatal
 * paths end the process with status 1. The open-failure helpers print a "Cannot open" or "Cannot
 * write" line first and then the fatal line. Their errno variants put the path and strerror's text
 * into the reason. The memory helper rethrows the exception in flight to sort it by type.
 */
#include "common/messages.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

void zk_fatal(const char* func, const char* module, int line, const char* reason)
{
    std::printf("Error in function %s(), file %s on line %d: %s! Exit now!\n", func, module, line, reason);
    std::fflush(stdout);
    std::exit(1);
}

void zk_warning(const char* func, const char* module, int line, const char* reason)
{
    std::printf("Warning in function %s(), file %s on line %d: %s!\n", func, module, line, reason);
    // The flush makes the warning appear at once, even when stdout is a buffered pipe or file.
    std::fflush(stdout);
}

void zk_open_read_failed(const char* func, const char* module, int line, const char* path)
{
    std::printf("Cannot open file %s. Permission denied or wrong file name.\n", path);
    zk_fatal(func, module, line, "open file failed.");
}

void zk_open_write_failed(const char* func, const char* module, int line, const char* path)
{
    std::printf("Cannot write to file %s. Permission denied or no space left!\n", path);
    zk_fatal(func, module, line, "open file failed.");
}

namespace {

[[noreturn]] void open_failed_naming_it(const char* func, const char* module, int line, const char* path, int err)
{
    const std::string reason = std::string("open file ") + path + " failed: " + std::strerror(err);
    zk_fatal(func, module, line, reason.c_str());
}

} // namespace

void zk_open_read_failed_errno(const char* func, const char* module, int line, const char* path, int err)
{
    std::printf("Cannot open file %s. Permission denied or wrong file name.\n", path);
    open_failed_naming_it(func, module, line, path, err);
}

void zk_open_write_failed_errno(const char* func, const char* module, int line, const char* path, int err)
{
    std::printf("Cannot write to file %s. Permission denied or no space left!\n", path);
    open_failed_naming_it(func, module, line, path, err);
}

void zk_end_on_memory_exception(const char* func, const char* module)
{
    try {
        // A bare throw rethrows the exception being handled, so this must run inside a catch
        // handler; with none active, std::terminate is called.
        throw;
    } catch (const std::bad_alloc&) {
        // The line reported is this file's __LINE__, not the caller's.
        zk_fatal(func, module, __LINE__, "host memory allocation failed");
    } catch (const std::length_error&) {
        zk_fatal(func, module, __LINE__, "host memory allocation failed");
    }
}
