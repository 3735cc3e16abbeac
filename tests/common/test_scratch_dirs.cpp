// The tests' scratch directories: made under $TMPDIR when it is set, and
// removed with everything in them by the process that made them, and only by
// that one.
#include "../test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Fills a directory with a file, a sub-directory holding a file, and a
// symbolic link to a directory outside it.
void fill(const std::string& dir, const std::string& outside)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    for (const std::string& f : {dir + "/a.txt", dir + "/sub/b.txt"}) {
        FILE* fp = std::fopen(f.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fputs("x", fp);
        std::fclose(fp);
    }
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
}

// Sets $TMPDIR for the lifetime of the object.
struct TmpdirSetting {
    std::string old;
    bool had;
    explicit TmpdirSetting(const std::string& value)
    {
        const char* o = std::getenv("TMPDIR");
        had = o != nullptr;
        if (had) old = o;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSetting()
    {
        if (had) setenv("TMPDIR", old.c_str(), 1);
        else unsetenv("TMPDIR");
    }
};

} // namespace

TEST(ScratchDirs, MadeUnderTmpdirWhenItIsSet)
{
    const std::string root = test_files::make_temp_dir("root");
    ASSERT_FALSE(root.empty());
    {
        TmpdirSetting t(root + "/");
        EXPECT_EQ(test_files::scratch_root(), root);
        const std::string d = test_files::make_temp_dir("under");
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.rfind(root + "/zenk_under_", 0), 0u) << d;
        EXPECT_TRUE(exists(d));
    }
    {
        TmpdirSetting t("");
        EXPECT_EQ(test_files::scratch_root(), "/tmp");
    }
}

TEST(ScratchDirs, TheProcessThatMadeThemRemovesThemWholeAtExit)
{
    const std::string root = test_files::make_temp_dir("root");
    ASSERT_FALSE(root.empty());
    TmpdirSetting t(root);
    // Made by this process before the fork: a child's exit must leave it.
    const std::string parents = test_files::make_temp_dir("parent");
    ASSERT_FALSE(parents.empty());
    const std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);

    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child makes a directory of its own, fills it and exits.
        close(pipe_fd[0]);
        const std::string mine = test_files::make_temp_dir("child");
        if (mine.empty()) std::_Exit(3);
        fill(mine, outside);
        if (write(pipe_fd[1], mine.data(), mine.size()) != static_cast<ssize_t>(mine.size())) std::_Exit(4);
        close(pipe_fd[1]);
        std::exit(0);
    }
    close(pipe_fd[1]);
    std::string childs;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) childs.append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(childs.rfind(root + "/zenk_child_", 0), 0u) << childs;
    EXPECT_FALSE(exists(childs)) << "the child's directory outlived it";
    EXPECT_TRUE(exists(parents)) << "a child removed its parent's directory";
    EXPECT_TRUE(exists(outside)) << "the removal followed a link out of the directory";
}

TEST(ScratchDirs, RemoveTreeTakesEverythingAndToleratesAGonePath)
{
    const std::string root = test_files::make_temp_dir("root");
    ASSERT_FALSE(root.empty());
    const std::string d = root + "/tree", outside = root + "/outside";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    fill(d, outside);
    EXPECT_TRUE(test_files::remove_tree(d));
    EXPECT_FALSE(exists(d));
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(test_files::remove_tree(d));
}
