// Small helpers shared by the run-frame tests: a scratch directory, tiny MRC
// files written byte by byte, file reading and running the built program.
#pragma once

#include "../test_files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace apptest {

// A fresh scratch directory (under $TMPDIR when set, else /tmp), removed
// with its contents when the object dies, or at the latest when the process
// exits.
struct ScratchDir {
    std::string path;
    ScratchDir() : path(test_files::make_temp_dir("app_test"))
    {
        if (path.empty()) path = test_files::scratch_root();
        else owner = true;
    }
    ~ScratchDir()
    {
        if (owner) test_files::remove_tree(path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    bool owner = false;
};

// Writes an MRC file: a 1024-byte header with the sizes, mode and "MAP "
// stamp at their on-disk offsets, then voxels of 4 bytes holding
// deterministic noise (floats in [0, 1) for mode 2), since a flat image has
// no spectrum to fit.
inline void write_mrc(const std::string& path, int32_t nx, int32_t ny, int32_t nz = 1, int32_t mode = 2)
{
    std::vector<unsigned char> head(1024, 0);
    const int32_t sizes[4] = {nx, ny, nz, mode};
    std::memcpy(head.data(), sizes, sizeof(sizes));
    std::memcpy(head.data() + 208, "MAP ", 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), 1024);
    std::vector<uint32_t> voxels(static_cast<size_t>(nx) * ny * nz);
    uint32_t state = 12345u;
    for (uint32_t& v : voxels) {
        state = state * 1664525u + 1013904223u;
        const float f = static_cast<float>(state >> 8) / 16777216.0f;
        if (mode == 2)
            std::memcpy(&v, &f, 4);
        else
            v = state;
    }
    out.write(reinterpret_cast<const char*>(voxels.data()), static_cast<std::streamsize>(voxels.size() * 4));
}

// Writes a synthetic n x n micrograph with a known CTF (1 A per pixel,
// defocus 12000 and 11000 A, angle 30 degrees) through the sample maker.
inline bool make_sample(const std::string& path, int n)
{
    const std::string cmd = "'" ZENK_BUILD_DIR "/make_sample' --out '" + path + "' --nx " + std::to_string(n) +
                            " --ny " + std::to_string(n) +
                            " --apix 1.0 --defu 12000 --defv 11000 --angle 30 --seed 2 > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Sets float voxel k (counted after the 1024-byte header) of an MRC file.
inline void set_voxel(const std::string& path, size_t k, float v)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(1024 + 4 * k));
    f.write(reinterpret_cast<const char*>(&v), 4);
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Copies a file (the built program, say) with the given mode; false when it
// cannot. Tests that run the program as another user copy it into their
// scratch folder first, since a private checkout's build is out of that
// user's reach.
inline bool copy_file_as(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.close();
    return !out.fail() && chmod(to.c_str(), mode) == 0;
}

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// The micrograph names (first words) of the data rows of a STAR text.
inline std::vector<std::string> star_row_names(const std::string& text)
{
    std::vector<std::string> names;
    for (const std::string& l : split_lines(text)) {
        if (l.empty() || l[0] == '_' || l.rfind("data_", 0) == 0 || l.rfind("loop_", 0) == 0) continue;
        names.push_back(l.substr(0, l.find(' ')));
    }
    return names;
}

inline size_t count_of(const std::string& text, const std::string& pattern)
{
    size_t n = 0;
    for (size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern, p + 1)) n++;
    return n;
}

// Result of one run of the program.
struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a shell command and returns its exit status and standard output.
inline RunResult run_command(const std::string& cmd)
{
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0) r.out.append(chunk, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs the built program in dir with the given arguments (each quoted) and
// returns its exit status and its standard output and error.
inline RunResult run_zenk(const std::string& dir, const std::vector<std::string>& args)
{
    std::string cmd = "cd '" + dir + "' && '" ZENK_BUILD_DIR "/zenk'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    return run_command(cmd + " 2>&1");
}

// As run_zenk, with the program's clock standing still at the given second:
// the refiners seed their draws from the clock, so a stochastic fit repeats.
inline RunResult run_zenk_at_clock(const std::string& dir, const std::vector<std::string>& args, long long seconds)
{
    std::string cmd = "cd '" + dir + "' && ZENK_TEST_CLOCK=" + std::to_string(seconds) +
                      " LD_PRELOAD='" ZENK_BUILD_DIR "/tests/libzenk_test_clock.so'"
                      " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\""
                      " '" ZENK_BUILD_DIR "/zenk'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    return run_command(cmd + " 2>&1");
}

} // namespace apptest
