// Scratch files of the tests: fresh directories, and the two ways an output
// file fails that every writer must report.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace test_files {

// A fresh directory /tmp/zenk_<tag>_XXXXXX (/tmp itself when none can be made).
inline std::string temp_dir(const std::string& tag)
{
    std::string name = "/tmp/zenk_" + tag + "_XXXXXX";
    const char* d = mkdtemp(&name[0]);
    return d ? std::string(d) : std::string("/tmp");
}

// A micrograph whose output (its stem plus suffix) cannot be written, and the
// message that reports it.
struct UnwritableOutput {
    std::string micrograph, message;
};

// The two cases: a micrograph <stem>.mrc in a directory that does not exist
// (the output cannot be created), and dir/full.mrc, whose output the caller
// has linked to /dev/full (its writes do not reach the disk).
inline std::vector<UnwritableOutput> unwritable_outputs(const std::string& dir, const std::string& stem,
                                                        const std::string& suffix)
{
    return {
        {"/nonexistent_dir_zenk/" + stem + ".mrc",
         "Cannot write to file /nonexistent_dir_zenk/" + stem + suffix + ": No such file or directory!\n"},
        {dir + "/full.mrc", "Writing the file " + dir + "/full" + suffix + " failed: No space left on device!\n"},
    };
}

} // namespace test_files
