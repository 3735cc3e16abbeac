// Configuration checks: order, warning texts and corrected values.
#include "app/zenk_checks.h"
#include "app/zenk_options.h"
#include "ctf/ctf_local.h"
#include "io/boxfile.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// These names sit in writable char arrays because ZENK_Para::files and argv are lists of char*,
// which a string literal cannot fill. Each list ends in a null pointer.
char g_name[] = "m.mrc";
char g_prog[] = "zenk";
char* g_files[] = {g_name, nullptr};
char* g_argv[] = {g_prog, nullptr};

// A default configuration with one micrograph, changed by set, then checked;
// returns the console output of the checks.
std::string check(ZENK_Para& p, const std::function<void(ZENK_Para&)>& set)
{
    // Assigning a fresh ZENK_Para makes each call start from the defaults. A test can therefore
    // reuse one p for many cases without one call's correction reaching the next. p is taken by
    // reference so the caller can read the corrected values afterwards.
    p = ZENK_Para();
    p.files = g_files;
    p.nfiles = 1;
    set(p);
    // Capture starts after set has run, so only the checks' own printing is returned. The capture
    // begun here ends in GetCapturedStdout before check returns, so check can be called again and
    // again.
    testing::internal::CaptureStdout();
    // argc is 1 and argv holds only the program name, so no command line takes part and the checks
    // see only the fields of p.
    Zenk_check_parameters(1, g_argv, &p);
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Comparing against the empty string means no default value triggers a message. The default
// background box of 85 is the default box 1024 divided by 12 and truncated: 85.33 becomes 85.
TEST(ZenkChecks, DefaultsPassSilently)
{
    ZENK_Para p;
    EXPECT_EQ(check(p, [](ZENK_Para&) {}), "");
    EXPECT_FLOAT_EQ(p.apix, 1.34f);
    EXPECT_EQ(p.boxsize, 1024);
    EXPECT_EQ(p.convsize, 85);
}

// The cases show three bands. Values such as 0, 0.01 and 150 are replaced by 1.34 with a reset
// text. 0.29 and 12 are kept but warned about. 0.3 passes without a word. The detector cases
// further down follow the same pattern, with 14 as the reset value.
TEST(ZenkChecks, PixelAndDetectorSize)
{
    struct Case {
        float apix;
        float expect;
        const char* text;
    } cases[] = {
        {0.01f, 1.34f, "Warning: Invalid pixel size 0.01! Exit now. Make sure you are using the right value, typically 0.5~3.0. Set it as default 1.34.\n"},
        {0.0f, 1.34f, "Warning: Invalid pixel size 0.00! Exit now. Make sure you are using the right value, typically 0.5~3.0. Set it as default 1.34.\n"},
        {150.0f, 1.34f, "Warning: Invalid pixel size 150.00! Exit now. Make sure you are using the right value, typically 0.5~3.0. Set it as default 1.34.\n"},
        {0.3f, 0.3f, ""},
        {0.29f, 0.29f, "Warning: pixel size 0.29 too large or small! Program will still run, but make sure you are using the right value, typically 0.5~3.0.\n"},
        {12.0f, 12.0f, "Warning: pixel size 12.00 too large or small! Program will still run, but make sure you are using the right value, typically 0.5~3.0.\n"},
    };
    for (const Case& c : cases) {
        ZENK_Para p;
        std::string out = check(p, [&](ZENK_Para& q) {
            q.apix = c.apix;
            q.resH = 30.0f;  // above Nyquist for every pixel size here
            q.resL = 50.0f;
        });
        EXPECT_EQ(p.apix, c.expect) << c.apix;
        // Only the first strlen(text) characters are compared, so later lines may follow. For the
        // 0.3 case the expected text is empty, which matches any output, and the apix check above
        // does the work.
        EXPECT_EQ(out.substr(0, std::strlen(c.text)), c.text) << c.apix;
    }
    struct DCase {
        float dstep, expect;
        bool warn;
    } dcases[] = {{0.1f, 0.1f, false}, {0.05f, 14.0f, true}, {2000.0f, 14.0f, true}, {1000.0f, 1000.0f, false}};
    // Only whether the detector warning appears is tested, with find, so other texts may appear
    // too. 0.05 and 2000 go back to 14, while 0.1 and 1000 are kept.
    for (const DCase& c : dcases) {
        ZENK_Para p;
        std::string out = check(p, [&](ZENK_Para& q) { q.dstep = c.dstep; });
        EXPECT_EQ(p.dstep, c.expect) << c.dstep;
        EXPECT_EQ(out.find("Warning: Invalid detector size") != std::string::npos, c.warn) << c.dstep;
    }
}

// Each expectation compares the whole output, so each bad value must produce exactly one line. A
// spherical aberration of 0 is silent, as for a Cs-corrected microscope, while 100 goes back to
// 2.7.
TEST(ZenkChecks, OpticsTexts)
{
    ZENK_Para p;
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.kV = 5.0f; }),
              "Waring: Invalid high tension value kV=5.00. Exit now. Make sure you are using the right value, typically 300, 200, 120kV.\n");
    EXPECT_FLOAT_EQ(p.kV, 300.0f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.cs = 100.0f; }),
              "Waring: too small or large --Cs 100.00! Make sure you are using the right value, typically 2.0~2.7 in general case or ~0 for Cs corrected microscope. Set it as default.\n");
    EXPECT_FLOAT_EQ(p.cs, 2.7f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.cs = 0.0f; }), "");
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.ac = 1.5f; }),
              "Waring: too small or large --ac 1.50! Make sure you are using the right value, typically 0.04~0.1. Set it as default.\n");
    EXPECT_FLOAT_EQ(p.ac, 0.1f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.bfac = -500.0f; }),
              "Waring: too small or large --bfac -500.00! Make sure you are using the right value, typically 0~500. Set it as default.\n");
    EXPECT_FLOAT_EQ(p.bfac, 150.0f);
}

