// The diagnostic image and the B-factor line hold finite numbers only: band
// tests of the model half and of the B-factor estimate, a blank model half
// where the model has nothing to show, a refused image for a non-finite
// spectrum, and a B-factor line that says when no estimate was made.
#include "ctf/ctf_display.h"
#include "ctf/ctf_epa.h"

#include "../mrc_bytes.h"
#include "../test_files.h"
#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fit_synth::Dev;

// Whole radii k = 1 .. box/2 whose frequency k / (box apix) lies in
// [1/resL, 1/resH], in double precision.
int rings_in_band(double apix, int box, double resL, double resH)
{
    int n = 0;
    for (int k = 1; k <= box / 2; k++) {
        const double s = k / (box * apix);
        n += s >= 1.0 / resL && s <= 1.0 / resH;
    }
    return n;
}

} // namespace

TEST(OutputGuards, DisplayBandCountsTheRingsInsideIt)
{
    struct Case {
        float apix;
        int box;
        float resL, resH;
        int rings;  // -1: many, compared with the double loop only
    } cases[] = {
        {1.0f, 512, 100.0f, 100.0f, 0},    // zero width between rings 5 and 6
        {1.0f, 1000, 100.0f, 100.0f, 1},   // zero width exactly on ring 10
        {1.0f, 1024, 100.0f, 90.0f, 1},    // ring 11 only
        {1.0f, 512, 100.0f, 90.0f, 0},     // the same band between rings 5 and 6
        {1.0f, 512, 2.1f, 2.0f, 13},       // rings 244 .. 256, Nyquist included
        {1.0f, 512, 100.0f, 200.0f, 0},    // reversed limits hold nothing
        {1.34f, 1024, 100.0f, 2.78f, -1},  // the default band
    };
    for (const Case& c : cases) {
        const int got = ctf_display_band_rings(c.apix, c.box, c.resL, c.resH);
        EXPECT_EQ(got, rings_in_band(c.apix, c.box, c.resL, c.resH)) << c.box << " " << c.resL << " " << c.resH;
        if (c.rings >= 0) {
            EXPECT_EQ(got, c.rings) << c.box << " " << c.resL << " " << c.resH;
        }
    }
}

