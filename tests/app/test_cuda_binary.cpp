// The CUDA program on a machine without a GPU: it must stop with the no-GPU
// error and status 1 and leave no output behind. Runs when the CUDA target
// has been built (make cuda); skipped otherwise.
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>

using apptest::ScratchDir;

namespace {

std::string cuda_binary()
{
    const std::string dir = ZENK_SOURCE_DIR "/build-cuda";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("zenk_cu", 0) == 0) found = dir + "/" + name;
    }
    closedir(d);
    return found;
}

apptest::RunResult run(const std::string& bin, const std::string& dir, const std::string& args)
{
    return apptest::run_command("cd '" + dir + "' && '" + bin + "' " + args + " 2>&1");
}

TEST(CudaBinary, StopsWithoutGpuAndWritesNothing)
{
    const std::string bin = cuda_binary();
    if (bin.empty()) GTEST_SKIP() << "CUDA target not built";
    if (access("/dev/nvidia0", F_OK) == 0) GTEST_SKIP() << "a GPU is present";
    ScratchDir dir;
    apptest::write_mrc(dir / "mic.mrc", 256, 256);
    // With the GPU check (the default) and with it skipped: either way the run
    // must end with status 1 before any output is written.
    for (const char* extra : {"", "--skip_check_gpu "}) {
        const apptest::RunResult r = run(bin, dir.path, std::string("--apix 1.0 ") + extra + "mic.mrc");
        EXPECT_EQ(r.status, 1) << r.out;
        if (extra[0] == '\0') { EXPECT_NE(r.out.find("Error: Failed to find any proper GPU device!"), std::string::npos) << r.out; }
        EXPECT_FALSE(apptest::file_exists(dir / "mic_zenk.log"));
        EXPECT_FALSE(apptest::file_exists(dir / "mic.ctf"));
        EXPECT_FALSE(apptest::file_exists(dir / "micrographs_all_zenk.star"));
    }
}

} // namespace