TEST(ZenkChecks, DefocusRangeAndStep)
{
    ZENK_Para p;
    // The swap runs first: the user's 90000 and 5000 become defL 5000 and defH 90000, and only the
    // swap message is printed.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.defL = 90000.0f; q.defH = 5000.0f; }),
              "Warning: defL larger than defH, swapping them ...\n");
    EXPECT_FLOAT_EQ(p.defL, 5000.0f);
    EXPECT_FLOAT_EQ(p.defH, 90000.0f);
    std::string out = check(p, [](ZENK_Para& q) { q.defL = 5000.0f; q.defH = 5005.0f; q.defS = 3.0f; });
    // A range of 5 A (5000 to 5005) is widened by moving defH to defL + 10 = 5010. The step of 3
    // stays below the new range, so no step warning follows.
    EXPECT_EQ(out, "Warning: difference between defH and defL is too smaller, forcing them to be larger than 10.0 angstrom.\n");
    EXPECT_FLOAT_EQ(p.defH, 5010.0f);
    // A negative step takes its absolute value, so -300 becomes 300.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.defS = -300.0f; }), "Warning: defS smaller than 0, forcing it to be positive ...\n");
    EXPECT_FLOAT_EQ(p.defS, 300.0f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.defS = 100000.0f; }),
              "Warning:  def_step is larger than (defH - defL), forcing it to be (defH - defL)/3 ...\n");
    // With the default range 5000 to 90000, a step of 100000 exceeds 85000 and is replaced by
    // 85000 / 3, about 28333.3.
    EXPECT_FLOAT_EQ(p.defS, 85000.0f / 3.0f);
    // A zero step cannot drive the search: it takes the default.
    out = check(p, [](ZENK_Para& q) { q.defS = 0.0f; });
    EXPECT_NE(out.find("--defS 0.00"), std::string::npos);
    // 500 is the default step outside phase-shift mode. The non-finite test below expects 200 when
    // phase shift is on.
    EXPECT_FLOAT_EQ(p.defS, 500.0f);
}

