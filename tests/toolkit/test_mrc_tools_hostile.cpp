// The MRC file tools under hostile input: an output that is an input, an
// input that is refused while an earlier output exists, host memory that
// runs out, and the headers of resampled outputs. Files are built and read
// back byte by byte, independently of the program's header record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../io/io_test_util.h"
#include "platform/zk_threads.h"
#include "toolkit/band_filter.h"
#include "toolkit/box_filter.h"
#include "toolkit/mrc_tools.h"

using namespace iotest;

namespace {

std::vector<double> random_values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = (double)(float)u(rng);
    return v;
}

int run_argv(int (*tool)(int, char**), const std::string& in, const std::string& out)
{
    std::string a0 = "tool", a1 = in, a2 = out;
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    return tool(3, argv);
}

// A tool run from one input to one output. Section files of the split tool
// are named from a prefix, so outputs end in "000000.mrc" and the split tool
// gets the prefix before it. `other` is a second valid file: the other input
// of the correlation, the other output of the drift correction.
struct Tool {
    const char* name;
    std::function<int(const std::string& in, const std::string& out, const std::string& other)> run;
};

std::string split_prefix(const std::string& out) { return out.substr(0, out.size() - std::string("000000.mrc").size()); }

const std::vector<float2> kShifts(2, float2{1.0f, 0.0f});

// Every file tool that reads one MRC file and writes another.
std::vector<Tool> file_tools()
{
    using S = const std::string&;
    return {
        {"fft_r2c_2d", [](S in, S out, S) { return run_argv(mrcf_fft_r2c_2d, in, out); }},
        {"fft_r2c_amp_2d", [](S in, S out, S) { return run_argv(mrcf_fft_r2c_amp_2d, in, out); }},
        {"2ds_fft_r2c_amp_ave", [](S in, S out, S) { return run_argv(mrcf_2ds_fft_r2c_amp_ave, in, out); }},
        {"2ds_fft_r2c_amp_ave2", [](S in, S out, S) { return run_argv(mrcf_2ds_fft_r2c_amp_ave2, in, out); }},
        {"2ds_fft_r2c_amp_ave3", [](S in, S out, S) { return run_argv(mrcf_2ds_fft_r2c_amp_ave3, in, out); }},
        {"flipyz", [](S in, S out, S) { return mrcf_flipyz(in.c_str(), out.c_str()); }},
        {"upsidedown", [](S in, S out, S) { return mrcf_upsidedown(in.c_str(), out.c_str()); }},
        {"split", [](S in, S out, S) { return mrcf_split(in.c_str(), split_prefix(out).c_str()); }},
        {"rotate", [](S in, S out, S) { return mrcf_cuda_2d_rotate(in.c_str(), out.c_str(), 30.0f); }},
        {"translate_rotate",
         [](S in, S out, S) { return mrcf_cuda_2d_translate_rotate(in.c_str(), out.c_str(), 1.0f, 2.0f, 30.0f); }},
        {"shrink", [](S in, S out, S) { return mrcf_cuda_2d_shrink(in.c_str(), out.c_str(), 2); }},
        {"scale", [](S in, S out, S) { return mrcf_cuda_2ds_scale(in.c_str(), out.c_str(), 0.5f); }},
        {"transform", [](S in, S out, S) { return mrcf_cuda_2d_transform(in.c_str(), out.c_str(), RT_Mat2D(), 0); }},
        {"2d_fourier_shift", [](S in, S out, S) { return mrcf_2d_fourier_shift(in.c_str(), out.c_str(), 1.0f, 0.0f); }},
        {"2ds_average", [](S in, S out, S) { return mrcf_2ds_average(in.c_str(), out.c_str()); }},
        {"2d_bandpass",
         [](S in, S out, S) { return mrcf_2d_bandpass(in.c_str(), out.c_str(), 1.0f, 6.0f, 2.5f, 1.5f, 1); }},
        {"x2d_ccf first", [](S in, S out, S other) { return mrcf_x2d_ccf(in.c_str(), other.c_str(), out.c_str()); }},
        {"x2d_ccf second", [](S in, S out, S other) { return mrcf_x2d_ccf(other.c_str(), in.c_str(), out.c_str()); }},
        {"2ds_fourier_shift average",
         [](S in, S out, S other) {
             return mrcf_2ds_fourier_shift(in.c_str(), other.c_str(), out.c_str(), kShifts.data(), 0, 1);
         }},
        {"2ds_fourier_shift stack",
         [](S in, S out, S other) {
             return mrcf_2ds_fourier_shift(in.c_str(), out.c_str(), other.c_str(), kShifts.data(), 0, 1);
         }},
    };
}

} // namespace

// An output that reaches the input by name, by a path through ".", by a hard
// link or by a symbolic link is refused before anything is written, and the
// input is kept byte for byte.
TEST(MrcToolsHostile, OutputThatIsAnInputIsRefusedAndTheInputKept)
{
    TempDir dir;
    const auto input = raw_mrc(8, 8, 2, 2, random_values(128, 1));
    const std::string in = dir.file("s000000.mrc");
    write_bytes(in, input);
    write_bytes(dir.file("other.mrc"), input);
    for (const char* name : {"h000000.mrc", "l000000.mrc"}) unlink(dir.file(name).c_str());   // a child's rerun
    ASSERT_EQ(link(in.c_str(), dir.file("h000000.mrc").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), dir.file("l000000.mrc").c_str()), 0);
    const std::string aliases[] = {in, dir.path + "/./s000000.mrc", dir.file("h000000.mrc"), dir.file("l000000.mrc")};
    for (const Tool& t : file_tools())
        for (const std::string& out : aliases)
            EXPECT_EXIT((stdout_to_stderr(), t.run(in, out, dir.file("other.mrc"))), testing::ExitedWithCode(1),
                        "would destroy the input")
                << t.name << " -> " << out;
    EXPECT_EQ(read_bytes(in), input);

    // The drift correction's two outputs may not be one file either.
    write_bytes(dir.file("two.mrc"), raw_mrc(8, 8, 2, 2, random_values(128, 2)));
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2ds_fourier_shift(dir.file("two.mrc").c_str(), dir.file("o.mrc").c_str(),
                                                            dir.file("o.mrc").c_str(), kShifts.data(), 0, 1)),
                testing::ExitedWithCode(1), "are the same file");
}

