// The bands of the diagnostic image (--ctfout_resL/H) and of the B-factor
// estimate (--B_resL/H): ordered once the pixel size is final, replaced when
// they hold no frequency of the fitted box, and, end to end, a done
// micrograph whose log, ".ctf" image and STAR row hold finite numbers only.
#include "app/zenk_checks.h"

#include "../mrc_bytes.h"
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using apptest::read_file;
using apptest::ScratchDir;

namespace {

char g_name[] = "m.mrc";
char g_prog[] = "zenk";
char* g_files[] = {g_name, nullptr};
char* g_argv[] = {g_prog, nullptr};

// A default configuration with one micrograph, changed by set, then run
// through check (the configuration checks, or the band check of the fitted
// box); returns the console output.
std::string checked(ZENK_Para& p, const std::function<void(ZENK_Para&)>& set,
                    const std::function<void(ZENK_Para&)>& check)
{
    p = ZENK_Para();
    p.files = g_files;
    p.nfiles = 1;
    set(p);
    testing::internal::CaptureStdout();
    check(p);
    return testing::internal::GetCapturedStdout();
}

void configuration_checks(ZENK_Para& p) { Zenk_check_parameters(1, g_argv, &p); }
void band_check(ZENK_Para& p) { check_resolution_bands(&p); }

// Is the word how printf writes a value that is not a finite number?
bool non_finite_word(std::string w)
{
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back())) && w.back() != '.') w.pop_back();
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
    return w == "nan" || w == "inf" || w == "infinity";
}

} // namespace

// Reversed limits are swapped and limits finer than Nyquist raised to it,
// with the pixel size the checks leave; the unset high limit of the image
// follows that pixel size.
TEST(OutputBands, ConfigurationOrdersTheBandsWithTheFinalPixelSize)
{
    const std::string swap_ctfout = "Warning: ctfout_resL smaller than ctfout_resH, swapping them ...\n";
    const std::string swap_b = "Warning: B_resL smaller than B_resH, swapping them ...\n";
    struct Case {
        const char* what;
        std::function<void(ZENK_Para&)> set;
        float ctfout_resL, ctfout_resH, B_resL, B_resH;
        std::string warning;  // printed once; "" for none about the bands
    } cases[] = {
        {"apix -1, reset to 1.34", [](ZENK_Para& q) { q.apix = -1.0f; }, 100.0f, 2.78f, 15.0f, 6.0f, ""},
        {"apix 1e10, reset to 1.34", [](ZENK_Para& q) { q.apix = 1e10f; }, 100.0f, 2.78f, 15.0f, 6.0f, ""},
        {"ctfout_resH 200", [](ZENK_Para& q) { q.apix = 1.0f; q.ctfout_resH = 200.0f; q.ctfout_resH_given = 1; },
         200.0f, 100.0f, 15.0f, 6.0f, swap_ctfout},
        {"ctfout_resH 3 stays", [](ZENK_Para& q) { q.ctfout_resH = 3.0f; q.ctfout_resH_given = 1; },
         100.0f, 3.0f, 15.0f, 6.0f, ""},
        {"ctfout_resL 0", [](ZENK_Para& q) { q.apix = 1.0f; q.ctfout_resL = 0.0f; }, 2.1f, 2.0f, 15.0f, 6.0f,
         swap_ctfout},
        {"B 6 and 15", [](ZENK_Para& q) { q.B_resL = 6.0f; q.B_resH = 15.0f; }, 100.0f, 2.78f, 15.0f, 6.0f, swap_b},
        {"B below Nyquist", [](ZENK_Para& q) { q.apix = 1.0f; q.B_resL = 1.0f; q.B_resH = 0.5f; }, 100.0f, 2.1f,
         2.0f, 2.0f, ""},
        {"apix 8", [](ZENK_Para& q) { q.apix = 8.0f; }, 100.0f, 16.1f, 16.0f, 16.0f, ""},
    };
    for (const Case& c : cases) {
        ZENK_Para p;
        const std::string out = checked(p, c.set, configuration_checks);
        EXPECT_FLOAT_EQ(p.ctfout_resL, c.ctfout_resL) << c.what;
        EXPECT_FLOAT_EQ(p.ctfout_resH, c.ctfout_resH) << c.what;
        EXPECT_FLOAT_EQ(p.B_resL, c.B_resL) << c.what;
        EXPECT_FLOAT_EQ(p.B_resH, c.B_resH) << c.what;
        for (const std::string& w : {swap_ctfout, swap_b})
            EXPECT_EQ(apptest::count_of(out, w), w == c.warning ? 1u : 0u) << c.what << "\n" << out;
    }
}

