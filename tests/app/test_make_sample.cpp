// The synthetic-sample maker: its files read back by plain byte offsets, and
// its CTF convention is the engine's: the tiled spectrum of a sample matches
// the CTF model with the true angle far better than a mirrored or rotated one.
#include "ctf/ctf_model.h"
#include "spectra/tiled_spectrum.h"

#include "../mrc_bytes.h"
#include "../ref_stats.h"
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using mrc_bytes::f32;
using mrc_bytes::i32;
using ref_stats::pearson;

const std::string kTool = std::string(ZENK_BUILD_DIR) + "/make_sample";

// Runs the tool; returns its exit status and its standard output.
int run_tool(const std::string& args, std::string& out)
{
    // Standard error is discarded, so out holds only what the tool prints to standard output, such
    // as its truth line.
    const apptest::RunResult r = apptest::run_command(kTool + " " + args + " 2>/dev/null");
    out = r.out;
    return r.status;
}

bool tool_present()
{
    return access(kTool.c_str(), X_OK) == 0;
}

} // namespace

TEST(MakeSample, HeaderDataAndTruthLine)
{
    if (!tool_present()) GTEST_SKIP() << "make_sample not built";
    const apptest::ScratchDir scratch;
    const std::string& dir = scratch.path;
    struct Case { int nx, ny, nz, mode; };
    // The cases cover a float image with unequal sides, a three-frame 16-bit stack and a two-frame
    // float image whose width of 130 is not a power of two.
    const Case cases[] = {{256, 192, 1, 2}, {128, 128, 3, 1}, {130, 96, 2, 2}};
    for (const Case& c : cases) {
        const std::string f = dir + "/s.mrc";
        std::string out;
        char args[512];
        snprintf(args, sizeof args, "--out %s --nx %d --ny %d --nz %d --mode %d --defu 18000 --defv 17000 --angle -12.5 --phase 30",
                 f.c_str(), c.nx, c.ny, c.nz, c.mode);
        ASSERT_EQ(run_tool(args, out), 0);
        // The truth line echoes the requested CTF with two decimals, including the negative angle.
        EXPECT_EQ(out, "truth: defU=18000.00 defV=17000.00 angle=-12.50 phase=30.00\n");
        const auto b = mrc_bytes::read_bytes(f);
        const size_t n = (size_t)c.nx * c.ny;
        const size_t bpv = c.mode == 2 ? 4 : 2;
        // The file is exactly the header plus the voxel data. For 256 x 192 x 1 in mode 2 that is
        // 1024 + 196608 = 197632 bytes.
        ASSERT_EQ(b.size(), 1024 + n * c.nz * bpv);
        EXPECT_EQ(i32(b, 0), c.nx);
        EXPECT_EQ(i32(b, 4), c.ny);
        EXPECT_EQ(i32(b, 8), c.nz);
        EXPECT_EQ(i32(b, 12), c.mode);
        EXPECT_EQ(memcmp(&b[208], "MAP ", 4), 0);
        std::vector<double> v(n * c.nz);
        for (size_t i = 0; i < v.size(); i++) v[i] = mrc_bytes::raw_voxel(b, c.mode, i);
        double mn = v[0], mx = v[0], sum = 0;
        for (double x : v) mn = std::min(mn, x), mx = std::max(mx, x), sum += x;
        // The header's minimum, maximum and mean words must describe all frames together. The mean
        // may differ by one thousandth of the value range.
        EXPECT_EQ(f32(b, 76), (float)mn);
        EXPECT_EQ(f32(b, 80), (float)mx);
        EXPECT_NEAR(f32(b, 84), sum / v.size(), 1e-3 * (mx - mn));
        if (c.nz > 1) {
            // Frames share the filtered signal (snr 1) and differ in their noise.
            std::vector<double> a(v.begin(), v.begin() + n), d(v.begin() + n, v.begin() + 2 * n);
            // With equal signal and noise power in each frame, two frames should correlate near
            // 0.5, so values outside 0.3 to 0.7 mean the shared signal or the separate noise is
            // wrong.
            const double r = pearson(a, d);
            EXPECT_GT(r, 0.3);
            EXPECT_LT(r, 0.7);
        }
    }
    std::string out;
    // A run without --out must fail, and so must a run with an unknown option.
    EXPECT_NE(run_tool("--nx 64", out), 0);
    EXPECT_NE(run_tool("--out " + dir + "/x.mrc --nx 64 --ny 64 --bogus 1", out), 0);
}