// A refused input (too short for its header, or of an odd size for the
// spectrum tools, or missing) ends the tool before its output is opened: an
// earlier output keeps its contents.
TEST(MrcToolsHostile, RefusedInputLeavesAnEarlierOutputUntouched)
{
    TempDir dir;
    write_bytes(dir.file("short.mrc"), raw_mrc(8, 8, 2, 2, std::vector<double>(100, 1.0)));   // 400 of 512 bytes
    write_bytes(dir.file("odd.mrc"), raw_mrc(7, 8, 1, 2, random_values(56, 3)));
    write_bytes(dir.file("good.mrc"), raw_mrc(8, 8, 2, 2, random_values(128, 4)));
    const std::string out = dir.file("o000000.mrc"), other = dir.file("other.mrc");
    const std::string earlier = "an earlier output";
    auto kept = [&](const std::string& path) { return read_bytes(path) == std::vector<unsigned char>(earlier.begin(), earlier.end()); };

    for (const Tool& t : file_tools()) {
        write_text(out, earlier);
        write_text(other, earlier);
        // The correlation's other input is the good file; its own one is short.
        const std::string second = std::string(t.name).find("ccf") != std::string::npos ? dir.file("good.mrc") : other;
        EXPECT_EXIT((stdout_to_stderr(), t.run(dir.file("short.mrc"), out, second)), testing::ExitedWithCode(1),
                    "cannot use MRC file")
            << t.name;
        EXPECT_TRUE(kept(out)) << t.name;
        if (second == other) {
            EXPECT_TRUE(kept(other)) << t.name;
        }
    }
    for (const Tool& t : file_tools()) {
        if (std::string(t.name).find("fft_r2c") == std::string::npos) continue;
        write_text(out, earlier);
        EXPECT_EXIT((stdout_to_stderr(), t.run(dir.file("odd.mrc"), out, other)), testing::ExitedWithCode(1),
                    "even in both")
            << t.name;
        EXPECT_TRUE(kept(out)) << t.name;
    }
    for (const Tool& t : file_tools()) {
        write_text(out, earlier);
        EXPECT_EXIT((stdout_to_stderr(), t.run(dir.file("missing.mrc"), out, dir.file("good.mrc"))),
                    testing::ExitedWithCode(1), "")
            << t.name;
        EXPECT_TRUE(kept(out)) << t.name;
    }
}

// A header whose data and extended header together declare a length past 64
// bits (a 1024-byte file) is refused as truncated by every tool before it
// allocates or writes anything: the length check does not wrap around. The
// child's file size is capped, so a tool that took the file for long enough
// and wrote its sections would be stopped by the cap instead of filling the
// disk.
TEST(MrcToolsHostile, HeaderWhoseLengthOverflowsIsRefusedAsTruncated)
{
    TempDir dir;
    const int32_t nx = 268435459, ny = 4, nz = 2147483624, next = 2147483647;
    std::vector<unsigned char> hostile = raw_mrc(nx, ny, nz, 2, {});
    put_at<int32_t>(hostile, 92, next);
    // The declared length, in 128-bit arithmetic: past 2^63.
    const unsigned __int128 length = 1024 + (unsigned __int128)next + (unsigned __int128)nx * ny * nz * 4;
    ASSERT_GT(length, (unsigned __int128)INT64_MAX);
    const std::string declared = std::to_string((unsigned long long)length);
    const std::string in = dir.file("hostile.mrc"), out = dir.file("o000000.mrc"), other = dir.file("other.mrc");
    write_bytes(in, hostile);
    write_bytes(other, raw_mrc(8, 8, 2, 2, random_values(128, 7)));
    const std::string earlier = "an earlier output";
    std::vector<Tool> tools = file_tools();
    using S = const std::string&;
    tools.push_back({"mass_center", [](S in, S, S) { return get_mrcf_mass_center(in.c_str()); }});
    for (const Tool& t : tools) {
        write_text(out, earlier);
        EXPECT_EXIT((stdout_to_stderr(), cap_file_size((rlim_t)1 << 20), t.run(in, out, other)), testing::ExitedWithCode(1),
                    "hostile.mrc is truncated: 1024 bytes, its header declares " + declared)
            << t.name;
        EXPECT_EQ(read_bytes(out), std::vector<unsigned char>(earlier.begin(), earlier.end())) << t.name;
    }
}

