// The program under a small process limit (`ulimit -u`, as a scheduler or a
// shared account may set), run as a user the limit binds (the superuser, who
// runs the tests, is exempt): where no thread, or only a few, can be
// started, the run finishes with status 0 and writes the same diagnostic
// image, equiphase table and STAR file, bit for bit, as with every thread.
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

using apptest::read_file;
using apptest::ScratchDir;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THREAD_LIMIT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define THREAD_LIMIT_ASAN 1
#endif

namespace {

constexpr int kCannotLimit = 200;   // the child could not take the user or the limit

// Runs the built program (its copy in dir) on mic in dir with eight threads
// asked for and the clock standing still, so the fit repeats. With a passwd entry it first
// becomes that user, with at most procs processes and threads of its own.
// Returns the exit status (kCannotLimit when the limit could not be set up).
int run_program(const std::string& dir, const std::string& mic, const passwd* user, rlim_t procs)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int out = open((dir + "/run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || chdir(dir.c_str()) != 0) _exit(kCannotLimit);
        dup2(out, 1);
        dup2(out, 2);
        if (user != nullptr) {
            const rlimit lim{procs, procs};
            if (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0 ||
                setrlimit(RLIMIT_NPROC, &lim) != 0)
                _exit(kCannotLimit);
            // A scratch folder under a private one ($TMPDIR) is out of that user's reach.
            if (access("zenk", X_OK) != 0 || access("libzenk_test_clock.so", R_OK) != 0) _exit(kCannotLimit);
        }
        setenv("OMP_NUM_THREADS", "8", 1);
        setenv("ZENK_TEST_CLOCK", "1000", 1);
        setenv("LD_PRELOAD", (dir + "/libzenk_test_clock.so").c_str(), 1);
        execl((dir + "/zenk").c_str(), "zenk", mic.c_str(), static_cast<char*>(nullptr));
        // The user already has as many processes as the limit allows.
        _exit(errno == EAGAIN ? kCannotLimit : kCannotLimit + 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(ThreadLimit, ProgramFinishesAlikeWhereThreadsCannotStart)
{
#ifdef THREAD_LIMIT_ASAN
    GTEST_SKIP() << "the leak checker needs a thread of its own at exit";
#else
    if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs the superuser";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user to run as";
    const passwd user = *nobody;

    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    // 2048 x 2048: its section is read, and its pixels scanned, in parts.
    ASSERT_TRUE(apptest::make_sample(dir / "mic.mrc", 2048));
    ASSERT_EQ(chmod((dir / "mic.mrc").c_str(), 0644), 0);
    // The program and the fixed clock, where the unprivileged user reaches them
    // (a private checkout's build is out of its reach).
    ASSERT_TRUE(apptest::copy_file_as(ZENK_BUILD_DIR "/zenk", dir / "zenk", 0755));
    ASSERT_TRUE(apptest::copy_file_as(ZENK_BUILD_DIR "/tests/libzenk_test_clock.so", dir / "libzenk_test_clock.so", 0755));
    const char* outputs[] = {"mic.ctf", "mic_EPA.log", "micrographs_all_zenk.star"};

    ASSERT_EQ(run_program(dir.path, "mic.mrc", nullptr, 0), 0) << read_file(dir / "run.out");
    std::string want[3];
    for (int i = 0; i < 3; ++i) want[i] = read_file(dir / outputs[i]);
    ASSERT_FALSE(want[0].empty());

    // One process and no thread beside it; three in all.
    for (const rlim_t procs : {1, 3}) {
        SCOPED_TRACE("at most " + std::to_string(procs) + " processes and threads");
        for (const char* o : outputs) std::remove((dir / o).c_str());
        std::remove((dir / "mic_zenk.log").c_str());
        const int status = run_program(dir.path, "mic.mrc", &user, procs);
        if (status == kCannotLimit) GTEST_SKIP() << "the process limit cannot be set up here";
        ASSERT_EQ(status, 0) << read_file(dir / "run.out");
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_file(dir / outputs[i]) == want[i]) << outputs[i];
        EXPECT_NE(read_file(dir / "mic_zenk.log").find("Processing done successfully."), std::string::npos);
    }
#endif
}
