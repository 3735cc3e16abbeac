// Scratch files of the tests: fresh directories, and the two ways an output
// file fails that every writer must report.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_files {

// The directory scratch files go in: $TMPDIR when it is set and not empty,
// else /tmp.
inline std::string scratch_root()
{
    const char* d = std::getenv("TMPDIR");
    std::string root = d != nullptr && *d != '\0' ? d : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Removes a directory and everything in it; a path that is gone already is
// no failure. Returns whether nothing of it is left.
inline bool remove_tree(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

namespace detail {

// The directories made by the scratch helpers, each with the process that
// made it. At exit a process removes only its own: a forked death-test child
// inherits the list but none of the directories on it, and a child started
// afresh that works in its parent's directory (handed over through the
// environment) never made that directory.
struct MadeDirs {
    std::mutex lock;
    std::vector<std::pair<pid_t, std::string>> dirs;
};

inline void remove_made_dirs();

inline MadeDirs& made_dirs()
{
    // Never destroyed, so the list outlives every static destructor that may
    // still make or remove a directory.
    static MadeDirs* made = [] {
        MadeDirs* m = new MadeDirs;
        std::atexit(remove_made_dirs);
        return m;
    }();
    return *made;
}

inline void remove_made_dirs()
{
    MadeDirs& m = made_dirs();
    std::lock_guard<std::mutex> hold(m.lock);
    const pid_t self = getpid();
    for (const auto& d : m.dirs)
        if (d.first == self) remove_tree(d.second);
}

} // namespace detail

// A fresh directory <root>/zenk_<tag>_XXXXXX under scratch_root(), removed
// with its contents when this process exits; "" when none can be made.
inline std::string make_temp_dir(const std::string& tag)
{
    std::string name = scratch_root() + "/zenk_" + tag + "_XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) return std::string();
    detail::MadeDirs& m = detail::made_dirs();
    std::lock_guard<std::mutex> hold(m.lock);
    m.dirs.emplace_back(getpid(), name);
    return name;
}

// As make_temp_dir, with the scratch root itself when no directory can be
// made.
inline std::string temp_dir(const std::string& tag)
{
    const std::string d = make_temp_dir(tag);
    return d.empty() ? scratch_root() : d;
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