// A section read that fails ends the tool at once with status 1 and the
// reading error: it does not go on writing sections of zeros after the
// reader's warning. The input shrinks to its header after the tool has
// checked it: the output is a FIFO, so the test knows when the tool has
// opened it (its input checked), and the sections are larger than a pipe
// holds, so the tool still has sections to read when the input is cut.
TEST(MrcToolsHostile, FailedSectionReadEndsTheTool)
{
    TempDir dir;
    const int nx = 256, ny = 256, nz = 4;
    const std::string in = dir.file("in.mrc"), out = dir.file("out.mrc"), log = dir.file("log.txt");
    using S = const std::string&;
    const Tool tools[] = {
        {"upsidedown", [](S i, S o, S) { return mrcf_upsidedown(i.c_str(), o.c_str()); }},
        {"flipyz", [](S i, S o, S) { return mrcf_flipyz(i.c_str(), o.c_str()); }},
        {"scale", [](S i, S o, S) { return mrcf_cuda_2ds_scale(i.c_str(), o.c_str(), 0.9f); }},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        write_bytes(in, raw_mrc(nx, ny, nz, 2, random_values((size_t)nx * ny * nz, 8)));
        unlink(out.c_str());
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        const int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(lf, 1);
            dup2(lf, 2);
            const int r = t.run(in, out, "");
            std::fflush(stdout);
            _exit(r);
        }
        // Wait for the tool to open its output: an empty FIFO with a writer
        // answers EAGAIN, one that never had a writer answers end of file.
        char buf[1 << 16];
        size_t drained = 0;
        bool opened = false, ended = false;
        for (int waited = 0; !opened && !ended && waited < 60000; ++waited) {
            const ssize_t r = read(fd, buf, sizeof(buf));
            if (r > 0) drained += (size_t)r;
            opened = r > 0 || (r < 0 && errno == EAGAIN);
            if (!opened) {
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
                usleep(1000);
            }
        }
        ASSERT_TRUE(opened) << "the tool never opened its output";
        ASSERT_EQ(truncate(in.c_str(), 1024), 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (ssize_t r; (r = read(fd, buf, sizeof(buf))) > 0;) drained += (size_t)r;
        close(fd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::vector<unsigned char> text = read_bytes(log);
        const std::string printed(text.begin(), text.end());
        EXPECT_NE(printed.find("reading MRC file " + in + " failed"), std::string::npos) << printed;
        EXPECT_LT(drained, (size_t)4 * nx * ny * nz);
        unlink(out.c_str());
    }
}

// Where threads cannot be started (a process limit), every tool still runs
// to the end, on the threads that started or the calling thread alone, and
// writes the same files, bit for bit, as with every thread. Each faulty run
// is a fresh process (its worker pool starts there, under the fault); the
// reference runs here afterwards.
TEST(MrcToolsHostile, ToolsWithoutThreadsWriteTheSameFiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const int nx = 512, ny = 512, nz = 2;   // as large as the tiled spectrum's tile
    const std::string in = dir.file("in.mrc");
    const std::vector<unsigned char> input = raw_mrc(nx, ny, nz, 2, random_values((size_t)nx * ny * nz, 11));
    write_bytes(in, input);
    const std::vector<Tool> tools = file_tools();
    // The outputs of tool i in one run; `other` starts as a copy of the
    // input (the correlation reads it, the drift correction writes it).
    struct Files {
        std::string out, other;
    };
    auto files = [&](size_t i, const std::string& run) {
        const std::string stem = dir.file(std::to_string(i) + "_" + run + "_");
        return Files{stem + "000000.mrc", stem + "other.mrc"};
    };
    for (const int after : {0, 1})
        for (size_t i = 0; i < tools.size(); ++i) {
            // The child writes its copy itself: a child runs the test body
            // again up to its own statement, which must not touch the files
            // of the children before it.
            const Files f = files(i, std::to_string(after));
            EXPECT_EXIT((write_bytes(f.other, input), stdout_to_stderr(), zk::fail_thread_start_after(after),
                         std::exit(tools[i].run(in, f.out, f.other))),
                        testing::ExitedWithCode(0), "")
                << tools[i].name << ", threads failing after " << after;
        }
    for (size_t i = 0; i < tools.size(); ++i) {
        const Files ref = files(i, "ref");
        write_bytes(ref.other, input);
        int status = -1;
        stdout_of([&] { status = tools[i].run(in, ref.out, ref.other); });
        ASSERT_EQ(status, 0) << tools[i].name;
        const auto want = read_bytes(ref.out), want_other = read_bytes(ref.other);
        ASSERT_GT(want.size(), 1024u) << tools[i].name;
        for (const int after : {0, 1}) {
            const Files f = files(i, std::to_string(after));
            EXPECT_TRUE(read_bytes(f.out) == want) << tools[i].name << ", threads failing after " << after;
            EXPECT_TRUE(read_bytes(f.other) == want_other) << tools[i].name << ", threads failing after " << after;
        }
    }
}

// A valid input too large for the memory the process may have ends every
// tool with the standard fatal line naming the allocation, never an abort.
// The 1 GiB input is a sparse file, and the child's address space is capped
// at what it uses already plus 256 MiB.
TEST(MrcToolsHostile, HostMemoryExhaustedIsACleanFailure)
{
#ifdef IOTEST_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
#else
    TempDir dir;
    const int n = 16384;
    const std::string big = dir.file("big.mrc"), out = dir.file("o000000.mrc"), small = dir.file("small.mrc");
    write_bytes(small, raw_mrc(8, 8, 1, 2, random_values(64, 6)));
    {
        const auto head = raw_mrc(n, n, 1, 2, {});
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
        ASSERT_EQ(ftruncate(fd, (off_t)1024 + (off_t)4 * n * n), 0);
        close(fd);
    }
    auto cap_memory = [] { cap_address_space((rlim_t)256 << 20); };
    std::vector<Tool> tools = file_tools();
    using S = const std::string&;
    tools.push_back({"mass_center", [](S in, S, S) { return get_mrcf_mass_center(in.c_str()); }});
    tools.push_back({"gpu_mass_center", [](S in, S, S) {
                         std::free(gpu_get_mrcf_mass_center(in.c_str()));
                         return 0;
                     }});
    tools.push_back({"mask2d_create",
                     [](S, S out, S) { return mrcf_mask2d_create(out.c_str(), 16384, 16384, 8, 8, 4, 2); }});
    for (const Tool& t : tools) {
        // One y-slice at a time: the flip needs little memory at any size.
        if (std::string(t.name) == "flipyz") continue;
        EXPECT_EXIT((stdout_to_stderr(), cap_memory(), t.run(big, out, small)), testing::ExitedWithCode(1),
                    "(host|GPU) memory allocation failed")
            << t.name;
    }
#endif
}

namespace {

// Header fields at their MRC2014 byte offsets.
struct Grid {
    int nx, ny, nz, mx, my, mz;
    float xlen, ylen, zlen;
};

Grid grid_of(const std::vector<unsigned char>& b)
{
    return {get_at<int32_t>(b, 0),  get_at<int32_t>(b, 4),  get_at<int32_t>(b, 8),
            get_at<int32_t>(b, 28), get_at<int32_t>(b, 32), get_at<int32_t>(b, 36),
            get_at<float>(b, 40),   get_at<float>(b, 44),   get_at<float>(b, 48)};
}

} // namespace

// Every header a tool writes states the sizes written, a sampling equal to
// them, a pixel size that follows the resampling (cell over sampling), and
// the minimum, maximum and mean of the data written, not the input's.
TEST(MrcToolsHostile, WrittenHeadersDescribeTheDataWritten)
{
    TempDir dir;
    const int nx = 40, ny = 24, nz = 3;
    auto input = raw_mrc(nx, ny, nz, 2, random_values((size_t)nx * ny * nz, 5));
    // 1.5 x 2.0 x 2.5 Angstrom per pixel, and statistics that fit no output.
    put_at<int32_t>(input, 28, nx);
    put_at<int32_t>(input, 32, ny);
    put_at<int32_t>(input, 36, nz);
    put_at<float>(input, 40, 1.5f * nx);
    put_at<float>(input, 44, 2.0f * ny);
    put_at<float>(input, 48, 2.5f * nz);
    put_at<float>(input, 76, -999.0f);
    put_at<float>(input, 80, 999.0f);
    put_at<float>(input, 84, 123.0f);
    const std::string in = dir.file("in.mrc");
    write_bytes(in, input);

    const double keep = 0;   // pixel size not checked (half spectra)
    struct Case {
        const char* name;
        std::function<int(const std::string&)> run;
        int nx, ny, nz;
        double px, py, pz;
    };
    using S = const std::string&;
    const Case cases[] = {
        {"scale 0.5", [&](S o) { return mrcf_cuda_2ds_scale(in.c_str(), o.c_str(), 0.5f); }, 20, 12, 3, 3.0, 4.0, 2.5},
        {"shrink 2", [&](S o) { return mrcf_cuda_2d_shrink(in.c_str(), o.c_str(), 2); }, 20, 12, 1, 3.0, 4.0, 2.5},
        // 40 / 3 = 13 blocks of 3 pixels: 4.5 Angstrom each, the cell 58.5.
        {"shrink 3", [&](S o) { return mrcf_cuda_2d_shrink(in.c_str(), o.c_str(), 3); }, 13, 8, 1, 4.5, 6.0, 2.5},
        {"flipyz", [&](S o) { return mrcf_flipyz(in.c_str(), o.c_str()); }, 40, 3, 24, 1.5, 2.5, 2.0},
        {"upsidedown", [&](S o) { return mrcf_upsidedown(in.c_str(), o.c_str()); }, 40, 24, 3, 1.5, 2.0, 2.5},
        {"split", [&](S o) { return mrcf_split(in.c_str(), split_prefix(o).c_str()); }, 40, 24, 1, 1.5, 2.0, 2.5},
        {"rotate", [&](S o) { return mrcf_cuda_2d_rotate(in.c_str(), o.c_str(), 30.0f); }, 40, 24, 1, 1.5, 2.0, 2.5},
        {"translate_rotate",
         [&](S o) { return mrcf_cuda_2d_translate_rotate(in.c_str(), o.c_str(), 1.0f, 2.0f, 30.0f); }, 40, 24, 1, 1.5,
         2.0, 2.5},
        {"transform", [&](S o) { return mrcf_cuda_2d_transform(in.c_str(), o.c_str(), RT_Mat2D(0, 1, -1, 0, 1, 2), 0); },
         40, 24, 1, 1.5, 2.0, 2.5},
        {"2ds_average", [&](S o) { return mrcf_2ds_average(in.c_str(), o.c_str()); }, 40, 24, 1, 1.5, 2.0, 2.5},
        {"2d_fourier_shift", [&](S o) { return mrcf_2d_fourier_shift(in.c_str(), o.c_str(), 1.5f, 0.5f); }, 40, 24, 1,
         1.5, 2.0, 2.5},
        {"2ds_fourier_shift",
         [&](S o) {
             const std::vector<float2> shifts(nz, float2{0.5f, 1.0f});
             return mrcf_2ds_fourier_shift(in.c_str(), o.c_str(), dir.file("ave.mrc").c_str(), shifts.data(), 0, 1);
         },
         40, 24, 3, 1.5, 2.0, 2.5},
        {"x2d_ccf", [&](S o) { return mrcf_x2d_ccf(in.c_str(), in.c_str(), o.c_str()); }, 40, 24, 1, 1.5, 2.0, 2.5},
        // No input: the default 1 Angstrom per pixel.
        {"mask2d_create", [&](S o) { return mrcf_mask2d_create(o.c_str(), 16, 12, 8, 6, 3, 2); }, 16, 12, 1, 1.0, 1.0,
         1.0},
        {"fft_r2c_amp_2d", [&](S o) { return run_argv(mrcf_fft_r2c_amp_2d, in, o); }, 21, 24, 1, keep, keep, keep},
        {"2ds_fft_r2c_amp_ave", [&](S o) { return run_argv(mrcf_2ds_fft_r2c_amp_ave, in, o); }, 21, 24, 1, keep, keep,
         keep},
        {"2ds_fft_r2c_amp_ave2", [&](S o) { return run_argv(mrcf_2ds_fft_r2c_amp_ave2, in, o); }, 21, 24, 1, keep, keep,
         keep},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("o000000.mrc");
        int status = -1;
        stdout_of([&] { status = c.run(out); });
        ASSERT_EQ(status, 0) << c.name;
        const auto b = read_bytes(out);
        const Grid g = grid_of(b);
        const size_t count = (size_t)c.nx * c.ny * c.nz;
        ASSERT_EQ(b.size(), 1024 + 4 * count) << c.name;
        EXPECT_EQ(g.nx, c.nx) << c.name;
        EXPECT_EQ(g.ny, c.ny) << c.name;
        EXPECT_EQ(g.nz, c.nz) << c.name;
        EXPECT_EQ(g.mx, c.nx) << c.name;
        EXPECT_EQ(g.my, c.ny) << c.name;
        EXPECT_EQ(g.mz, c.nz) << c.name;
        if (c.px != keep) {
            EXPECT_NEAR(g.xlen / g.mx, c.px, 1e-5) << c.name;
            EXPECT_NEAR(g.ylen / g.my, c.py, 1e-5) << c.name;
            EXPECT_NEAR(g.zlen / g.mz, c.pz, 1e-5) << c.name;
        }
        double lo = raw_voxel(b, 2, 0), hi = lo, sum = 0;
        for (size_t i = 0; i < count; ++i) {
            const double v = raw_voxel(b, 2, i);
            lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
        }
        const RawHead h = raw_head(b);
        EXPECT_EQ(h.amin, (float)lo) << c.name;
        EXPECT_EQ(h.amax, (float)hi) << c.name;
        EXPECT_NEAR(h.amean, sum / count, 1e-5 * (1 + std::fabs(sum / count))) << c.name;
    }
}

namespace {

// A tool that writes one output (named in its directory), and the file-size
// limit under which its writing fails part way.
struct Writer {
    const char* name;
    std::string output;
    std::function<int()> run;
    rlim_t limit = 4096;
};

// Inputs for every writing tool in dir: a 64 x 64 x 4 stack and another of
// its size, a 512 x 512 image, a 200 x 160 micrograph with three 32 x 32
// boxes and a stack of three such particles, and a grid of 4000 lone picks.
void write_tool_inputs(const TempDir& dir)
{
    write_bytes(dir.file("in.mrc"), raw_mrc(64, 64, 4, 2, random_values(64 * 64 * 4, 11)));
    write_bytes(dir.file("other.mrc"), raw_mrc(64, 64, 4, 2, random_values(64 * 64 * 4, 12)));
    write_bytes(dir.file("big.mrc"), raw_mrc(512, 512, 1, 2, random_values(512 * 512, 13)));
    for (const char* mic : {"mic.mrc", "ext.mrc"})
        write_bytes(dir.file(mic), raw_mrc(200, 160, 1, 2, random_values(200 * 160, 14)));
    for (const char* box : {"mic.box", "ext.box"}) write_text(dir.file(box), "10 10 32 32\n50 60 32 32\n120 90 32 32\n");
    write_bytes(dir.file("stack.mrcs"), raw_mrc(32, 32, 3, 2, random_values(32 * 32 * 3, 15)));
    std::string picks;
    for (int y = 1; y <= 50; ++y)
        for (int x = 1; x <= 80; ++x)
            picks += std::to_string(x * 30) + " " + std::to_string(y * 30) + " 20 20 0.9 1 10.0\n";
    write_text(dir.file("picks.txt"), picks);
}

// Every tool that writes a file, each with its output.
std::vector<Writer> writers(const TempDir& dir)
{
    const std::string in = dir.file("in.mrc"), other = dir.file("other.mrc"), mic = dir.file("mic.mrc");
    const std::string stack = dir.file("stack.mrcs"), box = dir.file("mic.box"), picks = dir.file("picks.txt");
    const std::string big = dir.file("big.mrc"), ext = dir.file("ext.mrc"), ext_box = dir.file("ext.box");
    auto o = [&dir](const char* name) { return dir.file(name); };
    std::vector<Writer> w = {
        {"fft_r2c_2d", o("o.mrc"), [=] { return run_argv(mrcf_fft_r2c_2d, in, o("o.mrc")); }},
        {"fft_r2c_amp_2d", o("o.mrc"), [=] { return run_argv(mrcf_fft_r2c_amp_2d, in, o("o.mrc")); }},
        {"2ds_fft_r2c_amp_ave", o("o.mrc"), [=] { return run_argv(mrcf_2ds_fft_r2c_amp_ave, in, o("o.mrc")); }},
        {"2ds_fft_r2c_amp_ave2", o("o.mrc"), [=] { return run_argv(mrcf_2ds_fft_r2c_amp_ave2, in, o("o.mrc")); }},
        {"2ds_fft_r2c_amp_ave3", o("o.mrc"),
         [=] { return run_argv(mrcf_2ds_fft_r2c_amp_ave3, big, o("o.mrc")); }},
        {"flipyz", o("o.mrc"), [=] { return mrcf_flipyz(in.c_str(), o("o.mrc").c_str()); }},
        {"upsidedown", o("o.mrc"), [=] { return mrcf_upsidedown(in.c_str(), o("o.mrc").c_str()); }},
        {"split", o("p000000.mrc"), [=] { return mrcf_split(in.c_str(), o("p").c_str()); }},
        {"rotate", o("o.mrc"), [=] { return mrcf_cuda_2d_rotate(in.c_str(), o("o.mrc").c_str(), 30.0f); }},
        {"translate_rotate", o("o.mrc"),
         [=] { return mrcf_cuda_2d_translate_rotate(in.c_str(), o("o.mrc").c_str(), 1.0f, 2.0f, 30.0f); }},
        {"shrink", o("o.mrc"), [=] { return mrcf_cuda_2d_shrink(in.c_str(), o("o.mrc").c_str(), 2); }},
        {"scale", o("o.mrc"), [=] { return mrcf_cuda_2ds_scale(in.c_str(), o("o.mrc").c_str(), 0.5f); }},
        {"transform", o("o.mrc"),
         [=] { return mrcf_cuda_2d_transform(in.c_str(), o("o.mrc").c_str(), RT_Mat2D(0, 1, -1, 0, 1, 2), 0); }},
        {"mask2d_create", o("o.mrc"), [=] { return mrcf_mask2d_create(o("o.mrc").c_str(), 64, 64, 32, 32, 10, 3); }},
        {"x2d_ccf", o("o.mrc"), [=] { return mrcf_x2d_ccf(in.c_str(), other.c_str(), o("o.mrc").c_str()); }},
        {"2d_fourier_shift", o("o.mrc"),
         [=] { return mrcf_2d_fourier_shift(in.c_str(), o("o.mrc").c_str(), 1.0f, 0.5f); }},
        {"2ds_fourier_shift average", o("a.mrc"),
         [=] {
             return mrcf_2ds_fourier_shift(in.c_str(), o("s.mrc").c_str(), o("a.mrc").c_str(), kShifts.data(), 2, 1);
         }},
        // The average (17408 bytes) is written whole; the stack fails.
        {"2ds_fourier_shift stack", o("s.mrc"),
         [=] {
             const std::vector<float2> shifts(4, float2{1.0f, 0.0f});
             return mrcf_2ds_fourier_shift(in.c_str(), o("s.mrc").c_str(), o("a.mrc").c_str(), shifts.data(), 0, 1);
         },
         32768},
        {"2ds_average", o("o.mrc"), [=] { return mrcf_2ds_average(in.c_str(), o("o.mrc").c_str()); }},
        {"2d_bandpass", o("o.mrc"),
         [=] { return mrcf_2d_bandpass(in.c_str(), o("o.mrc").c_str(), 1.0f, 20.0f, 4.0f, 2.0f, 2); }},
        {"2d_read_ptcls_to_mrcf_from_boxf", o("o.mrcs"),
         [=] { return mrcf_2d_read_ptcls_to_mrcf_from_boxf(o("o.mrcs").c_str(), mic.c_str(), box.c_str()); }},
        {"x2d_extract_ptcls_from_micrograph", o("ext_particles.mrcs"),
         [=] { return mrcf_x2d_extract_ptcls_from_micrograph(ext.c_str(), ext_box.c_str(), 0, 0); }},
        {"x2d_cp_ptcls_to_micrograph", o("mic_prp.mrc"),
         [=] { return mrcf_x2d_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), box.c_str()); }},
        {"x2d_norm_cp_ptcls_to_micrograph", o("mic_prp.mrc"),
         [=] { return mrcf_x2d_norm_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), stack.c_str(), box.c_str()); }},
        {"box_filter star", o("picks.star"),
         [=] {
             return box_filter(2500, 1600, 20, 0.5f, 1.0f, 20, 20, int2{0, 0}, picks.c_str(), "NONE",
                               o("picks.star").c_str(), 1);
         }},
        {"box_filter box", o("picks.box"),
         [=] {
             return box_filter(2500, 1600, 20, 0.5f, 1.0f, 20, 20, int2{0, 0}, picks.c_str(), "NONE",
                               o("picks.box").c_str(), 0);
         }},
    };
    return w;
}

