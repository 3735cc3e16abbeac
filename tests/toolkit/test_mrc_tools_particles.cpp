// The particle file tools under hostile coordinate files and arguments: box
// sizes that would overflow or outgrow the micrograph, outputs that are
// inputs, refused inputs next to an earlier good output, and the heads of the
// written stacks. Files are built and read back byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "../io/io_test_util.h"
#include "toolkit/mrc_tools.h"

using namespace iotest;

namespace {

std::vector<double> ramp(size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (double)((i * 37) % 101) - 50.0;
    return v;
}

std::string lines(const std::string& line, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i) s += line + "\n";
    return s;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// One particle function driven by a micrograph, a box file and a size (the
// functions without a size argument take their boxes as they are).
struct Cutter {
    const char* name;
    bool takes_size;
    std::function<void(const std::string& mic, const std::string& box, int size, const std::string& out)> run;
};

std::vector<Cutter> cutters()
{
    return {
        {"get_mrcf_data_ptcls", true,
         [](const std::string& mic, const std::string& box, int size, const std::string&) {
             std::free(get_mrcf_data_ptcls(mic.c_str(), box.c_str(), size, 1));
         }},
        {"mrcf_x2d_extract_ptcls_from_micrograph", true,
         [](const std::string& mic, const std::string& box, int size, const std::string&) {
             mrcf_x2d_extract_ptcls_from_micrograph(mic.c_str(), box.c_str(), size, 0);
         }},
        {"mrcf_2d_read_ptcls_to_mrcf_from_boxf", false,
         [](const std::string& mic, const std::string& box, int, const std::string& out) {
             mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), mic.c_str(), box.c_str());
         }},
        {"mrcf_2d_read_ptcls_to_data_from_boxf", false,
         [](const std::string& mic, const std::string& box, int, const std::string&) {
             std::vector<float> buf(16 * 16 * 16);
             mrcf_2d_read_ptcls_to_data_from_boxf(buf.data(), mic.c_str(), box.c_str());
         }},
    };
}

} // namespace

// Boxes whose size products wrap 32 or 64 bits, or that are merely larger
// than the micrograph, and size arguments of the same kind: every function
// stops with status 1 naming the file and the box (or the size) before it
// allocates or opens anything, and an earlier good stack file stays whole.
TEST(ParticleToolSizes, BoxesAndSizesLargerThanTheMicrographAreRefused)
{
    TempDir dir;
    const int n = 64;
    write_bytes(dir.file("mic.mrc"), raw_mrc(n, n, 1, 2, ramp((size_t)n * n)));
    write_text(dir.file("ordinary.box"), lines("4 4 16 16", 16));
    write_text(dir.file("sixteen.box"), lines("4 4 1073741824 1073741824 0.5 1 0", 16));
    write_text(dir.file("huge.box"), "4 4 2147483647 2147483647 0.5 1 0\n");
    write_text(dir.file("wide.box"), "4 4 20000 20000 0.5 1 0\n");
    write_text(dir.file("one_over.box"), "0 0 64 65\n");
    stdout_of([&] {
        ASSERT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(dir.file("good.mrcs").c_str(), dir.file("mic.mrc").c_str(),
                                                      dir.file("ordinary.box").c_str()),
                  0);
    });
    const auto good = read_bytes(dir.file("good.mrcs"));
    ASSERT_EQ(good.size(), 1024u + 4u * 16 * 16 * 16);

    const struct {
        const char* box;
        std::string message;
    } boxes[] = {
        {"sixteen.box", "box 1 \\(4 4 1073741824 1073741824\\) of " + dir.file("sixteen.box")},
        {"huge.box", "box 1 \\(4 4 2147483647 2147483647\\) of " + dir.file("huge.box")},
        {"wide.box", "box 1 \\(4 4 20000 20000\\) of " + dir.file("wide.box")},
        {"one_over.box", "box 1 \\(0 0 64 65\\) of " + dir.file("one_over.box")},
    };
    const std::string larger = " is larger than the 64 x 64 micrograph " + dir.file("mic.mrc") + "! Exit now!";
    for (const Cutter& c : cutters())
        for (const auto& b : boxes)
            EXPECT_EXIT((stdout_to_stderr(), c.run(dir.file("mic.mrc"), dir.file(b.box), 0, dir.file("good.mrcs"))),
                        testing::ExitedWithCode(1), "Error in function " + std::string(c.name) + ".*" + b.message + larger)
                << c.name << " " << b.box;

    const struct {
        int size;
        const char* message;
    } sizes[] = {{1 << 30, "particle size 1073741824 is larger than the 64 x 64"},
                 {65, "particle size 65 is larger than the 64 x 64"},
                 {-1, "particle size -1 is below 1"}};
    for (const Cutter& c : cutters()) {
        if (!c.takes_size) continue;
        for (const auto& s : sizes)
            EXPECT_EXIT((stdout_to_stderr(), c.run(dir.file("mic.mrc"), dir.file("ordinary.box"), s.size, "")),
                        testing::ExitedWithCode(1), s.message)
                << c.name << " " << s.size;
    }

    EXPECT_FALSE(exists(dir.file("mic_particles.mrcs")));
    EXPECT_EQ(read_bytes(dir.file("good.mrcs")), good);
}

