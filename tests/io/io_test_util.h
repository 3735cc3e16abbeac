// Test helpers for the file readers: a scratch directory, raw file contents,
// and an independent MRC reader (../mrc_bytes.h) and writer that work on plain
// byte offsets of the MRC2014 layout (they do not use the MRC_HEAD record).
#pragma once

#include "../mrc_bytes.h"
#include "../test_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Set when the address sanitizer is built in: it reserves far more address
// space than any cap below allows, so capped-memory tests skip themselves.
#if defined(__SANITIZE_ADDRESS__)
#define IOTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IOTEST_ASAN 1
#endif
#endif

namespace iotest {

using mrc_bytes::get_at;
using mrc_bytes::raw_head;
using mrc_bytes::raw_mode_bytes;
using mrc_bytes::raw_voxel;
using mrc_bytes::RawHead;
using mrc_bytes::read_bytes;

// A scratch directory removed with its files at the end of the test. A
// death test's child started afresh (the "threadsafe" style) runs the test
// body again up to its statement, making its scratch directories anew in the
// same order: the parent names each of its directories in the environment,
// which the child inherits, so the child works on the parent's files (the
// parent then sees what the child did to them) and leaves nothing behind.
struct TempDir {
    std::string path, var;
    bool owner = true;
    TempDir()
    {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = t ? std::string(t->test_suite_name()) + "." + t->name() : std::string();
        // The n-th directory made by the current test, in this process.
        static std::string last_test;
        static int made = 0;
        if (test != last_test) {
            last_test = test;
            made = 0;
        }
        var = "ZK_TEST_DIR_" + std::to_string(made++);
        for (char c : test) var += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        if (const char* p = std::getenv(var.c_str())) {
            path = p;
            owner = false;
            return;
        }
        path = test_files::make_temp_dir("io_test");
        owner = !path.empty();
        if (owner) setenv(var.c_str(), path.c_str(), 1);
        else path = test_files::scratch_root();
    }
    ~TempDir()
    {
        if (!owner) return;
        unsetenv(var.c_str());
        if (!test_files::remove_tree(path)) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline void write_text(const std::string& path, const std::string& text)
{
    write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

inline int64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

template <class T>
void put_at(std::vector<unsigned char>& b, size_t off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof(T));
}

// An MRC file built byte by byte: a zero header with sizes, mode and the
// stamp, then the voxels given as doubles stored in the mode's type.
inline std::vector<unsigned char> raw_mrc(int nx, int ny, int nz, int mode, const std::vector<double>& vox,
                                          bool stamp = true)
{
    std::vector<unsigned char> b(1024 + vox.size() * raw_mode_bytes(mode), 0);
    put_at<int32_t>(b, 0, nx);
    put_at<int32_t>(b, 4, ny);
    put_at<int32_t>(b, 8, nz);
    put_at<int32_t>(b, 12, mode);
    if (stamp) std::memcpy(b.data() + 208, "MAP ", 4);
    for (size_t i = 0; i < vox.size(); ++i) {
        const size_t off = 1024 + i * raw_mode_bytes(mode);
        switch (mode) {
        case 0: b[off] = static_cast<unsigned char>(vox[i]); break;
        case 1: put_at<int16_t>(b, off, static_cast<int16_t>(vox[i])); break;
        case 6: put_at<uint16_t>(b, off, static_cast<uint16_t>(vox[i])); break;
        default: put_at<float>(b, off, static_cast<float>(vox[i])); break;
        }
    }
    return b;
}

// Everything the code prints to standard output while fn runs.
template <class F>
std::string stdout_of(F fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Death-test body: send standard output to standard error for matching.
inline void stdout_to_stderr()
{
    std::fflush(stdout);
    dup2(2, 1);
}

// ---- limits of a death test's child, set inside the statement

// Caps the address space at what the process maps now plus extra bytes, so
// an allocation beyond that fails.
inline void cap_address_space(rlim_t extra)
{
    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::abort();
    std::fclose(f);
    const rlim_t bytes = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + extra;
    const rlimit r = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::abort();
}

// Makes the write that would take a file past `bytes` fail with EFBIG, or,
// with kill, end the process right there with SIGKILL, as a scheduler's hard
// kill would.
inline void cap_file_size(rlim_t bytes, bool kill = false)
{
    if (kill)
        std::signal(SIGXFSZ, [](int) { std::raise(SIGKILL); });
    else
        std::signal(SIGXFSZ, SIG_IGN);
    const rlimit r = {bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) std::abort();
}

// The names in a directory that begin with a dot ("." and ".." aside): the
// temporary files an unfinished output leaves beside it.
inline std::vector<std::string> hidden_files(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] == '.' && n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline bool testdata_has(const std::string& rel)
{
    return access((std::string(ZENK_TESTDATA_DIR) + "/" + rel).c_str(), R_OK) == 0;
}

inline std::string testdata(const std::string& rel) { return std::string(ZENK_TESTDATA_DIR) + "/" + rel; }

} // namespace iotest
