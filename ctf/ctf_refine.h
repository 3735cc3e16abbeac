// Stochastic 2D refinement of the CTF of one micrograph against its measured
// half spectrum: mean defocus, astigmatism (half the difference of U and V),
// astigmatism angle and, on request, the phase shift.
#pragma once

#include "ctf_model.h"
#include "ctf_records.h"

#include "../common/numerics.h"

#include <cstdio>
#include <cstdlib>

// Refines from the start values (U0, V0, A0, P0) with half-ranges def_err,
// angle_err, ps_err; writes its table to the log and its summary to stdout
// as the control record asks, returns U, V, A, P and the normalised CCC, and
// leaves the final model CTF^2 E in work. box is the side of the square
// spectrum (nxh = box/2 + 1), ny its rows. Re-seeds the process-wide random
// generator from the clock. Returns 0.
int hcuda_ctfrefine_half2d(const float* spectrum, float* work, float& U, float& V, float& A, float& P,
                           float& CCC, float apix, int box, int ny, float kV, float Cs, float ac, float U0,
                           float V0, float A0, float P0, float def_err, float angle_err, float ps_err, float B,
                           float resL, float resH, CTF_REF_CONTROL control, FILE* log);

// The record form: optics, B-factor, start values and their errors from in
// (errors def_err, angle_err, phase_shift_err; the phase pair starts at
// (P0, P0 - phase_shift_err) without draws and moves within 3 phase_shift_err),
// the band from band; the result (P, U, V, A and the normalised CCC) goes to
// out. Returns 0.
int hcuda_ctfrefine_half2d2(const float* spectrum, float* work, float apix, int box, int ny, CTF_INFO* out,
                            CTF_INFO* in, RESO band, CTF_REF_CONTROL control, FILE* log);

// Folds the angle into [-90, 90) and, when negative, adds 90 and exchanges U and V.
void zenk_format_UVA(float& U, float& V, float& A);

// Writes the refinement's final log and console summaries from a result
// record, with the cycle-limit warning when cycles reached 100.
void print_ctfrefine_info(int cycles, CTF_REF_CONTROL control, CTF_INFO* info, FILE* log);

// Uniform draw in [0, 1) from the process-wide generator.
inline double refine_draw_uniform() { return rand() / 2147483648.0; }

// One step of a parameter pair (x, xp) with tolerance tol and jitter divisor
// k: try the jittered extrapolation 2x - xp; when it strictly improves the
// score take it (after also trying 3x - 2xp when try_further is set),
// otherwise pull the previous value in to a midpoint and keep the better of
// the two as current. rescore forms Sc afresh first (the angle step).
// score_at(v) scores the current parameters with v in place of x.
template <class F>
void refine_pair_step(float& x, float& xp, float& Sc, float& Sp, float tol, double k, bool rescore, bool try_further,
                      const F& score_at)
{
    const double r = refine_draw_uniform();
    float t = (float)((double)(2.0f * x - xp) + r * tol / k);
    if (rescore) Sc = score_at(x);
    Sp = score_at(xp);
    float St = score_at(t);
    if (St > Sc) {
        if (try_further) {
            const float t2 = 3.0f * x - 2.0f * xp;
            const float S2 = score_at(t2);
            if (S2 > St) { t = t2; St = S2; }
        }
        xp = x;
        Sp = Sc;
        x = t;
        Sc = St;
    } else {
        xp = St > Sp ? (x + t) / 2.0f : (x + xp) / 2.0f;
        Sp = score_at(xp);
        if (Sp > Sc) { swap_xy(x, xp); swap_xy(Sc, Sp); }
    }
}
