// Output-file safeguards shared by the file tools.
#include "common/file_checks.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/messages.h"
#include "common/startup_checks.h"

void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module)
{
    if (!same_file(in, out)) return;
    const std::string reason =
        std::string("output file ") + out + " is the input file " + in + "; writing it would destroy the input";
    zk_fatal(func, module, __LINE__, reason.c_str());
}

void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module)
{
    const bool flushed = std::fflush(fp) == 0 && !std::ferror(fp);
    const int flush_errno = errno;
    const bool closed = std::fclose(fp) == 0;
    if (flushed && closed) return;
    const std::string reason =
        std::string("writing file ") + path + " failed: " + std::strerror(flushed ? errno : flush_errno);
    zk_fatal(func, module, __LINE__, reason.c_str());
}