const std::string kEarlier = "an earlier output";

bool holds_earlier(const std::string& path)
{
    return read_bytes(path) == std::vector<unsigned char>(kEarlier.begin(), kEarlier.end());
}

} // namespace

// Every tool writes its output beside it and puts it in place only once it
// is complete: a write that fails part way (the file-size limit here) ends
// the tool with status 1 and a message naming the write that failed, and
// the earlier output is as it was, with no temporary file left. Outputs that
// are devices are still written in place.
TEST(MrcToolsHostile, AFailedWriteLeavesTheEarlierOutputWhole)
{
    TempDir dir;
    write_tool_inputs(dir);
    for (const Writer& w : writers(dir)) {
        // Every output is larger than the limit when written whole.
        write_text(w.output, kEarlier);
        EXPECT_EXIT((stdout_to_stderr(), cap_file_size(w.limit), w.run()), testing::ExitedWithCode(1),
                    "[Ww]riting (the )?(file )?" + w.output + " failed")
            << w.name;
        EXPECT_TRUE(holds_earlier(w.output)) << w.name;
        EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{}) << w.name;
        unlink(w.output.c_str());
    }
    // Two sections, as many as the drift correction has shifts.
    write_bytes(dir.file("two.mrc"), raw_mrc(64, 64, 2, 2, random_values(64 * 64 * 2, 17)));
    write_bytes(dir.file("other_two.mrc"), raw_mrc(64, 64, 2, 2, random_values(64 * 64 * 2, 18)));
    for (const Tool& t : file_tools()) {
        const std::string name = t.name;
        if (name == "split") continue;  // section files are named from a prefix
        const std::string in = dir.file(name == "2ds_fft_r2c_amp_ave3" ? "big.mrc" : "two.mrc");
        int status = -1;
        stdout_of([&] { status = t.run(in, "/dev/null", dir.file("other_two.mrc")); });
        EXPECT_EQ(status, 0) << t.name;
    }
}