// The largest sizes that fit are cut: a particle as large as the micrograph
// (made so about box centres, clipped with zeros), and a box of the
// micrograph's size at its corner, which the range test of the buffer
// cut-out refuses, so its slot of the caller's exact buffer is zeroed.
TEST(ParticleToolSizes, ParticlesAsLargeAsTheMicrographAreCut)
{
    TempDir dir;
    const int n = 64;
    const auto mic = ramp((size_t)n * n);
    write_bytes(dir.file("mic.mrc"), raw_mrc(n, n, 1, 2, mic));
    write_text(dir.file("one.box"), "4 4 16 16\n");
    float* st = nullptr;
    stdout_of([&] { st = get_mrcf_data_ptcls(dir.file("mic.mrc").c_str(), dir.file("one.box").c_str(), n, 0); });
    ASSERT_NE(st, nullptr);
    // Centre (12, 12) made 64 wide: top-left (-20, -20).
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int X = x - 20, Y = y - 20;
            const double want = X >= 0 && Y >= 0 ? mic[(size_t)Y * n + X] : 0.0;
            ASSERT_EQ(st[(size_t)y * n + x], want) << x << "," << y;
        }
    std::free(st);

    write_text(dir.file("whole.box"), "0 0 64 64\n");
    std::vector<float> buf((size_t)n * n, NAN);
    stdout_of([&] {
        EXPECT_EQ(
            mrcf_2d_read_ptcls_to_data_from_boxf(buf.data(), dir.file("mic.mrc").c_str(), dir.file("whole.box").c_str()),
            0);
    });
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0.0f), (long)buf.size());
}

#if !defined(__SANITIZE_ADDRESS__)
// A stack that fits the checks but not the memory the process may have ends
// the run with the allocation message naming the stack and its box file.
// (The address sanitizer reserves far more address space than any limit
// here, so the check is left to plain builds.)
TEST(ParticleToolSizes, StackBeyondTheAvailableMemoryEndsCleanly)
{
    TempDir dir;
    const int n = 32, frames = 200;
    write_bytes(dir.file("movie.mrc"), raw_mrc(n, n, frames, 2, std::vector<double>((size_t)n * n * frames, 1.0)));
    write_text(dir.file("many.box"), lines("0 0 32 32", 400));   // 400 x 200 x 32 x 32 floats: 328 MB
    EXPECT_EXIT((stdout_to_stderr(), cap_address_space((rlim_t)128 << 20),
                 get_mrcf_data_ptcls(dir.file("movie.mrc").c_str(), dir.file("many.box").c_str(), 0, 0)),
                testing::ExitedWithCode(1),
                "host memory allocation failed for the particle stack of 400 boxes of 32 x 32 pixels x 200 frames of " +
                    dir.file("many.box"));
}
#endif