TEST(OutputGuards, BfactorBandCountsItsProfileSamples)
{
    // Samples i = floor(2 (n-1) apix / resL) .. floor(2 (n-1) apix / resH) - 1, at most n.
    struct Case {
        float apix;
        int n;
        float a, b;
        int samples;
    } cases[] = {
        {1.0f, 2049, 15.0f, 6.0f, 682 - 273},  // box 1024, 4-fold oversampling
        {1.0f, 2049, 6.0f, 15.0f, 682 - 273},  // either order
        {1.0f, 2049, 15.0f, 15.0f, 0},
        {8.0f, 1025, 16.0f, 15.0f, 1},          // 1024 .. 1092, cut at the profile's end
        {8.0f, 1025, 16.0f, 16.0f, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bfac_band_samples(c.apix, c.n, c.a, c.b), c.samples) << c.a << " " << c.b;
    // One sample gives no slope.
    std::vector<float> profile(1025, 1.0f);
    EXPECT_TRUE(std::isnan(bfac_estimation_from_epa_1d2(profile.data(), 8.0f, 1025, 16.0f, 15.0f)));
}

// With a band that holds too few samples the log gets a line saying so, and
// no B_FACTOR line; with a usable band the number, finite.
TEST(OutputGuards, BfactorLineIsAFiniteNumberOrSaysItWasNotEstimated)
{
    const int box = 64, nxh = box / 2 + 1, ny = box;
    const float apix = 1.0f;
    // A raw log spectrum falling as -B s^2 / 4 with B = 80.
    const auto half = ctf_ref::make_half(nxh, ny, apix, [](double s, double) { return -20.0 * s * s; });
    Dev d(half);
    const std::string dir = test_files::temp_dir("bline");
    std::string path = dir + "/m.mrc";
    struct Case {
        float B_resL, B_resH;
        bool estimated;
    } cases[] = {{15.0f, 6.0f, true}, {15.0f, 15.0f, false}, {16.0f, 16.0f, false}};
    for (const Case& c : cases) {
        FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        float res = 20.0f;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ctf_epa_1d_ccf_B_estimation(log, &path[0], res, 20.0f, d.p, d.p, 4, apix, nxh, ny, 0.0f, 300.0f,
                                              2.7f, 0.1f, 20000.0f, 20000.0f, 0.0f, 50.0f, 2.1f, c.B_resL, c.B_resH, 1),
                  0);
        const std::string out = testing::internal::GetCapturedStdout();
        std::rewind(log);
        std::string text;
        for (int ch; (ch = std::fgetc(log)) != EOF;) text.push_back((char)ch);
        std::fclose(log);
        const size_t at = text.find("Estimated Bfactor: B_FACTOR  ");
        if (c.estimated) {
            ASSERT_NE(at, std::string::npos) << text;
            const double B = std::strtod(text.c_str() + at + 29, nullptr);
            EXPECT_NEAR(B, 80.0, 4.0) << text;  // the equiphase walk's window weights it a little
            EXPECT_EQ(text.find("not estimated"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("B_FACTOR"), std::string::npos) << text;
            char line[160];
            std::snprintf(line, sizeof line, "Bfactor not estimated: the band from %.2f to %.2f A gives no finite estimate.\n",
                          (double)c.B_resL, (double)c.B_resH);
            EXPECT_NE(text.find(line), std::string::npos) << text;
            EXPECT_NE(out.find(line), std::string::npos) << out;
            EXPECT_EQ(out.find("Estimated Bfactor"), std::string::npos) << out;
        }
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    }
    unlink((dir + "/m_EPA.log").c_str());
    rmdir(dir.c_str());
}

// A model that overflows or vanishes in the display band leaves the model
// half blank at its mean level; every pixel and header statistic is finite.
TEST(OutputGuards, ModelWithoutSpreadIsDrawnBlank)
{
    const int box = 64, nxh = box / 2 + 1, h = box / 2;
    const std::string dir = test_files::temp_dir("blank");
    std::string name = dir + "/m.mrc";
    char* files[2] = {&name[0], nullptr};
    for (float bfac : {1e9f, -1e5f}) {
        ZENK_Para para;
        para.boxsize = box;
        para.apix = 1.0f;
        para.resH = 4.0f;
        para.ctfout_resL = 100.0f;
        para.ctfout_resH = 2.1f;
        para.ctfout_bfac = bfac;
        para.plot_res_ring = 0;
        para.files = files;
        para.nfiles = 1;
        CTF_INFO info{};
        info.defocus_U = info.defocus_V = 20000.0f;
        info.res_limit = 8.0f;
        auto half = ctf_ref::make_half(nxh, box, para.apix, [](double s, double th) { return std::sin(300 * s + th); });
        testing::internal::CaptureStdout();
        EXPECT_EQ(zenk_write_ctfout(half.data(), &info, &para, 0), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Warning in function zenk_write_ctfout(), file ctf on line "), std::string::npos) << out;
        EXPECT_NE(out.find("has no finite spread; its half of " + dir + "/m.ctf is left blank!\n"), std::string::npos) << out;

        const auto bytes = mrc_bytes::read_bytes(dir + "/m.ctf");
        ASSERT_EQ(bytes.size(), 1024u + 4u * box * box);
        for (size_t off : {76, 80, 84}) EXPECT_TRUE(std::isfinite(mrc_bytes::f32(bytes, off))) << off;
        const auto img = mrc_bytes::floats(bytes, 1024, (size_t)box * box);
        // The model level: mean 2 sqrt(resH pi / (4 apix)) / pi.
        const float level = (float)(2.0 * std::sqrt(4.0 * fit_synth::kPi / 4.0) / fit_synth::kPi);
        bool measured_varies = false;
        for (int i = 0; i < box; i++)
            for (int j = 0; j < box; j++) {
                const float v = img[(size_t)i * box + j];
                ASSERT_TRUE(std::isfinite(v)) << i << " " << j;
                if (j < h - 1) ASSERT_EQ(v, level) << i << " " << j;
                else measured_varies |= v != img[(size_t)i * box + h];
            }
        EXPECT_TRUE(measured_varies);
    }
    unlink((dir + "/m.ctf").c_str());
    rmdir(dir.c_str());
}

// A measured spectrum with a value that is not a finite number is no result:
// the writer answers -1 with a warning and creates no file.
TEST(OutputGuards, NonFiniteSpectrumWritesNoImage)
{
    const int box = 64, nxh = box / 2 + 1;
    const std::string dir = test_files::temp_dir("nanspec");
    std::string name = dir + "/m.mrc";
    char* files[2] = {&name[0], nullptr};
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        ZENK_Para para;
        para.boxsize = box;
        para.files = files;
        para.nfiles = 1;
        CTF_INFO info{};
        info.defocus_U = info.defocus_V = 20000.0f;
        info.res_limit = 8.0f;
        std::vector<float> half((size_t)nxh * box);
        for (size_t k = 0; k < half.size(); k++) half[k] = (float)(k % 7);
        half[(size_t)nxh * 40 + 9] = bad;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zenk_write_ctfout(half.data(), &info, &para, 0), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Warning in function zenk_write_ctfout(), file ctf on line "), std::string::npos) << out;
        EXPECT_NE(out.find("The spectrum of " + name + " holds values that are not finite numbers; " + dir +
                           "/m.ctf is not written!\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(mrc_bytes::readable(dir + "/m.ctf"));
    }
    rmdir(dir.c_str());
}

// A half without spread shows nothing: the measured half of a flat spectrum
// takes its mean level 2/pi, and the model half is still normalised.
TEST(OutputGuards, FlatMeasuredHalfTakesItsLevel)
{
    const size_t n = 33 * 64;
    std::vector<float> model(n), measured(n, 3.0f);
    for (size_t k = 0; k < n; k++) model[k] = (float)(k % 5);
    EXPECT_TRUE(host_2d_half_display_levels(model.data(), measured.data(), n, 1.0f, 4.0f));
    for (float v : measured) ASSERT_EQ(v, 0.63661975f);
    double m = 0;
    for (float v : model) m += v;
    EXPECT_NEAR(m / n, 2.0 * std::sqrt(fit_synth::kPi) / fit_synth::kPi, 1e-5);
    std::vector<float> flat(n, 0.0f);
    EXPECT_FALSE(host_2d_half_display_levels(flat.data(), measured.data(), n, 1.0f, 4.0f));
}