TEST(ZenkChecks, AstigmatismAndBand)
{
    ZENK_Para p;
    // A negative astigmatism is made positive without any message, unlike a negative defocus step.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.astm = -500.0f; }), "");
    EXPECT_FLOAT_EQ(p.astm, 500.0f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.astm = 20000.0f; }),
              "Waring: too large --astm 20000.00! Make sure you are using the right value, typically 100~3000 angstrom. Set it as default 1000.0 angstrom. \n");
    EXPECT_FLOAT_EQ(p.astm, 1000.0f);
    // resL below resH is swapped: 4 and 50 become resL 50 and resH 4.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.resL = 4.0f; q.resH = 50.0f; }), "Warning: resL smaller than resH, swapping them ...\n");
    EXPECT_FLOAT_EQ(p.resL, 50.0f);
    EXPECT_FLOAT_EQ(p.resH, 4.0f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.resH = 2.0f; }),
              "Waring: Invalid resH 2.00! Exit now. Make sure you are using the right value, typically 4.0~8.0 angstrom, and must be smaller than 30.Set it as default 4.0 angstrom.\n");
    // resH below the Nyquist limit is set to twice the default pixel size, 2 x 1.34 = 2.68.
    EXPECT_FLOAT_EQ(p.resH, 2.68f);
    // A resH of 40 is too coarse. With apix 3.0 it becomes 6.0, twice that pixel size; with the
    // default 1.34 the next call shows it becomes 4.0.
    std::string out = check(p, [](ZENK_Para& q) { q.apix = 3.0f; q.resH = 40.0f; q.resL = 60.0f; });
    EXPECT_NE(out.find("Waring: Invalid resH 40.00! Too big for reliable CTF determination!"), std::string::npos);
    EXPECT_FLOAT_EQ(p.resH, 6.0f);
    check(p, [](ZENK_Para& q) { q.resH = 40.0f; q.resL = 60.0f; });
    EXPECT_FLOAT_EQ(p.resH, 4.0f);
    // 20 is allowed but above the usual range, so it is warned about and kept. The same holds for
    // resL 10 in the last case.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.resH = 20.0f; }),
              "Waring: too large resH 20.00! Program will still run, but make sure you are using the right value, typically 4.0~8.0 angstrom, and must be smaller than 30.0 angstrom.\n");
    // resH 4 is set alongside so no swap happens first. The resL of 5 is then too fine and goes
    // back to 50.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.resL = 5.0f; q.resH = 4.0f; }),
              "Waring: Invalid resL 5.00! Exit now. Make sure you are using the right value, typically 500~50 angstrom, and must be larger than 15. Set as default 50.0 angstrom.\n");
    EXPECT_FLOAT_EQ(p.resL, 50.0f);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.resL = 10.0f; }),
              "Waring: too small resL 10.00! Program will still run, but make sure you are using the right value, typically 500~50 angstrom, and usually larger than 10.0 angstrom.\n");
}