// A paste whose "<mic>_prp.mrc" is the particle stack or the reference, by
// name, by another path, by a hard link or a symbolic link, is refused and
// the input keeps its bytes; so are stack files written over a coordinate
// file or a micrograph through a link.
TEST(ParticleToolOutputs, OutputsThatAreInputsAreRefused)
{
    TempDir dir;
    const int n = 32, w = 8;
    const auto stack = raw_mrc(w, w, 2, 2, ramp((size_t)w * w * 2));
    const auto mic = raw_mrc(n, n, 1, 2, ramp((size_t)n * n));
    const std::string prp = dir.file("mic_prp.mrc"), box = dir.file("two.box");
    auto reset = [&] {
        for (const char* f : {"mic_prp.mrc", "stack.mrcs", "ref.mrcs", "two.box", "mic_particles.mrcs"})
            unlink(dir.file(f).c_str());
        write_bytes(dir.file("mic.mrc"), mic);
        write_text(box, "2 2 8 8\n12 10 8 8\n");
    };
    auto cp = [&](const std::string& s) {
        mrcf_x2d_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(), s.c_str(), box.c_str());
    };
    auto norm = [&](const std::string& s, const std::string& r) {
        mrcf_x2d_norm_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(), s.c_str(), r.c_str(), box.c_str());
    };
    const struct {
        const char* what;
        std::function<void()> make;   // makes the input that the output would hit; returns nothing
        std::function<void()> run;
        std::string victim;
    } cases[] = {
        {"stack by name", [&] { write_bytes(prp, stack); }, [&] { cp(prp); }, prp},
        {"stack by ./name", [&] { write_bytes(prp, stack); }, [&] { cp(dir.path + "/./mic_prp.mrc"); }, prp},
        {"stack by hard link",
         [&] {
             write_bytes(prp, stack);
             ASSERT_EQ(link(prp.c_str(), dir.file("stack.mrcs").c_str()), 0);
         },
         [&] { cp(dir.file("stack.mrcs")); }, prp},
        {"reference by symbolic link",
         [&] {
             write_bytes(dir.file("stack.mrcs"), stack);
             write_bytes(prp, stack);
             ASSERT_EQ(symlink(prp.c_str(), dir.file("ref.mrcs").c_str()), 0);
         },
         [&] { norm(dir.file("stack.mrcs"), dir.file("ref.mrcs")); }, prp},
        {"normalised stack by name",
         [&] {
             write_bytes(prp, stack);
             write_bytes(dir.file("ref.mrcs"), stack);
         },
         [&] { norm(prp, dir.file("ref.mrcs")); }, prp},
        {"stack file over its box file",
         [&] { ASSERT_EQ(link(box.c_str(), dir.file("stack.mrcs").c_str()), 0); },
         [&] {
             mrcf_2d_read_ptcls_to_mrcf_from_boxf(dir.file("stack.mrcs").c_str(), dir.file("mic.mrc").c_str(),
                                                  box.c_str());
         },
         box},
        {"particles over the micrograph",
         [&] { ASSERT_EQ(link(dir.file("mic.mrc").c_str(), dir.file("mic_particles.mrcs").c_str()), 0); },
         [&] { mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mic.mrc").c_str(), box.c_str(), 0, 0); },
         dir.file("mic.mrc")},
    };
    for (const auto& c : cases) {
        reset();
        c.make();
        const auto before = read_bytes(c.victim);
        ASSERT_FALSE(before.empty()) << c.what;
        EXPECT_EXIT((stdout_to_stderr(), c.run()), testing::ExitedWithCode(1), "would destroy the input") << c.what;
        EXPECT_EQ(read_bytes(c.victim), before) << c.what;
    }
}

// A stack file whose input is refused (a truncated micrograph, a box larger
// than it) leaves an earlier good stack file of that name as it was.
TEST(ParticleToolOutputs, RefusedInputLeavesAnEarlierStackFileWhole)
{
    TempDir dir;
    const int n = 32;
    auto micb = raw_mrc(n, n, 1, 2, ramp((size_t)n * n));
    write_bytes(dir.file("mic.mrc"), micb);
    micb.resize(micb.size() - 100);
    write_bytes(dir.file("short.mrc"), micb);
    write_text(dir.file("two.box"), "2 2 8 8\n12 10 8 8\n");
    write_text(dir.file("big.box"), "2 2 40 8\n");
    const std::string out = dir.file("out.mrcs");
    stdout_of([&] {
        ASSERT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), dir.file("mic.mrc").c_str(),
                                                      dir.file("two.box").c_str()),
                  0);
    });
    const auto good = read_bytes(out);
    ASSERT_EQ(good.size(), 1024u + 4u * 8 * 8 * 2);
    const struct {
        const char *mic, *box, *message;
    } cases[] = {{"short.mrc", "two.box", "cannot use MRC file"}, {"mic.mrc", "big.box", "is larger than the 32 x 32"}};
    for (const auto& c : cases)
        EXPECT_EXIT((stdout_to_stderr(), mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), dir.file(c.mic).c_str(),
                                                                             dir.file(c.box).c_str())),
                    testing::ExitedWithCode(1), c.message)
            << c.mic;
    EXPECT_EQ(read_bytes(out), good);
}

