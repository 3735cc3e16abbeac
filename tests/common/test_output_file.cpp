// Output files report failures instead of hiding them: an output that cannot
// be created, and one whose writes or close fail, give a warning with the
// system's reason and a failure answer; a good one is written whole.
#include "common/output_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include "../test_files.h"

namespace {

std::string temp_dir() { return test_files::temp_dir("output"); }

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, hidden ones included.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs body in a child process and returns its exit status (-1 when it did
// not exit normally).
template <class Body> int in_child(Body body)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(OutputFile, GoodOutputIsWrittenWhole)
{
    const std::string dir = temp_dir(), path = dir + "/ok.txt";
    testing::internal::CaptureStdout();
    FILE* fp = zk_open_output(path.c_str(), "f", "m", 7);
    ASSERT_NE(fp, nullptr);
    for (int i = 0; i < 100000; i++) std::fprintf(fp, "%d\n", i);
    EXPECT_EQ(zk_flush_output(fp), 0);
    EXPECT_EQ(zk_close_output(fp, path.c_str(), "f", "m", 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().size(), 588890u);  // 10 + 90*2 + 900*3 + 9000*4 + 90000*5 digits, one newline each
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(OutputFile, UncreatableOutputWarnsWithTheSystemReason)
{
    testing::internal::CaptureStdout();
    FILE* fp = zk_open_output("/nonexistent_dir_zenk/x.log", "writer", "mod", 12);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(out, "Warning in function writer(), file mod on line 12: Cannot write to file "
                   "/nonexistent_dir_zenk/x.log: No such file or directory!\n");
    EXPECT_EQ(zk_close_output(nullptr, "x", "writer", "mod", 12), -1);
}

// Writes to /dev/full fail; small ones only at the flush, large ones while
// writing. Either way the close reports the reason.
TEST(OutputFile, FailedWritesAreReportedAtTheClose)
{
    for (const int count : {1, 200000}) {
        FILE* fp = zk_open_output("/dev/full", "writer", "mod", 3);
        ASSERT_NE(fp, nullptr);
        for (int i = 0; i < count; i++) std::fprintf(fp, "%d\n", i);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zk_close_output(fp, "/dev/full", "writer", "mod", 3), -1) << count;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Warning in function writer(), file mod on line 3: Writing the file /dev/full failed: No space left "
                  "on device!\n")
            << count;
    }
    FILE* fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("x", fp);
    EXPECT_EQ(zk_flush_output(fp), ENOSPC);
    EXPECT_EQ(zk_finish_output(fp), ENOSPC);
}

// A file written whole: until it is put in place the earlier output (or no
// output) stands, beside one hidden temporary file; then the new one, with
// no temporary file left, and with the earlier file's permissions or, for a
// new file, those of any new output. A commit that syncs the file to the disk
// puts it in place alike.
TEST(WholeFile, ReplacesTheOutputOnlyOnceComplete)
{
    const std::string dir = temp_dir();
    const mode_t mask = umask(022);
    for (const bool synced : {false, true})
    for (const bool existing : {false, true}) {
        const std::string path = dir + "/out.mrc";
        unlink(path.c_str());
        if (existing) {
            write_all(path, "old");
            chmod(path.c_str(), 0640);
        }
        WholeFile out;
        FILE* fp = out.open(path.c_str());
        ASSERT_NE(fp, nullptr);
        EXPECT_FALSE(out.in_place());
        std::fputs("new data", fp);
        std::fflush(fp);
        EXPECT_EQ(read_all(path), existing ? "old" : "") << existing;
        const std::vector<std::string> during = names_in(dir);
        ASSERT_EQ(during.size(), existing ? 2u : 1u);
        EXPECT_EQ(during[0].rfind(".out.mrc.", 0), 0u) << during[0];
        EXPECT_EQ(synced ? out.commit_synced() : out.commit(), 0);
        EXPECT_EQ(out.stream(), nullptr);
        EXPECT_EQ(read_all(path), "new data");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.mrc"});
        EXPECT_EQ(mode_of(path), existing ? 0640u : 0644u) << existing;
        unlink(path.c_str());
    }
    umask(mask);
    rmdir(dir.c_str());
}

// Abandoned, destroyed before its commit, or left by a process that exits
// (a tool's fatal error): the earlier output as it was, no temporary file.
TEST(WholeFile, AnUnfinishedOutputLeavesTheEarlierOne)
{
    const std::string dir = temp_dir(), path = dir + "/x.star";
    write_all(path, "earlier");
    {
        WholeFile out;
        ASSERT_NE(out.open(path.c_str()), nullptr);
        std::fputs("half", out.stream());
        out.abandon();
    }
    {
        WholeFile out;
        ASSERT_NE(out.open(path.c_str()), nullptr);
        std::fputs("half", out.stream());
    }
    EXPECT_EQ(in_child([&] {
                  static WholeFile out;  // never destroyed: only the exit handler can remove it
                  if (out.open(path.c_str()) == nullptr) return 2;
                  std::fputs("half", out.stream());
                  std::exit(1);
                  return 0;
              }),
              1);
    EXPECT_EQ(read_all(path), "earlier");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.star"});
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A write that fails (here the file-size limit) is reported by the commit
// with its reason, and the earlier output stays whole.
TEST(WholeFile, AFailedWriteKeepsTheEarlierOutput)
{
    const std::string dir = temp_dir(), path = dir + "/big.mrc";
    write_all(path, "earlier");
    for (const bool synced : {false, true}) {
        const int status = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
            WholeFile out;
            if (out.open(path.c_str()) == nullptr) return 2;
            for (int i = 0; i < 100000; i++) std::fputs("0123456789", out.stream());
            return (synced ? out.commit_synced() : out.commit()) == EFBIG ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << synced;
    }
    EXPECT_EQ(read_all(path), "earlier");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.mrc"});
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Outputs that are not regular files are written in place; a symbolic link
// keeps pointing where it did; outputs that cannot be written are refused
// with the system's reason, as opening them would be.
TEST(WholeFile, DevicesLinksAndUnwritableOutputs)
{
    const std::string dir = temp_dir();
    {
        WholeFile out;
        ASSERT_NE(out.open("/dev/null"), nullptr);
        EXPECT_TRUE(out.in_place());
        std::fputs("x", out.stream());
        EXPECT_EQ(out.commit(), 0);
        ASSERT_NE(out.open("/dev/null"), nullptr);
        std::fputs("x", out.stream());
        EXPECT_EQ(out.commit_synced(), 0);  // a device is only flushed and closed
        ASSERT_NE(out.open("/dev/full"), nullptr);
        std::fputs("x", out.stream());
        EXPECT_EQ(out.commit(), ENOSPC);
    }
    {
        const std::string target = dir + "/target.ctf", link = dir + "/link.ctf";
        write_all(target, "old");
        ASSERT_EQ(symlink("target.ctf", link.c_str()), 0);
        WholeFile out;
        ASSERT_NE(out.open(link.c_str()), nullptr);
        std::fputs("new", out.stream());
        EXPECT_EQ(out.commit(), 0);
        struct stat st = {};
        lstat(link.c_str(), &st);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(read_all(target), "new");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.ctf", "target.ctf"}));
        unlink(link.c_str());
        unlink(target.c_str());
    }
    WholeFile out;
    EXPECT_EQ(out.open("/nonexistent_dir_zenk/x.mrc"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(out.open(dir.c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zk_open_whole_output(out, "/nonexistent_dir_zenk/x.mrc", "writer", "mod", 5), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning in function writer(), file mod on line 5: Cannot write to file /nonexistent_dir_zenk/x.mrc: No "
              "such file or directory!\n");
    if (geteuid() != 0) {  // the superuser may write any file
        const std::string ro = dir + "/ro.mrc";
        write_all(ro, "kept");
        chmod(ro.c_str(), 0444);
        EXPECT_EQ(out.open(ro.c_str()), nullptr);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(read_all(ro), "kept");
        unlink(ro.c_str());
    }
    rmdir(dir.c_str());
}
