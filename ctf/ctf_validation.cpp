// Validation of a fitted CTF: in five shells of decreasing resolution range,
// restart the refinement from displaced defoci and grade how closely it comes
// back to the fitted values.
#include "ctf/ctf_validation.h"

#include "common/messages.h"
#include "common/random_seed.h"
#include "ctf/ctf_display.h"
#include "ctf/ctf_refine_fixed.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

const char* const kBanner =
    "\n......................................  VALIDATION  ......................................";
const char* const kColumns =
    "Differences from Original Values:\n  RESOLUTION   Defocus_U   Defocus_V     Angle       CCC      CONVERGENCE  ";

// Resolution shells, low and high limit in Angstrom.
struct Shell {
    float lo, hi;
};
const Shell kShells[5] = {{20.0f, 8.0f}, {15.0f, 6.0f}, {12.0f, 5.0f}, {10.0f, 4.0f}, {8.0f, 3.0f}};

// Word for stdout and score line for the log, from score 5 down to 1.
struct Grade {
    const char* word;
    const char* score_line;
};
const Grade kGrades[5] = {
    {"PERFECT        ", "VALIDATION_SCORE: 5        \n"},
    {"GOOD           ", "VALIDATION_SCORE: 4           \n"},
    {"USABLE         ", "VALIDATION_SCORE: 3         \n"},
    {"BAD            ", "VALIDATION_SCORE: 2            \n"},
    {"WRONG     ", "VALIDATION_SCORE: 1     \n"},
};

// A shell without a frequency ring of the spectrum box measures nothing: its
// row holds zeros, the word says so, and the log line is no score line.
const Grade kNotValidated = {"NOT VALIDATED  ", "NOT_VALIDATED: no frequency ring of the spectrum box in this shell\n"};

} // namespace

// Score 5 (best) to 1 of a shell: the first threshold of m against t that
// holds, or 0 when none does (m not a number).
int ctf_validation_grade(double m, float t)
{
    if (0.3826834323650898 * t > m) return 5;
    if (0.7071067811865475 * t > m) return 4;
    if ((double)t > m) return 3;
    if (2.0 * t > m) return 2;
    if (m >= 2.0 * t) return 1;
    return 0;
}

// Convergence measure of a shell from the differences to the fit and the
// refined U', V': the larger defocus difference, or the displacement that the
// angle difference causes across the astigmatism when that is at least as large.
double ctf_validation_measure(float dU, float dV, float dA, float Ur, float Vr)
{
    double m = std::max(fabsf(dU), fabsf(dV));
    const double turn = sin(fabs((double)dA) * M_PI / 180.0) * fabs((double)(Ur - Vr));
    if (turn >= m) m = turn;
    return m;
}

// Validation shells of one fitted micrograph (see header).
int ctf_validation(float* spectrum, float* model, float apix, int nx, int ny, float P, float kV, float cs, float ac,
                   float U, float V, float A, float CCC, float bfac, float resL, float resH, FILE* log)
{
    (void)CCC;
    (void)resL;
    (void)resH;
    printf("%s\n", kBanner);
    if (log) fprintf(log, "%s\n", kBanner);
    printf("%s\n", kColumns);
    if (log) fprintf(log, "%s\n", kColumns);

    for (int k = 0; k < 5; k++) {
        const float lo = kShells[k].lo, hi = kShells[k].hi;
        if (!(hi > 2.0f * apix)) break;
        if (ctf_display_band_rings(apix, nx, lo, hi) == 0) {
            // A pixel size so small that the box's first ring lies beyond the
            // shell: a refinement there would score no pixel (nan).
            char reason[256];
            snprintf(reason, sizeof reason,
                     "no frequency ring of the %d-pixel spectrum box at %.4f A per pixel lies in the shell %d-%d A; "
                     "the shell is not validated",
                     nx, apix, (int)lo, (int)hi);
            zk_warning("ctf_validation", "ctf", __LINE__, reason);
            printf("  %02d-%02dA %12.2f%12.2f%12.2f%12.2f     %s\n", (int)lo, (int)hi, 0.0, 0.0, 0.0, 0.0,
                   kNotValidated.word);
            if (log)
                fprintf(log, "  %02d-%02dA %12.2f%12.2f%12.2f%12.2f     %s", (int)lo, (int)hi, 0.0, 0.0, 0.0, 0.0,
                        kNotValidated.score_line);
            continue;
        }
        srand(zenk_time_seed());
        const float sign = U > V ? 1.0f : -1.0f;
        const float t = (float)((double)hi * (double)hi * 25.0);
        const float U0 = (float)((double)U + (double)sign * (double)t);
        const float V0 = (float)((double)V - 0.5 * (double)sign * (double)t);

        float Ur = 0.0f, Vr = 0.0f, Ar = 0.0f, Cr = 0.0f;
        hcuda_ctfvalidate_half2d(spectrum, model, Ur, Vr, Ar, Cr, apix, nx, ny, P, kV, cs, ac, U0, V0, A, t / 4.0f,
                                 3.0f, bfac, lo, hi, log);

        const float dU = Ur - U, dV = Vr - V, dA = Ar - A;
        printf("  %02d-%02dA %12.2f%12.2f%12.2f%12.2f     ", (int)lo, (int)hi, dU, dV, dA, Cr);
        if (log) fprintf(log, "  %02d-%02dA %12.2f%12.2f%12.2f%12.2f     ", (int)lo, (int)hi, dU, dV, dA, Cr);

        const int g = ctf_validation_grade(ctf_validation_measure(dU, dV, dA, Ur, Vr), t);
        if (g > 0) {
            printf("%s\n", kGrades[5 - g].word);
            if (log) fprintf(log, "%s", kGrades[5 - g].score_line);
        }
    }
    return 0;
}