// The stack files state their own sizes, the micrograph's pixel size over
// those sizes, and the statistics of the values written, whatever the
// micrograph's header said about its own data.
TEST(ParticleToolOutputs, StackHeadsDescribeTheStack)
{
    TempDir dir;
    const int nx = 40, ny = 30, w = 8, h = 6;
    const auto mic = ramp((size_t)nx * ny);
    auto micb = raw_mrc(nx, ny, 1, 2, mic);
    // 1.5 A/px in x and y, 2 A between sections; stale statistics.
    put_at<int32_t>(micb, 28, nx);
    put_at<int32_t>(micb, 32, ny);
    put_at<int32_t>(micb, 36, 1);
    put_at<float>(micb, 40, 1.5f * nx);
    put_at<float>(micb, 44, 1.5f * ny);
    put_at<float>(micb, 48, 2.0f);
    put_at<float>(micb, 76, -1000.0f);
    put_at<float>(micb, 80, 1000.0f);
    put_at<float>(micb, 84, 7.0f);
    put_at<float>(micb, 216, 99.0f);
    write_bytes(dir.file("mic.mrc"), micb);
    // The third box ends on the right edge: refused by the buffer cut-out.
    write_text(dir.file("b.box"), "2 3 8 6\n20 20 8 6\n32 3 8 6\n");

    // Min, max and mean of particles at the corners, zeros for a refused one.
    auto stats = [&](const std::vector<std::pair<int, int>>& corners, int empty) {
        std::vector<double> v;
        for (auto c : corners)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) v.push_back(mic[(size_t)(c.second + y) * nx + c.first + x]);
        v.insert(v.end(), (size_t)empty * w * h, 0.0);
        double s = 0;
        for (double x : v) s += x;
        return std::vector<double>{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                                   s / v.size()};
    };
    auto expect_head = [&](const std::vector<unsigned char>& b, int nz, const std::vector<double>& st) {
        ASSERT_GE(b.size(), 1024u);
        EXPECT_EQ(get_at<int32_t>(b, 0), w);
        EXPECT_EQ(get_at<int32_t>(b, 4), h);
        EXPECT_EQ(get_at<int32_t>(b, 8), nz);
        EXPECT_EQ(get_at<int32_t>(b, 12), 2);
        EXPECT_EQ(get_at<int32_t>(b, 28), w);
        EXPECT_EQ(get_at<int32_t>(b, 32), h);
        EXPECT_EQ(get_at<int32_t>(b, 36), nz);
        EXPECT_FLOAT_EQ(get_at<float>(b, 40), 1.5f * w);
        EXPECT_FLOAT_EQ(get_at<float>(b, 44), 1.5f * h);
        EXPECT_FLOAT_EQ(get_at<float>(b, 48), 2.0f * nz);
        EXPECT_EQ(get_at<float>(b, 76), st[0]);
        EXPECT_EQ(get_at<float>(b, 80), st[1]);
        EXPECT_NEAR(get_at<float>(b, 84), st[2], 1e-5);
        EXPECT_EQ(get_at<float>(b, 216), 0.0f);   // no stale spread
        EXPECT_EQ(b.size(), 1024u + 4u * w * h * nz);
    };

    stdout_of([&] {
        ASSERT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(dir.file("p.mrcs").c_str(), dir.file("mic.mrc").c_str(),
                                                      dir.file("b.box").c_str()),
                  0);
    });
    expect_head(read_bytes(dir.file("p.mrcs")), 3, stats({{2, 3}, {20, 20}}, 1));

    // The clipping cut-out takes the third box too (it fits exactly).
    stdout_of([&] {
        ASSERT_EQ(mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mic.mrc").c_str(), dir.file("b.box").c_str(), 0, 0),
                  0);
    });
    expect_head(read_bytes(dir.file("mic_particles.mrcs")), 3, stats({{2, 3}, {20, 20}, {32, 3}}, 0));

    // Pasting the particles back gives the micrograph, with its statistics.
    stdout_of([&] {
        ASSERT_EQ(mrcf_x2d_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(), dir.file("mic_particles.mrcs").c_str(),
                                                  dir.file("b.box").c_str()),
                  0);
    });
    const auto prp = read_bytes(dir.file("mic_prp.mrc"));
    ASSERT_EQ(prp.size(), 1024u + 4u * nx * ny);
    double s = 0;
    for (double v : mic) s += v;
    EXPECT_EQ(get_at<float>(prp, 76), *std::min_element(mic.begin(), mic.end()));
    EXPECT_EQ(get_at<float>(prp, 80), *std::max_element(mic.begin(), mic.end()));
    EXPECT_NEAR(get_at<float>(prp, 84), s / mic.size(), 1e-5);
}

