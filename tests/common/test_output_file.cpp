// Output files report failures instead of hiding them: an output that cannot
// be created, and one whose writes or close fail, give a warning with the
// system's reason and a failure answer; a good one is written whole.
#include "common/output_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include "../test_files.h"

namespace {

std::string temp_dir() { return test_files::temp_dir("output"); }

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