// Once the box is fitted: a band without a frequency of that box takes the
// default band limited to Nyquist, with a warning naming the options; a
// B-factor band left empty even so is reported as not estimated.
TEST(OutputBands, BandsWithoutFrequenciesOfTheFittedBoxTakeTheDefault)
{
    struct Case {
        const char* what;
        std::function<void(ZENK_Para&)> set;
        float ctfout_resL, ctfout_resH, B_resL, B_resH;
        std::string out;
    } cases[] = {
        {"defaults", [](ZENK_Para&) {}, 100.0f, 4.0f, 15.0f, 6.0f, ""},
        {"image band 100-100 at box 512",
         [](ZENK_Para& q) { q.apix = 1.0f; q.boxsize = 512; q.ctfout_resL = q.ctfout_resH = 100.0f; }, 100.0f, 2.1f,
         15.0f, 6.0f,
         "Warning: empty band --ctfout_resL 100.00 --ctfout_resH 100.00! No frequency ring of the 512-pixel spectrum "
         "box lies in it. Set them as default 100.00 and 2.10. \n"},
        {"image band 100-90 holds ring 11 of box 1024",
         [](ZENK_Para& q) { q.apix = 1.0f; q.ctfout_resH = 90.0f; }, 100.0f, 90.0f, 15.0f, 6.0f, ""},
        {"image band 100-90 holds no ring of box 512",
         [](ZENK_Para& q) { q.apix = 1.0f; q.boxsize = 512; q.ctfout_resH = 90.0f; }, 100.0f, 2.1f, 15.0f, 6.0f,
         "Warning: empty band --ctfout_resL 100.00 --ctfout_resH 90.00! No frequency ring of the 512-pixel spectrum "
         "box lies in it. Set them as default 100.00 and 2.10. \n"},
        {"B band 15-15", [](ZENK_Para& q) { q.apix = 1.0f; q.boxsize = 512; q.B_resH = 15.0f; }, 100.0f, 4.0f, 15.0f,
         6.0f,
         "Warning: empty band --B_resL 15.00 --B_resH 15.00! It holds fewer than two samples of the equiphase "
         "average of the 512-pixel spectrum box. Set them as default 15.00 and 6.00. \n"},
        {"B band at apix 8",
         [](ZENK_Para& q) { q.apix = 8.0f; q.boxsize = 512; q.ctfout_resH = 16.1f; q.B_resL = q.B_resH = 16.0f; },
         100.0f, 16.1f, 16.0f, 16.0f,
         "Warning: empty band --B_resL 16.00 --B_resH 16.00! It holds fewer than two samples of the equiphase "
         "average of the 512-pixel spectrum box. The default band limited to Nyquist, 16.00 and 16.00, holds none "
         "either: the B-factor is not estimated. \n"},
        {"B band 15-15 without the estimate", [](ZENK_Para& q) { q.B_resH = 15.0f; q.estimate_B = 0; }, 100.0f,
         4.0f, 15.0f, 15.0f, ""},
    };
    for (const Case& c : cases) {
        ZENK_Para p;
        EXPECT_EQ(checked(p, c.set, band_check), c.out) << c.what;
        EXPECT_FLOAT_EQ(p.ctfout_resL, c.ctfout_resL) << c.what;
        EXPECT_FLOAT_EQ(p.ctfout_resH, c.ctfout_resH) << c.what;
        EXPECT_FLOAT_EQ(p.B_resL, c.B_resL) << c.what;
        EXPECT_FLOAT_EQ(p.B_resH, c.B_resH) << c.what;
    }
}

