// Validation shells: the table and words byte for byte on a flat spectrum
// (where the result follows from the set-up rules alone), the number of
// shells against the pixel size, the grading thresholds and the convergence
// measure, and a validation of the true CTF of a synthetic spectrum.
#include "ctf/ctf_validation.h"

#include "fit_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fit_synth::Dev;

const char* kBanner = "\n......................................  VALIDATION  ......................................\n";
const char* kColumns =
    "Differences from Original Values:\n  RESOLUTION   Defocus_U   Defocus_V     Angle       CCC      CONVERGENCE  \n";

struct Outcome {
    std::string out, log;
};

Outcome validate(const std::vector<float>& spec, int box, float apix, float U, float V, float A)
{
    Dev d(spec), model(spec.size());
    FILE* log = tmpfile();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ctf_validation(d.p, model.p, apix, box, box, 0.0f, 300.0f, 2.7f, 0.1f, U, V, A, 0.5f, 100.0f, 30.0f,
                             4.0f, log),
              0);
    Outcome o;
    o.out = testing::internal::GetCapturedStdout();
    rewind(log);
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, log)) > 0) o.log.append(buf, k);
    fclose(log);
    return o;
}

// The CCC of a flat spectrum is 0/0; its spelling is the C library's.
std::string unify_nan(const std::string& s) { return std::regex_replace(s, std::regex("-nan"), " nan"); }

} // namespace

// On a spectrum that is zero in every band, the refiner keeps the exchanged
// assignment, the closest-assignment step restores the start's axes and turns
// the angle by 90: every shell returns to its displaced start (U -/+ t,
// V +/- t/2, angle + 90), so m is known and the rows are fixed.
TEST(Validation, FlatSpectrumTableBytes)
{
    const int box = 64;
    const std::vector<float> zero((size_t)(box / 2 + 1) * box, 0.0f);
    const int lo[5] = {20, 15, 12, 10, 8}, hi[5] = {8, 6, 5, 4, 3};
    struct Case {
        float apix, U, V;
        int shells;
        const char* word;
        const char* score;
    } cases[] = {
        // U <= V: start U - t, V + t/2; m = 1.5 t: BAD.
        {1.34f, 20000, 20000, 5, "BAD            \n", "VALIDATION_SCORE: 2            \n"},
        {2.0f, 20000, 20000, 3, "BAD            \n", "VALIDATION_SCORE: 2            \n"},
        {2.5f, 20000, 20000, 2, "BAD            \n", "VALIDATION_SCORE: 2            \n"},
        // U > V: start U + t, V - t/2; m = 1000 + 1.5 t >= 2t in every shell: WRONG.
        {1.34f, 20000, 19000, 5, "WRONG     \n", "VALIDATION_SCORE: 1     \n"},
    };
    for (const Case& c : cases) {
        const Outcome o = validate(zero, box, c.apix, c.U, c.V, 30.0f);
        std::string out = kBanner, log = kBanner;
        out += kColumns;
        log += kColumns;
        const double sign = c.U > c.V ? 1 : -1;
        for (int k = 0; k < c.shells; k++) {
            const double t = hi[k] * hi[k] * 25.0;
            char row[256];
            snprintf(row, sizeof row, "  %02d-%02dA %12.2f%12.2f%12.2f%12s     ", lo[k], hi[k], sign * t,
                     -sign * t / 2, 90.0, "nan");
            out += std::string(row) + c.word;
            log += std::string(row) + c.score;
        }
        EXPECT_EQ(unify_nan(o.out), out) << c.apix;
        EXPECT_EQ(unify_nan(o.log), log) << c.apix;
    }
}