TEST(ZenkChecks, BoxOverlapAndBackground)
{
    ZENK_Para p;
    // 4096 is above the limit of 2048, and the box returns to 1024.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.boxsize = 4096; }),
              "Waring: too large  --boxsize 4096! Make sure you are using the right value, typically 512 or 1024, can't be larger than 2048(2048 still fine). Set it as default 1024. \n");
    EXPECT_EQ(p.boxsize, 1024);
    // A given box reset to the default takes the default background box
    // (whatever was derived from the box before), a given background box
    // stays.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.boxsize = 100; q.boxsize_given = 1; q.convsize = 8; }),
              "Waring: too small  --boxsize 100! Make sure you are using the right value, typically 512 or 1024, can't be smaller than 128(128 still fine). Set it as default 1024. \n");
    EXPECT_EQ(p.boxsize, 1024);
    EXPECT_EQ(p.convsize, 85);
    check(p, [](ZENK_Para& q) { q.boxsize = 100; q.boxsize_given = 1; q.convsize = 8; q.convsize_given = 1; });
    EXPECT_EQ(p.boxsize, 1024);
    EXPECT_EQ(p.convsize, 8);
    // An odd box is made even by dropping one, so 513 becomes 512.
    std::string out = check(p, [](ZENK_Para& q) { q.boxsize = 513; });
    EXPECT_NE(out.find("odd --boxsize 513"), std::string::npos);
    EXPECT_EQ(p.boxsize, 512);
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.overlap = 0.95f; }),
              "Waring: too large --overlap 0.95! Make sure you are using the right value, range 0.0~0.9, best. Set it as 0.9. \n");
    EXPECT_FLOAT_EQ(p.overlap, 0.9f);
    // 0.9 itself is accepted, so the upper overlap bound is inclusive.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.overlap = 0.9f; }), "");
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.overlap = -0.1f; }),
              "Waring: too small --overlap -0.10! Make sure you are using the right value, typically 0.0~0.9. Set it as 0.0. \n");
    EXPECT_EQ(p.overlap, 0.0f);
    // 600 is too large for a background box and is replaced by boxsize / 12, which is 85 for the
    // default box of 1024.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.convsize = 600; }),
              "Waring: too large --convsize 600! Make sure you are using the right value, typically 0.0~0.9. Set it as default boxsize/12 . \n");
    EXPECT_EQ(p.convsize, 85);
    // A background box of 1 is raised to 2.
    out = check(p, [](ZENK_Para& q) { q.convsize = 1; });
    EXPECT_NE(out.find("--convsize 1"), std::string::npos);
    EXPECT_EQ(p.convsize, 2);
    // B_resH below the Nyquist limit is raised to 2 x 1.34 = 2.68, as resH is.
    check(p, [](ZENK_Para& q) { q.B_resH = 1.0f; });
    EXPECT_FLOAT_EQ(p.B_resH, 2.68f);
}

TEST(ZenkChecks, PhaseShiftRangeAndTarget)
{
    ZENK_Para p;
    // A negative lower bound shifts the whole range by 180 degrees without a message: -90..90
    // becomes 90..270.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.phase_shift_L = -90.0f; q.phase_shift_H = 90.0f; q.phase_shift_S = 5.0f; }), "");
    EXPECT_FLOAT_EQ(p.phase_shift_L, 90.0f);
    EXPECT_FLOAT_EQ(p.phase_shift_H, 270.0f);
    // 360 is kept as an upper bound.
    check(p, [](ZENK_Para& q) { q.phase_shift_H = 360.0f; });
    EXPECT_FLOAT_EQ(p.phase_shift_H, 360.0f);
    // A step of 20 over a range of 10 is warned about but left as it is.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.phase_shift_L = 0.0f; q.phase_shift_H = 10.0f; q.phase_shift_S = 20.0f; }),
              "Waring: too large  phase shift search step: --phase_shift_S 20.000000! Make sure you are using the right value, typically 3-15. \n");
    EXPECT_FLOAT_EQ(p.phase_shift_S, 20.0f);
    // Only 1 and 2 are accepted as the phase-shift target; 3 is forced to 1.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.phase_shift_T = 3; }),
              "Waring: invalide --phase_shift_T 3! Make sure you are using the right value: 1 or 2. Forced to set --phase_shift_T  1\n");
    EXPECT_EQ(p.phase_shift_T, 1);
    // With phase shift on, a zero step takes 5 degrees.
    std::string out = check(p, [](ZENK_Para& q) { q.phase_shift_on = 1; q.phase_shift_S = 0.0f; });
    EXPECT_NE(out.find("--phase_shift_S 0.000000"), std::string::npos);
    EXPECT_FLOAT_EQ(p.phase_shift_S, 5.0f);
    // The linear movie fit is refused with the default averaging type. With --mdef_ave_type 1 the
    // next call prints nothing.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.mdef_fit = 1; }),
              "Linear fitting for movie CTF is only allowed for coherent averaging (--mdef_ave_type 1).\n");
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.mdef_fit = 1; q.mdef_ave_type = 1; }), "");
}

