#include "common/output_file.h"

#include "common/messages.h"
#include "common/startup_checks.h"

#include <cerrno>
#include <cstring>
#include <string>

FILE* zk_open_output(const char* path, const char* func, const char* module, int line)
{
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        const std::string reason = std::string("Cannot write to file ") + path + ": " + std::strerror(errno);
        zk_warning(func, module, line, reason.c_str());
    }
    return fp;
}

int zk_flush_output(FILE* fp)
{
    // A write that failed earlier left its reason in errno, unless a later
    // call failed too; the stream itself keeps only the fact.
    const int earlier = errno;
    errno = 0;
    if (std::fflush(fp) != 0) return errno != 0 ? errno : EIO;
    if (!std::ferror(fp)) return 0;
    return earlier != 0 ? earlier : EIO;
}

int zk_finish_output(FILE* fp)
{
    int err = zk_flush_output(fp);
    errno = 0;
    if (std::fclose(fp) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    return err;
}

int zk_close_output(FILE* fp, const char* path, const char* func, const char* module, int line)
{
    if (fp == nullptr) return -1;
    const int err = zk_finish_output(fp);
    if (err == 0) return 0;
    const std::string reason = std::string("Writing the file ") + path + " failed: " + std::strerror(err);
    zk_warning(func, module, line, reason.c_str());
    return -1;
}

void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module)
{
    if (!same_file(in, out)) return;
    const std::string reason =
        std::string("output file ") + out + " is the input file " + in + "; writing it would destroy the input";
    zk_fatal(func, module, __LINE__, reason.c_str());
}

void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module)
{
    const int err = zk_finish_output(fp);
    if (err == 0) return;
    const std::string reason = std::string("writing file ") + path + " failed: " + std::strerror(err);
    zk_fatal(func, module, __LINE__, reason.c_str());
}