// The header states the pixel size the sample was made with: sampling equal
// to the sizes, cell lengths of sizes times --apix (MRC2014 words 8-13).
TEST(MakeSample, HeaderStatesThePixelSize)
{
    if (!tool_present()) GTEST_SKIP() << "make_sample not built";
    const apptest::ScratchDir scratch;
    struct Case { const char* apix_arg; double apix; int nx, ny, nz; };
    // The first case gives no --apix, so the header must carry the tool's default pixel size of
    // 1.34.
    const Case cases[] = {{"", 1.34, 64, 48, 1}, {"--apix 0.83", 0.83, 64, 64, 2}, {"--apix 2.5", 2.5, 96, 64, 1}};
    for (const Case& c : cases) {
        const std::string f = scratch / "px.mrc";
        char args[512];
        snprintf(args, sizeof args, "--out %s --nx %d --ny %d --nz %d %s", f.c_str(), c.nx, c.ny, c.nz, c.apix_arg);
        std::string out;
        ASSERT_EQ(run_tool(args, out), 0) << args;
        const auto b = mrc_bytes::read_bytes(f);
        ASSERT_GE(b.size(), 1024u);
        const int sizes[3] = {c.nx, c.ny, c.nz};
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_EQ(i32(b, 28 + 4 * axis), sizes[axis]) << args << " axis " << axis;
            const double cell = f32(b, 40 + 4 * axis);
            // Cell length divided by size gives the pixel size. For example, 96 x 2.5 = 240, and
            // 240 / 96 = 2.5.
            EXPECT_NEAR(cell / sizes[axis], c.apix, 1e-6 * c.apix) << args << " axis " << axis;
        }
    }
}

// The tiled spectrum of a sample against the engine's CTF model: the true
// angle wins clearly over the mirrored angle and over a 90-degree turn.
TEST(MakeSample, ConventionMatchesTheCtfModel)
{
    if (!tool_present()) GTEST_SKIP() << "make_sample not built";
    const apptest::ScratchDir scratch;
    const std::string& dir = scratch.path;
    const std::string f = dir + "/conv.mrc";
    // nxh is the width of the half spectrum of one box: 256 / 2 + 1 = 129 columns, each box tall.
    const int nx = 1024, ny = 1024, box = 256, nxh = box / 2 + 1;
    const float apix = 1.5f, U = 22000.0f, V = 17000.0f, A = 35.0f;
    std::string out;
    char args[512];
    snprintf(args, sizeof args, "--out %s --nx %d --ny %d --apix %g --defu %g --defv %g --angle %g --bfac 20 --snr 2",
             f.c_str(), nx, ny, apix, U, V, A);
    ASSERT_EQ(run_tool(args, out), 0);
    const auto b = mrc_bytes::read_bytes(f);
    ASSERT_EQ(b.size(), 1024u + 4u * nx * ny);
    const std::vector<float> img = mrc_bytes::floats(b, 1024, (size_t)nx * ny);

    float *d_img, *d_bg, *d_raw, *d_model;
    cudaMalloc(&d_img, img.size() * 4);
    cudaMalloc(&d_bg, (size_t)nxh * box * 4);
    cudaMalloc(&d_raw, (size_t)nxh * box * 4);
    cudaMalloc(&d_model, (size_t)nxh * box * 4);
    cudaMemcpy(d_img, img.data(), img.size() * 4, cudaMemcpyHostToDevice);
    // The image is reduced to one box-sized spectrum. The test then reads that spectrum from the
    // second buffer and compares it with the model.
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(d_img, d_bg, d_raw, nx, ny, box, box, box / 2, box / 12);
    std::vector<float> spec((size_t)nxh * box), model((size_t)nxh * box);
    cudaMemcpy(spec.data(), d_bg, spec.size() * 4, cudaMemcpyDeviceToHost);

    // The score is the Pearson correlation over only the pixels where the simulated model is
    // non-zero, so pixels the model leaves at zero do not count.
    auto score = [&](float angle, float u, float v) {
        hcuda_ctf_mod_simulate_2d_half(d_model, apix, nxh, box, 0.0f, 300.0f, 2.7f, 0.1f, u, v, angle, 0.0f, 30.0f, 5.0f);
        cudaMemcpy(model.data(), d_model, model.size() * 4, cudaMemcpyDeviceToHost);
        std::vector<double> a, m;
        for (size_t i = 0; i < model.size(); i++)
            if (model[i] != 0.0f) a.push_back(spec[i]), m.push_back(model[i]);
        return pearson(a, m);
    };
    const double good = score(A, U, V);
    const double mirrored = score(-A, U, V);
    // Adding 90 degrees with U and V unchanged gives the same CTF as swapping U and V at the true
    // angle, so this score tests the swapped astigmatism.
    const double turned = score(A + 90.0f, U, V);
    EXPECT_GT(good, 0.4);
    // A margin of 0.2 requires the true angle to win clearly, not by noise, over both wrong
    // conventions.
    EXPECT_GT(good, mirrored + 0.2);
    EXPECT_GT(good, turned + 0.2);
    cudaFree(d_img);
    cudaFree(d_bg);
    cudaFree(d_raw);
    cudaFree(d_model);
}