// A hard kill at the first write past a few kilobytes leaves the earlier
// output as it was (only a hidden temporary file may stay behind).
TEST(MrcToolsHostile, AKillWhileWritingLeavesTheEarlierOutputWhole)
{
    TempDir dir;
    write_tool_inputs(dir);
    for (const Writer& w : writers(dir)) {
        const std::string name = w.name;
        if (name != "upsidedown" && name != "2ds_average" && name != "shrink" && name != "scale" && name != "split")
            continue;
        write_text(w.output, kEarlier);
        EXPECT_EXIT((stdout_to_stderr(), cap_file_size(w.limit, true), w.run()), testing::KilledBySignal(SIGKILL), "")
            << w.name;
        EXPECT_TRUE(holds_earlier(w.output)) << w.name;
    }
}

#ifndef IOTEST_ASAN
// A coordinate file of one 300 MB line, more than the process may hold,
// ends every tool that reads it with the allocation message and status 1,
// never an abort; an earlier output stays as it was.
TEST(MrcToolsHostile, CoordinateLineBeyondTheMemoryIsACleanFailure)
{
    TempDir dir;
    write_tool_inputs(dir);
    const std::string huge = dir.file("huge.box");
    {
        const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)300 << 20), 0);  // a sparse file of zero bytes and no line end
        close(fd);
    }
    const std::string mic = dir.file("mic.mrc"), stack = dir.file("stack.mrcs"), out = dir.file("o.mrcs");
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"2d_read_ptcls_to_data_from_boxf",
         [&] {
             std::vector<float> buf(32 * 32 * 3);
             mrcf_2d_read_ptcls_to_data_from_boxf(buf.data(), mic.c_str(), huge.c_str());
         }},
        {"2d_read_ptcls_to_mrcf_from_boxf",
         [&] { mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), mic.c_str(), huge.c_str()); }},
        {"get_mrcf_data_ptcls", [&] { std::free(get_mrcf_data_ptcls(mic.c_str(), huge.c_str(), 32, 0)); }},
        {"x2d_extract_ptcls_from_micrograph",
         [&] { mrcf_x2d_extract_ptcls_from_micrograph(mic.c_str(), huge.c_str(), 32, 0); }},
        {"x2d_cp_ptcls_to_micrograph", [&] { mrcf_x2d_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), huge.c_str()); }},
        {"x2d_norm_cp_ptcls_to_micrograph",
         [&] { mrcf_x2d_norm_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), stack.c_str(), huge.c_str()); }},
        {"box_filter",
         [&] { box_filter(2500, 1600, 20, 0.5f, 1.0f, 20, 20, int2{0, 0}, huge.c_str(), "NONE", out.c_str(), 1); }},
    };
    for (const auto& r : readers) {
        for (const char* name : {"o.mrcs", "mic_particles.mrcs", "mic_prp.mrc"}) write_text(dir.file(name), kEarlier);
        EXPECT_EXIT((stdout_to_stderr(), cap_address_space((rlim_t)64 << 20), r.second()), testing::ExitedWithCode(1),
                    "host memory allocation failed")
            << r.first;
        for (const char* name : {"o.mrcs", "mic_particles.mrcs", "mic_prp.mrc"})
            EXPECT_TRUE(holds_earlier(dir.file(name))) << r.first << " " << name;
        EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{}) << r.first;
    }
}
#endif