// The pasted micrograph states its own grid, as every other tool's output
// does: sampling equal to its sizes and a cell of its sizes times the
// micrograph's pixel size (0, finite, where the micrograph states none), and
// no stale spread; the micrograph's own sampling is not copied.
TEST(ParticleToolOutputs, PastedMicrographStatesItsOwnGrid)
{
    TempDir dir;
    const int n = 32;
    struct Head {
        const char* what;
        int32_t m;       // sampling of each axis in the micrograph's head
        float cell;      // cell of each axis
        double pixel;    // the pixel size it states (0: none)
    };
    const Head heads[] = {{"sampling twice the size", 64, 96.0f, 1.5}, {"no sampling", 0, 32.0f, 0.0}};
    struct Paste {
        const char* name;
        std::function<int(const std::string& mic, const std::string& stack, const std::string& box)> run;
    };
    const Paste pastes[] = {
        {"plain", [](const std::string& m, const std::string& s, const std::string& b) {
             return mrcf_x2d_cp_ptcls_to_micrograph(m.c_str(), s.c_str(), b.c_str());
         }},
        {"normalised", [](const std::string& m, const std::string& s, const std::string& b) {
             return mrcf_x2d_norm_cp_ptcls_to_micrograph(m.c_str(), s.c_str(), s.c_str(), b.c_str());
         }},
    };
    write_bytes(dir.file("stack.mrcs"), raw_mrc(8, 8, 2, 2, ramp(128)));
    write_text(dir.file("b.box"), "2 3 8 8\n20 10 8 8\n");
    for (const Head& hd : heads)
        for (const Paste& p : pastes) {
            SCOPED_TRACE(std::string(hd.what) + ", " + p.name);
            auto mic = raw_mrc(n, n, 1, 2, ramp((size_t)n * n));
            for (int axis = 0; axis < 3; ++axis) {
                put_at<int32_t>(mic, 28 + 4 * axis, hd.m);
                put_at<float>(mic, 40 + 4 * axis, hd.cell);
            }
            put_at<float>(mic, 216, 999.0f);
            write_bytes(dir.file("mic.mrc"), mic);
            int status = -1;
            stdout_of([&] { status = p.run(dir.file("mic.mrc"), dir.file("stack.mrcs"), dir.file("b.box")); });
            ASSERT_EQ(status, 0);
            const auto b = read_bytes(dir.file("mic_prp.mrc"));
            ASSERT_EQ(b.size(), 1024u + 4u * n * n);
            const int sizes[3] = {n, n, 1};
            for (int axis = 0; axis < 3; ++axis) {
                EXPECT_EQ(get_at<int32_t>(b, 28 + 4 * axis), sizes[axis]) << axis;
                const float cell = get_at<float>(b, 40 + 4 * axis);
                EXPECT_TRUE(std::isfinite(cell)) << axis;
                EXPECT_FLOAT_EQ(cell, (float)(sizes[axis] * hd.pixel)) << axis;
            }
            EXPECT_EQ(get_at<float>(b, 216), 0.0f);
        }
}