TEST(ZenkChecks, ValuesTheEngineNeeds)
{
    ZENK_Para p;
    // These checks look only at corrected values. Oversampling 0 becomes 4, mdef_aveN 0 becomes 7,
    // and a local overlap outside its range (0.95 or -0.2) becomes 0.5.
    check(p, [](ZENK_Para& q) { q.EPA_oversmp = 0; });
    EXPECT_EQ(p.EPA_oversmp, 4);
    check(p, [](ZENK_Para& q) { q.mdef_aveN = 0; });
    EXPECT_EQ(p.mdef_aveN, 7);
    check(p, [](ZENK_Para& q) { q.local_overlap = 0.95f; });
    EXPECT_FLOAT_EQ(p.local_overlap, 0.5f);
    check(p, [](ZENK_Para& q) { q.local_overlap = -0.2f; });
    EXPECT_FLOAT_EQ(p.local_overlap, 0.5f);
    // A local overlap of 0.9 passes silently, as the global overlap does.
    EXPECT_EQ(check(p, [](ZENK_Para& q) { q.local_overlap = 0.9f; }), "");
    // An odd local box drops to the even value below it, so 301 becomes 300.
    check(p, [](ZENK_Para& q) { q.local_boxsize = 301; });
    EXPECT_EQ(p.local_boxsize, 300);
}

TEST(ZenkChecks, BoxesFitTheFirstMicrograph)
{
    // Each case gives the first micrograph's size and the values expected after check_boxsizes
    // starts from the defaults 1024, 85, 1024 and 512.
    struct Case {
        int nx, ny;
        int boxsize, convsize;
        float local_radius;
        int local_boxsize;
    } cases[] = {
        {3838, 3710, 1024, 85, 1024.0f, 512},
        {600, 800, 600, 50, 600.0f, 512},
        {959, 927, 927 - 1, 77, 927.0f, 512},   // odd side: even box
        {300, 301, 300, 25, 300.0f, 300},
        {20, 20, 20, 2, 20.0f, 20},
    };
    // The cases trace the rules. A box larger than the shorter side of 927 drops to that side and
    // then to even, 926. The background box follows as box / 12 truncated: 926 / 12 = 77. The
    // local radius takes the shorter side and is not made even. The local box shrinks only when it
    // exceeds that side (300). And 20 / 12 = 1 is raised to 2.
    for (const Case& c : cases) {
        MRC_HEAD h;
        // Zeroing the header leaves every field except the three sizes at zero, so only nx, ny and
        // nz can steer the result.
        std::memset(&h, 0, sizeof(h));
        h.nx = c.nx;
        h.ny = c.ny;
        h.nz = 1;
        int box = 1024, conv = 85, lbox = 512;
        float lrad = 1024.0f;
        // The four sizes are passed by reference and corrected in place.
        check_boxsizes(&h, box, conv, lrad, lbox);
        EXPECT_EQ(box, c.boxsize) << c.nx;
        EXPECT_EQ(conv, c.convsize) << c.nx;
        EXPECT_EQ(lrad, c.local_radius) << c.nx;
        EXPECT_EQ(lbox, c.local_boxsize) << c.nx;
    }
}