// Two outputs that are one file under two spellings, before either exists
// (a path through ".", through a folder and "..", through a linked folder,
// or a link that names the other), are refused before anything is written.
TEST(MrcToolsHostile, TwoSpellingsOfOneOutputAreRefused)
{
    TempDir dir;
    write_tool_inputs(dir);
    mkdir(dir.file("sub").c_str(), 0755);   // (already there in a child's rerun)
    for (const char* name : {"linked", "l.mrc"}) unlink(dir.file(name).c_str());
    ASSERT_EQ(symlink(dir.path.c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(symlink("x.mrc", dir.file("l.mrc").c_str()), 0);   // names x.mrc, which does not exist yet
    const std::string x = dir.file("x.mrc");
    for (const std::string& stack : {dir.path + "/./x.mrc", dir.file("sub/../x.mrc"), dir.file("linked/x.mrc"),
                                     dir.file("l.mrc")}) {
        EXPECT_EXIT((stdout_to_stderr(), mrcf_2ds_fourier_shift(dir.file("in.mrc").c_str(), stack.c_str(), x.c_str(),
                                                                kShifts.data(), 2, 1)),
                    testing::ExitedWithCode(1), "are the same file")
            << stack;
        EXPECT_FALSE(mrc_bytes::readable(x)) << stack;
    }
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
}

// The split tool checks every section file against its input before it
// writes any: an input named as a later section (or linked there) is refused
// while the earlier section files are as they were.
TEST(MrcToolsHostile, SplitChecksEverySectionFileBeforeWritingAny)
{
    TempDir dir;
    const auto input = raw_mrc(8, 8, 3, 2, random_values(8 * 8 * 3, 16));
    write_bytes(dir.file("p000001.mrc"), input);
    write_bytes(dir.file("in.mrc"), input);
    unlink(dir.file("q000002.mrc").c_str());   // a child's rerun
    ASSERT_EQ(link(dir.file("in.mrc").c_str(), dir.file("q000002.mrc").c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {{dir.file("p000001.mrc"), dir.file("p")},
                                                          {dir.file("in.mrc"), dir.file("q")}};
    for (const auto& c : cases) {
        write_text(c.second + "000000.mrc", kEarlier);
        EXPECT_EXIT((stdout_to_stderr(), mrcf_split(c.first.c_str(), c.second.c_str())), testing::ExitedWithCode(1),
                    "would destroy the input")
            << c.first;
        EXPECT_TRUE(holds_earlier(c.second + "000000.mrc")) << c.first;
        EXPECT_EQ(read_bytes(c.first), input) << c.first;
    }
    EXPECT_FALSE(mrc_bytes::readable(dir.file("p000002.mrc")));
}

// Section names that reach one file (a link from one section name to
// another, made before or after that file exists; two links to one file not
// made yet; a hard link between two) are refused before any section is
// written, so no section takes the place of another; what the names reach is
// as it was.
TEST(MrcToolsHostile, SplitSectionNamesThatAreOneFileAreRefused)
{
    TempDir dir;
    write_bytes(dir.file("in.mrc"), raw_mrc(8, 8, 3, 2, random_values(8 * 8 * 3, 19)));
    auto fresh = [&](const char* name) {   // (again in a child's rerun)
        unlink(dir.file(name).c_str());
        return dir.file(name);
    };
    auto earlier = [&](const char* name) { write_text(fresh(name), kEarlier); };
    auto soft = [&](const char* target, const char* name) { ASSERT_EQ(symlink(target, fresh(name).c_str()), 0); };
    auto hard = [&](const char* target, const char* name) {
        ASSERT_EQ(link(dir.file(target).c_str(), fresh(name).c_str()), 0);
    };
    for (const char* name : {"a000000.mrc", "c000002.mrc", "x.mrc"}) fresh(name);
    soft("a000000.mrc", "a000001.mrc");   // names a file not made yet
    earlier("b000000.mrc");
    soft("b000000.mrc", "b000002.mrc");
    soft("x.mrc", "c000000.mrc");         // two links to one file not made yet
    soft("x.mrc", "c000001.mrc");
    earlier("d000001.mrc");
    hard("d000001.mrc", "d000002.mrc");
    const std::pair<const char*, const char*> cases[] = {
        {"a", "a000000.mrc and "}, {"b", "b000000.mrc and "}, {"c", "c000000.mrc and "}, {"d", "d000001.mrc and "}};
    for (const auto& c : cases)
        EXPECT_EXIT((stdout_to_stderr(), mrcf_split(dir.file("in.mrc").c_str(), dir.file(c.first).c_str())),
                    testing::ExitedWithCode(1), std::string("section files .*") + c.second + ".* are the same file")
            << c.first;
    for (const char* name : {"a000000.mrc", "c000002.mrc", "x.mrc"}) EXPECT_FALSE(mrc_bytes::readable(dir.file(name)));
    for (const char* name : {"b000000.mrc", "d000001.mrc"}) EXPECT_TRUE(holds_earlier(dir.file(name))) << name;
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
}

// A parameter from which no image can come (a shift, angle, matrix element,
// mask value or band limit that is NaN or infinite, a pixel size that is not
// a finite number above 0) is refused with the standard fatal line naming it
// before anything is written: an earlier output stays as it was. Values a
// tool does not read are not looked at.
TEST(MrcToolsHostile, ParametersThatAreNotNumbersAreRefused)
{
    TempDir dir;
    const std::string in = dir.file("in.mrc"), out = dir.file("o.mrc"), other = dir.file("other.mrc");
    write_bytes(in, raw_mrc(16, 16, 2, 2, random_values(16 * 16 * 2, 21)));
    const float nan = NAN, inf = INFINITY;
    const char* i = in.c_str();
    const char* o = out.c_str();
    struct Case {
        const char* tool;
        const char* value;   // "<name> <value>" as the message gives it
        std::function<int()> run;
    };
    const std::vector<float2> bad_shifts = {{1.0f, 0.0f}, {nan, 0.0f}};
    RT_Mat2D bad_matrix;
    bad_matrix.R12 = nan;
    const Case cases[] = {
        {"mrcf_2d_fourier_shift", "shift dx nan", [&] { return mrcf_2d_fourier_shift(i, o, nan, 0.0f); }},
        {"mrcf_2d_fourier_shift", "shift dy -inf", [&] { return mrcf_2d_fourier_shift(i, o, 1.0f, -inf); }},
        {"mrcf_2ds_fourier_shift", "section 1 shift x nan",
         [&] { return mrcf_2ds_fourier_shift(i, other.c_str(), o, bad_shifts.data(), 0, 1); }},
        {"mrcf_cuda_2d_translate_rotate", "shift dx inf",
         [&] { return mrcf_cuda_2d_translate_rotate(i, o, inf, 0.0f, 10.0f); }},
        {"mrcf_cuda_2d_translate_rotate", "rotation angle nan",
         [&] { return mrcf_cuda_2d_translate_rotate(i, o, 1.0f, 2.0f, nan); }},
        {"mrcf_cuda_2d_rotate", "rotation angle inf", [&] { return mrcf_cuda_2d_rotate(i, o, inf); }},
        {"mrcf_cuda_2d_transform", "matrix element R12 nan", [&] { return mrcf_cuda_2d_transform(i, o, bad_matrix, 0); }},
        {"mrcf_mask2d_create", "mask radius nan", [&] { return mrcf_mask2d_create(o, 16, 16, 8, 8, nan, 2); }},
        {"mrcf_mask2d_create", "mask centre x inf", [&] { return mrcf_mask2d_create(o, 16, 16, inf, 8, 4, 2); }},
        {"mrcf_2d_bandpass", "pixel size 0", [&] { return mrcf_2d_bandpass(i, o, 0.0f, 20, 4, 2, 1); }},
        {"mrcf_2d_bandpass", "pixel size nan", [&] { return mrcf_2d_bandpass(i, o, nan, 20, 4, 2, 4); }},
        {"mrcf_2d_bandpass", "pixel size -1", [&] { return mrcf_2d_bandpass(i, o, -1.0f, 20, 4, 2, 3); }},
        {"mrcf_2d_bandpass", "pixel size inf", [&] { return mrcf_2d_bandpass(i, o, inf, 20, 4, 2, 2); }},
        {"mrcf_2d_bandpass", "band limit R1 inf", [&] { return mrcf_2d_bandpass(i, o, 1.0f, inf, 4, 2, 3); }},
        {"mrcf_2d_bandpass", "band limit R2 nan", [&] { return mrcf_2d_bandpass(i, o, 1.0f, 20, nan, 2, 1); }},
        {"mrcf_2d_bandpass", "soft edge width nan", [&] { return mrcf_2d_bandpass(i, o, 1.0f, 20, 4, nan, 2); }},
    };
    for (const Case& c : cases) {
        write_text(out, kEarlier);
        write_text(other, kEarlier);
        EXPECT_EXIT((stdout_to_stderr(), c.run()), testing::ExitedWithCode(1),
                    std::string("Error in function ") + c.tool + "\\(\\), file [a-z_0-9]+ on line [0-9]+: " + c.value +
                        " is not usable! Exit now!")
            << c.tool << ": " << c.value;
        EXPECT_TRUE(holds_earlier(out)) << c.tool << ": " << c.value;
        EXPECT_TRUE(holds_earlier(other)) << c.tool << ": " << c.value;
    }
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
    // The band-pass reads the width for type 2 only, and type 5 filters
    // nothing: it writes the input as floats whatever the limits.
    int status = -1;
    stdout_of([&] { status = mrcf_2d_bandpass(i, o, 1.0f, 20, 4, nan, 1); });
    EXPECT_EQ(status, 0);
    stdout_of([&] { status = mrcf_2d_bandpass(i, o, 0.0f, nan, inf, nan, 5); });
    EXPECT_EQ(status, 0);
}

// A finite image whose transform reaches past the float range of a square
// (a flat 64 x 64 image of 5e15: |F(0)| = 2.05e19; a 512 x 512 one of 1e14;
// the scaled complex spectrum of 3e17 and 1e18) gives finite spectra and
// head statistics: the amplitude is formed without overflow. Where the
// values are known (the log spectra of one section and their sums), they
// match ln of n * n times the value, in double precision, within float
// rounding (1e-6 relative).
TEST(MrcToolsHostile, SpectraOfHugeImagesAreFinite)
{
    TempDir dir;
    const float floor_log = std::log(FLT_MIN);
    struct Case {
        const char* name;
        int (*tool)(int, char**);
        int n, nz;
        double value;
        bool sum_of_logs;   // per-section logarithms, centred and summed: exact values known
    };
    const Case cases[] = {
        {"fft_r2c_2d", mrcf_fft_r2c_2d, 64, 1, 3e17, false},
        {"fft_r2c_2d", mrcf_fft_r2c_2d, 64, 1, 1e18, false},
        {"fft_r2c_amp_2d", mrcf_fft_r2c_amp_2d, 64, 1, 5e15, true},
        {"2ds_fft_r2c_amp_ave", mrcf_2ds_fft_r2c_amp_ave, 64, 2, 5e15, true},
        {"2ds_fft_r2c_amp_ave2", mrcf_2ds_fft_r2c_amp_ave2, 64, 2, 5e15, false},
        {"2ds_fft_r2c_amp_ave3", mrcf_2ds_fft_r2c_amp_ave3, 512, 1, 1e14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.value));
        const std::string path = dir.file("huge.mrc"), out = dir.file("spec.mrc");
        write_bytes(path, raw_mrc(c.n, c.n, c.nz, 2, std::vector<double>((size_t)c.n * c.n * c.nz, c.value)));
        int status = -1;
        stdout_of([&] { status = run_argv(c.tool, path, out); });
        ASSERT_EQ(status, 0);
        const auto b = read_bytes(out);
        const RawHead h = raw_head(b);
        const bool complex = c.tool == mrcf_fft_r2c_2d;
        const size_t count = (size_t)h.nx * h.ny * (complex ? 2 : 1);
        ASSERT_EQ(b.size(), 1024 + 4 * count);
        for (size_t k = 0; k < count; ++k) ASSERT_TRUE(std::isfinite(get_at<float>(b, 1024 + 4 * k))) << k;
        EXPECT_TRUE(std::isfinite(h.amin) && std::isfinite(h.amax) && std::isfinite(h.amean));
        const double mean_amplitude = (double)c.n * c.n * (double)(float)c.value;   // |F(0)|, unscaled
        if (complex) {
            // Scaled by 1/n: the amplitude n * value at (0, 0), 0 elsewhere.
            const double a0 = mean_amplitude / c.n;
            EXPECT_NEAR(h.amax, a0, 1e-6 * a0);
            EXPECT_NEAR(h.amean, a0 / (h.nx * h.ny), 1e-6 * a0 / (h.nx * h.ny));
        }
        if (!c.sum_of_logs) continue;
        const double mean_log = std::log(mean_amplitude);
        const int sections = c.tool == mrcf_fft_r2c_amp_2d ? 1 : c.nz;
        const size_t zero = (size_t)(c.n / 2) * h.nx;   // column 0, row n/2
        EXPECT_NEAR(raw_voxel(b, 2, zero), sections * mean_log, 1e-6 * sections * mean_log);
        for (size_t k = 0; k < count; ++k)
            if (k != zero) {
                ASSERT_EQ((float)raw_voxel(b, 2, k), sections * floor_log) << k;
            }
    }
}

// No written head carries the input's stale spread (rms 999): every tool's
// output states rms 0, as a fresh head does, since nothing computes it.
TEST(MrcToolsHostile, WrittenHeadsCarryNoStaleSpread)
{
    TempDir dir;
    const int nx = 512, ny = 512, nz = 2;   // as large as the tiled spectrum's tile
    auto input = raw_mrc(nx, ny, nz, 2, random_values((size_t)nx * ny * nz, 12));
    put_at<float>(input, 216, 999.0f);
    const std::string in = dir.file("in.mrc");
    write_bytes(in, input);
    for (const Tool& t : file_tools()) {
        const std::string out = dir.file("o000000.mrc"), other = dir.file("other.mrc");
        write_bytes(other, input);
        int status = -1;
        stdout_of([&] { status = t.run(in, out, other); });
        ASSERT_EQ(status, 0) << t.name;
        std::vector<std::string> written = {out};
        if (std::string(t.name).find("2ds_fourier_shift") == 0) written.push_back(other);
        if (std::string(t.name) == "split") written.push_back(dir.file("o000001.mrc"));
        for (const std::string& w : written) {
            const auto b = read_bytes(w);
            ASSERT_GE(b.size(), 1024u) << t.name << " " << w;
            EXPECT_EQ(get_at<float>(b, 216), 0.0f) << t.name << " " << w;
        }
    }
}

// The spectrum tools on images without any variation (a flat image of ones,
// a zero image): the amplitudes that are zero take the smallest normal float
// before the logarithm, so the tools write finite values only; the mean's own
// amplitude keeps its logarithm.
TEST(MrcToolsHostile, SpectraOfFlatImagesAreFinite)
{
    TempDir dir;
    const float floor_log = std::log(FLT_MIN);
    struct Input {
        const char* name;
        int n, nz;
        double value;
    };
    const Input inputs[] = {{"ones", 8, 1, 1.0}, {"zeros", 8, 2, 0.0}, {"ones", 512, 1, 1.0}, {"threes", 8, 2, 3.0}};
    struct Spectrum {
        const char* name;
        int (*tool)(int, char**);
        bool needs_tile;   // the tiled spectrum takes images of 512 pixels or more
        bool sum_of_logs;  // per-section logarithms, centred and summed: exact values known
    };
    const Spectrum spectra[] = {
        {"fft_r2c_amp_2d", mrcf_fft_r2c_amp_2d, false, true},
        {"2ds_fft_r2c_amp_ave", mrcf_2ds_fft_r2c_amp_ave, false, true},
        {"2ds_fft_r2c_amp_ave2", mrcf_2ds_fft_r2c_amp_ave2, false, false},
        {"2ds_fft_r2c_amp_ave3", mrcf_2ds_fft_r2c_amp_ave3, true, false},
    };
    for (const Input& in : inputs)
        for (const Spectrum& sp : spectra) {
            if (sp.needs_tile != (in.n >= 512)) continue;
            SCOPED_TRACE(std::string(sp.name) + " of " + in.name + " " + std::to_string(in.n));
            const std::string path = dir.file("flat.mrc"), out = dir.file("spec.mrc");
            write_bytes(path, raw_mrc(in.n, in.n, in.nz, 2,
                                      std::vector<double>((size_t)in.n * in.n * in.nz, in.value)));
            int status = -1;
            stdout_of([&] { status = run_argv(sp.tool, path, out); });
            ASSERT_EQ(status, 0);
            const auto b = read_bytes(out);
            const RawHead h = raw_head(b);
            const size_t count = (size_t)h.nx * h.ny;
            ASSERT_EQ(b.size(), 1024 + 4 * count);
            for (size_t i = 0; i < count; ++i) ASSERT_TRUE(std::isfinite(raw_voxel(b, 2, i))) << i;
            EXPECT_TRUE(std::isfinite(h.amin) && std::isfinite(h.amax) && std::isfinite(h.amean));
            if (!sp.sum_of_logs) continue;
            // Zero frequency at column 0, row n/2: the logarithm of n*n times
            // the value, once per section; every other amplitude is zero.
            const int sections = sp.tool == mrcf_fft_r2c_amp_2d ? 1 : in.nz;
            const float mean = in.value == 0 ? floor_log : std::log((float)(in.n * in.n * in.value));
            for (size_t i = 0; i < count; ++i) {
                float want = 0.0f;
                for (int k = 0; k < sections; ++k) want += i == (size_t)(in.n / 2) * h.nx ? mean : floor_log;
                ASSERT_EQ((float)raw_voxel(b, 2, i), want) << i;
            }
        }
}