// End to end on a 512-pixel micrograph (1 A per pixel): every option set
// that used to give a half-NaN ".ctf" image or "B_FACTOR nan" now gives a
// done micrograph whose outputs hold finite numbers only. The image's model
// half shows its band and nothing outside it (blank where the model has no
// spread), and the log's B-factor line is a number or says it was not
// estimated.
TEST(OutputBands, DoneMicrographsHoldFiniteValuesOnly)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "m.mrc", 512));
    struct Case {
        std::vector<std::string> args;
        float apix, ctfout_resL, ctfout_resH;  // final values
        bool model_blank, b_estimated;
        std::string warning;
    } cases[] = {
        {{"--ctfout_resH", "100"}, 1.0f, 100.0f, 2.1f, false, true,
         "Warning: empty band --ctfout_resL 100.00 --ctfout_resH 100.00!"},
        {{"--ctfout_resH", "200"}, 1.0f, 200.0f, 100.0f, false, true,
         "Warning: ctfout_resL smaller than ctfout_resH, swapping them ...\n"},
        {{"--ctfout_resL", "0"}, 1.0f, 2.1f, 2.0f, false, true,
         "Warning: ctfout_resL smaller than ctfout_resH, swapping them ...\n"},
        {{"--apix", "-1"}, 1.34f, 100.0f, 2.78f, false, true, "Warning: Invalid pixel size -1.00!"},
        {{"--apix", "1e10"}, 1.34f, 100.0f, 2.78f, false, true, "Warning: Invalid pixel size 10000000000.00!"},
        {{"--B_resL", "15", "--B_resH", "15"}, 1.0f, 100.0f, 2.1f, false, true,
         "Warning: empty band --B_resL 15.00 --B_resH 15.00!"},
        {{"--apix", "8"}, 8.0f, 100.0f, 16.1f, false, false, "the B-factor is not estimated. \n"},
        {{"--ctfout_bfac", "1e9"}, 1.0f, 100.0f, 2.1f, true, true, "has no finite spread;"},
        {{"--ctfout_bfac", "-100000"}, 1.0f, 100.0f, 2.1f, true, true, "has no finite spread;"},
    };
    for (const Case& c : cases) {
        const std::string what = c.args[0] + " " + c.args[1];
        for (const char* f : {"m_zenk.log", "m.ctf", "m_EPA.log", "micrographs_all_zenk.star"})
            std::remove((dir / f).c_str());
        std::vector<std::string> args = {"--apix", "1.0", "--plot_res_ring", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("m.mrc");
        const auto r = apptest::run_zenk_at_clock(dir.path, args, 1000);
        ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << what << "\n" << r.out;

        // The log: done, the final bands, the B-factor line, no non-finite word.
        const std::string log = read_file(dir / "m_zenk.log");
        ASSERT_NE(log.find("Processing done successfully."), std::string::npos) << what;
        char line[128];
        std::snprintf(line, sizeof line, "        --ctfout_resL        %.2f\n        --ctfout_resH        %.2f\n",
                      (double)c.ctfout_resL, (double)c.ctfout_resH);
        EXPECT_NE(log.find(line), std::string::npos) << what << ": " << line;
        const size_t b = log.find("Estimated Bfactor: B_FACTOR  ");
        EXPECT_EQ(b != std::string::npos, c.b_estimated) << what;
        EXPECT_EQ(log.find("Bfactor not estimated: ") != std::string::npos, !c.b_estimated) << what;
        std::istringstream words(log);
        for (std::string w; words >> w;) EXPECT_FALSE(non_finite_word(w)) << what << ": " << w;

        // The STAR row: every value after the two names is a finite number.
        bool row = false;
        for (const std::string& l : apptest::split_lines(read_file(dir / "micrographs_all_zenk.star"))) {
            if (l.rfind("m.mrc ", 0) != 0) continue;
            row = true;
            std::istringstream in(l);
            std::string w;
            in >> w >> w;
            for (int k = 0; in >> w; k++) {
                char* end = nullptr;
                const double v = std::strtod(w.c_str(), &end);
                EXPECT_TRUE(*end == '\0' && std::isfinite(v)) << what << ": " << l;
            }
        }
        EXPECT_TRUE(row) << what;

        // The image: finite header statistics and pixels; the model half
        // (left of column 255) holds one level outside its band, and varies
        // inside it unless blank.
        const auto bytes = mrc_bytes::read_bytes(dir / "m.ctf");
        const int n = 512, h = n / 2;
        ASSERT_EQ(bytes.size(), 1024u + 4u * n * n) << what;
        for (size_t off : {76, 80, 84}) EXPECT_TRUE(std::isfinite(mrc_bytes::f32(bytes, off))) << what << " " << off;
        const auto img = mrc_bytes::floats(bytes, 1024, static_cast<size_t>(n) * n);
        for (float v : img) ASSERT_TRUE(std::isfinite(v)) << what;
        const float outside = img[0];  // a corner, beyond Nyquist
        int varying = 0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < h - 1; j++) {
                // The model at (x, ky) = (h - 1 - j, -(i - n/2)).
                const double x = h - 1 - j, ky = (n - i) % n - n / 2;
                const double s = std::sqrt(x * x + ky * ky) / (n * static_cast<double>(c.apix));
                const float v = img[static_cast<size_t>(i) * n + j];
                const bool in_band = s >= 1.0 / c.ctfout_resL * (1 - 1e-4) && s <= 1.0 / c.ctfout_resH * (1 + 1e-4);
                if (c.model_blank || !in_band) {
                    ASSERT_EQ(v, outside) << what << " at " << i << " " << j;
                } else {
                    varying += v != outside;
                }
            }
        EXPECT_EQ(varying > 0, !c.model_blank) << what;
    }
}