TEST(ZenkChecks, NonFiniteValuesTakeTheirDefaults)
{
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* name;
        float ZENK_Para::*field;
        float bad;
        int phase_mode;
        float want;
    } cases[] = {
        {"apix", &ZENK_Para::apix, nan, 0, 1.34f},
        {"kV", &ZENK_Para::kV, inf, 0, 300.0f},
        {"resL", &ZENK_Para::resL, nan, 0, 50.0f},
        {"resL", &ZENK_Para::resL, -inf, 1, 15.0f},
        {"defS", &ZENK_Para::defS, nan, 1, 200.0f},
        {"defU_init", &ZENK_Para::defU_init, nan, 0, 20000.0f},
        {"B_err", &ZENK_Para::B_err, -inf, 0, 50.0f},
        {"local_radius", &ZENK_Para::local_radius, nan, 0, 1024.0f},
        {"ctfout_resH", &ZENK_Para::ctfout_resH, nan, 0, 2.0f * 1.34f + 0.1f},
    };
    // Each case names one float member through a pointer to member, so one loop can set any field
    // to a bad value. phase_mode turns on phase shift with a valid step, because some defaults,
    // such as those of resL and defS, differ in that mode.
    for (const Case& c : cases) {
        ZENK_Para p;
        const std::string out = check(p, [&](ZENK_Para& q) {
            q.*(c.field) = c.bad;
            if (c.phase_mode) {
                q.phase_shift_on = 1;
                q.phase_shift_S = 5.0f;
            }
        });
        // Defaults differ by mode. resL goes to 50 normally but to 15 with phase shift on, and
        // ctfout_resH goes to 2 x 1.34 + 0.1 = 2.78.
        EXPECT_FLOAT_EQ(p.*(c.field), c.want) << c.name;
        // rfind starting at position 0 can match only at the very start, so this tests that the
        // output begins with that field's non-finite warning.
        EXPECT_EQ(out.rfind(std::string("Warning: invalid --") + c.name + " ", 0), 0u) << out;
        EXPECT_NE(out.find("it must be a finite number. Set it as default"), std::string::npos) << out;
    }
    // Every float option is covered: none is left non-finite.
    ZENK_Para p;
    // zenk_float_options lists each float field with its name. Setting all of them to NaN at once
    // checks that correcting some fields leaves none of the rest non-finite.
    check(p, [&](ZENK_Para& q) {
        for (const ZenkFloatOption& o : zenk_float_options()) q.*(o.field) = nan;
    });
    for (const ZenkFloatOption& o : zenk_float_options()) EXPECT_TRUE(std::isfinite(p.*(o.field))) << o.name;
}

TEST(ZenkChecks, ValuesThatSetLoopsAndTablesAreBounded)
{
    ZENK_Para p;
    // The 1D defocus ladder: at most 10000 trials, and a range of plausible size.
    std::string out = check(p, [](ZENK_Para& q) { q.defS = 0.001f; });
    // (90000 - 5000) / 10000 = 8.5 is the step that keeps the ladder at 10000 trials.
    EXPECT_FLOAT_EQ(p.defS, 8.5f);
    EXPECT_NE(out.find("Warning: too small --defS 0.00! The 1D search would take more than 10000 trials. "
                       "Set it as (defH - defL)/10000 = 8.50. \n"),
              std::string::npos)
        << out;
    // A defH of 1e30 is refused and takes the default 90000.
    out = check(p, [](ZENK_Para& q) { q.defH = 1e30f; });
    EXPECT_FLOAT_EQ(p.defH, 90000.0f);
    EXPECT_NE(out.find("Warning: invalid --defH "), std::string::npos) << out;
    // In phase-shift mode an absurd defL takes 1000, not the 5000 the default range starts from.
    check(p, [](ZENK_Para& q) { q.defL = -1e30f; q.phase_shift_on = 1; q.phase_shift_S = 5; });
    EXPECT_FLOAT_EQ(p.defL, 1000.0f);
    for (int phase : {0, 1}) {
        // With range and step both extreme, the ladder still stays at no more than 10000 trials in
        // both modes.
        check(p, [&](ZENK_Para& q) { q.defL = -999999; q.defH = 999999; q.defS = 1; q.phase_shift_on = phase; q.phase_shift_S = 5; });
        EXPECT_LE((p.defH - p.defL) / p.defS, 10000.0f);
    }
    // Whatever the rounding of the step, the ladder holds at most 10000 trials.
    for (float range : {10.0f, 13.7f, 333.3f, 77777.7f, 123456.7f}) {
        // A step of 1e-7 forces the step to be recomputed from each range. The two bounds below
        // require the float division to land in (9999, 10000], so rounding range / 10000 must not
        // push the count over.
        check(p, [&](ZENK_Para& q) { q.defL = 1234.5f; q.defH = 1234.5f + range; q.defS = 1e-7f; });
        EXPECT_LE((p.defH - p.defL) / p.defS, 10000.0f) << range;
        EXPECT_GT((p.defH - p.defL) / p.defS, 9999.0f) << range;
    }
    // The phase-shift scan: bounded angles and at most 360 steps.
    out = check(p, [](ZENK_Para& q) { q.phase_shift_on = 1; q.phase_shift_S = 0.0001f; });
    // 5 degrees is the step taken when the scan would exceed 360 steps.
    EXPECT_FLOAT_EQ(p.phase_shift_S, 5.0f);
    EXPECT_NE(out.find("Warning: too small --phase_shift_S 0.000100! The phase shift scan would take more than 360 steps."),
              std::string::npos)
        << out;
    // Out-of-range bounds take 0 for phase_shift_L and 180 for phase_shift_H.
    out = check(p, [](ZENK_Para& q) { q.phase_shift_on = 1; q.phase_shift_S = 5; q.phase_shift_L = 1e30f; });
    EXPECT_FLOAT_EQ(p.phase_shift_L, 0.0f);
    EXPECT_NE(out.find("Warning: invalid --phase_shift_L "), std::string::npos) << out;
    check(p, [](ZENK_Para& q) { q.phase_shift_on = 1; q.phase_shift_S = 5; q.phase_shift_H = -1e30f; });
    EXPECT_FLOAT_EQ(p.phase_shift_H, 180.0f);
    // Equiphase oversampling.
    for (int bad : {1000, -2147483647 - 1}) {
        // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
        // int. Both it and 1000 fall back to 4, while 16 is accepted.
        check(p, [&](ZENK_Para& q) { q.EPA_oversmp = bad; });
        EXPECT_EQ(p.EPA_oversmp, 4) << bad;
    }
    check(p, [](ZENK_Para& q) { q.EPA_oversmp = 16; });
    EXPECT_EQ(p.EPA_oversmp, 16);
}

