// Output-file safeguards shared by the file tools.
#include "common/file_checks.h"

#include <cstring>
#include <string>

#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"

void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module)
{
    // same_file compares by name or by device and inode, so a second path to the same file is also
    // refused.
    if (!same_file(in, out)) return;
    const std::string reason =
        std::string("output file ") + out + " is the input file " + in + "; writing it would destroy the input";
    zk_fatal(func, module, __LINE__, reason.c_str());
}

void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module)
{
    // A nonzero result is an errno value, which strerror turns into the system's reason.
    const int err = zk_finish_output(fp);
    if (err == 0) return;
    const std::string reason = std::string("writing file ") + path + " failed: " + std::strerror(err);
    zk_fatal(func, module, __LINE__, reason.c_str());
}