// A shell whose band holds no frequency ring of the spectrum box (whole
// radii k of the box, at k / (box apix) per A) is not refined: a warning
// naming it, a row of zeros with "NOT VALIDATED" on the console and a
// NOT_VALIDATED line instead of a score in the log, never a value that is not
// a number. The other shells keep their rows and scores.
TEST(Validation, ShellsWithoutAFrequencyRingAreNotValidated)
{
    const int lo[5] = {20, 15, 12, 10, 8}, hi[5] = {8, 6, 5, 4, 3};
    struct Case {
        int box;
        float apix;
    } cases[] = {{512, 0.011f}, {128, 0.05f}, {64, 0.03f}};
    for (const Case& c : cases) {
        const std::vector<float> zero((size_t)(c.box / 2 + 1) * c.box, 0.0f);
        const Outcome o = validate(zero, c.box, c.apix, 20000, 20000, 30.0f);
        int empty = 0, scored = 0;
        for (int k = 0; k < 5; k++) {
            bool ring = false;
            for (int r = 1; r <= c.box / 2; r++) {
                const double f = r / (c.box * (double)c.apix);
                ring = ring || (f >= 1.0 / lo[k] && f <= 1.0 / hi[k]);
            }
            char row[128];
            snprintf(row, sizeof row, "  %02d-%02dA         0.00        0.00        0.00        0.00     ", lo[k], hi[k]);
            char warning[256];
            snprintf(warning, sizeof warning,
                     ": no frequency ring of the %d-pixel spectrum box at %.4f A per pixel lies in the shell %d-%d A; "
                     "the shell is not validated!\n",
                     c.box, (double)c.apix, lo[k], hi[k]);
            const bool warned = o.out.find(std::string(warning) + row + "NOT VALIDATED  \n") != std::string::npos;
            const bool logged =
                o.log.find(std::string(row) + "NOT_VALIDATED: no frequency ring of the spectrum box in this shell\n") !=
                std::string::npos;
            EXPECT_EQ(warned, !ring) << c.box << " " << c.apix << " shell " << k << "\n" << o.out;
            EXPECT_EQ(logged, !ring) << c.box << " " << c.apix << " shell " << k << "\n" << o.log;
            if (ring) scored++;
            else empty++;
        }
        EXPECT_GT(empty, 0) << c.box << " " << c.apix;
        // Each shell with a ring has its score line; the log holds five rows.
        size_t scores = 0;
        for (size_t at = o.log.find("VALIDATION_SCORE: "); at != std::string::npos;
             at = o.log.find("VALIDATION_SCORE: ", at + 1))
            scores++;
        EXPECT_EQ(scores, (size_t)scored) << o.log;
        EXPECT_EQ(std::count(o.log.begin(), o.log.end(), '\n'), 1 + 3 + 5) << o.log;
    }
}

// Thresholds 0.38 t, 0.71 t, t and 2 t, first rule that holds; NaN gets none.
TEST(Validation, GradeThresholds)
{
    const float t = 1600.0f;
    const double a = 0.3826834323650898 * 1600.0, b = 0.7071067811865475 * 1600.0;
    struct Case {
        double m;
        int grade;
    } cases[] = {
        {0.0, 5}, {std::nextafter(a, 0.0), 5}, {a, 4}, {std::nextafter(b, 0.0), 4}, {b, 3}, {1599.999, 3},
        {1600.0, 2}, {3199.999, 2}, {3200.0, 1}, {1e9, 1}, {std::nan(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ctf_validation_grade(c.m, t), c.grade) << c.m;
}

// m is the larger defocus difference unless the angle difference displaces
// the astigmatism at least as much.
TEST(Validation, ConvergenceMeasure)
{
    EXPECT_DOUBLE_EQ(ctf_validation_measure(10.0f, -20.0f, 0.0f, 20000.0f, 18000.0f), 20.0);
    EXPECT_DOUBLE_EQ(ctf_validation_measure(0.0f, 0.0f, 0.0f, 20000.0f, 18000.0f), 0.0);
    const double turn = std::sin(1.0 * M_PI / 180.0) * 2000.0; // 34.9
    EXPECT_DOUBLE_EQ(ctf_validation_measure(10.0f, -20.0f, -1.0f, 20000.0f, 18000.0f), turn);
    EXPECT_DOUBLE_EQ(ctf_validation_measure(50.0f, -20.0f, 1.0f, 18000.0f, 20000.0f), 50.0);
    EXPECT_DOUBLE_EQ(ctf_validation_measure(0.0f, 0.0f, 90.0f, 20000.0f, 20000.0f), 0.0);
}

// Validating the true CTF of a clean synthetic spectrum: every shell comes
// back close, and each word agrees with the grade of its printed row.
TEST(Validation, TrueFitValidates)
{
    fit_synth::PinnedSeed pin(2026);
    const int box = 128;
    const float apix = 1.34f;
    fit_synth::Truth truth;
    truth.U = 12000;
    truth.V = 10500;
    truth.A = 30;
    const auto spec = fit_synth::half_spectrum(box, apix, truth, 0.02, 3);
    const Outcome o = validate(spec, box, apix, 12000, 10500, 30);
    std::istringstream lines(o.out);
    std::string line;
    const std::regex row(R"(  (\d\d)-(\d\d)A +(\S+) +(\S+) +(\S+) +(\S+)     (\S+) +)");
    const char* words[6] = {"", "WRONG", "BAD", "USABLE", "GOOD", "PERFECT"};
    int rows = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        rows++;
        const double hi = std::stod(m[2]);
        const float t = (float)(hi * hi * 25);
        const float dU = std::stof(m[3]), dV = std::stof(m[4]), dA = std::stof(m[5]);
        const int g = ctf_validation_grade(ctf_validation_measure(dU, dV, dA, 12000 + dU, 10500 + dV), t);
        EXPECT_EQ(m[7].str(), words[g]) << line;
        EXPECT_GE(g, 4) << line;
        EXPECT_GT(std::stod(m[6]), 0.3) << line;
    }
    EXPECT_EQ(rows, 5) << o.out;
    EXPECT_EQ(std::count(o.log.begin(), o.log.end(), '\n'), 1 + 3 + 5) << o.log;
}