TEST(ZenkChecks, LocalRefinementValuesAreCaughtByName)
{
    ZENK_Para p;
    // A zero local radius takes 1024, and a local box of 2 takes 512.
    std::string out = check(p, [](ZENK_Para& q) { q.local_radius = 0; });
    EXPECT_FLOAT_EQ(p.local_radius, 1024.0f);
    EXPECT_NE(out.find("Warning: invalid --local_radius 0.00!"), std::string::npos) << out;
    out = check(p, [](ZENK_Para& q) { q.local_boxsize = 2; });
    EXPECT_EQ(p.local_boxsize, 512);
    EXPECT_NE(out.find("Warning: invalid --local_boxsize 2!"), std::string::npos) << out;
    // The local band is swapped like the global one, and a zero local_resH takes 5.
    out = check(p, [](ZENK_Para& q) { q.local_resL = 4; q.local_resH = 10; });
    EXPECT_EQ(p.local_resL, 10);
    EXPECT_EQ(p.local_resH, 4);
    EXPECT_EQ(out, "Warning: local_resL smaller than local_resH, swapping them ...\n");
    check(p, [](ZENK_Para& q) { q.local_resH = 0; });
    EXPECT_EQ(p.local_resH, 5);
    // A radius that would lay more neighbour boxes than the list holds (or a
    // kernel can index) is cut to whole grid steps that fit.
    for (int box : {128, 512, 2048}) {
        out = check(p, [&](ZENK_Para& q) { q.local_radius = 1e9f; q.local_boxsize = box; q.local_overlap = 0.9f; });
        const int step = ctf_local_grid_step(box, 0.9f);
        // cap bounds the neighbour count by the list size MAX_PTCL_BOXES and by the pixel total,
        // since count times box times box must fit in a 32-bit signed int. For box 2048 that is
        // 2147483647 / 4194304 = 511 boxes.
        const long long cap = std::min<long long>(MAX_PTCL_BOXES, 2147483647LL / ((long long)box * box));
        const int n = count_neighbor_boxes(p.local_radius, step, 1 << 30);
        EXPECT_LE(n, cap) << box;
        // One more grid step beyond the corrected radius must exceed the cap, so the radius is cut
        // no further than needed.
        EXPECT_GT(count_neighbor_boxes(p.local_radius + step, step, 1 << 30), cap) << box;
        EXPECT_NE(out.find("Warning: too large --local_radius 1000000000.00 for --local_boxsize "), std::string::npos) << out;
    }
}
