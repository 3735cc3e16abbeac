// Lean 2D refiners with fixed tolerances: the pairs-of-values search of the
// stochastic refiner over mean defocus, astigmatism and angle, without the
// phase shift, the control record or a log table.
#include "ctf/ctf_refine_fixed.h"

#include "common/random_seed.h"
#include "common/numerics.h"
#include "ctf/ctf_model.h"
#include "ctf/ctf_refine.h"
#include "ctf/ctf_score.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

constexpr float kAngleTol = 0.5f;   // degrees
constexpr float kDefocusTol = 1.0f; // Angstrom, mean defocus and astigmatism
constexpr int kMaxCycles = 100;

// Everything one score needs besides U, V and the angle.
struct LeanScore {
    const float* spectrum;
    float* work;
    float apix;
    int nxh, ny;
    float P, kV, Cs, ac, B, resL, resH;
    CtfBandTable table;

    LeanScore(const float* spectrum_, float* work_, float apix_, int nxh_, int ny_, float P_, float kV_, float Cs_,
              float ac_, float B_, float resL_, float resH_)
        : spectrum(spectrum_), work(work_), apix(apix_), nxh(nxh_), ny(ny_), P(P_), kV(kV_), Cs(Cs_), ac(ac_), B(B_),
          resL(resL_), resH(resH_), table(spectrum_, apix_, nxh_, ny_, kV_, Cs_, B_, resL_, resH_)
    {
    }

    float operator()(float U, float V, float A) const { return table.score(work, P, ac, U, V, A); }
    // Normalised correlation of the raw score Sc of the model (U, V, A).
    float normalise(float Sc, float U, float V, float A) const
    {
        return ctf_ccc_normalise_2d_half(Sc, work, spectrum, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    }
};

// The moving pairs of a lean refinement and which of them may step.
struct LeanState {
    float mean, mean_prev, half, half_prev, angle, angle_prev;
    float Sc, Sp;
    bool step_angle, step_astig;
};

struct LeanOut {
    float U, V; // at convergence from the final pairs, else from the start of the last cycle
    int cycles; // 100 when the cycle limit was reached
};

// Set-up of the local and validation refiners: both assignments of the start
// defoci to the axes (the exchanged one current), the angle pair (A0,
// A0 + angle_err), each ordered by score. Seeds the generator from the clock.
LeanState local_setup(const LeanScore& score, float U0, float V0, float A0, float def_err, float angle_err)
{
    LeanState s;
    s.mean = (U0 + V0) / 2.0f;
    s.mean_prev = s.mean - def_err;
    s.half = (U0 - V0) / 2.0f;
    s.half_prev = (U0 - V0) / (-2.0f);
    s.angle = A0;
    s.angle_prev = A0 + angle_err;
    s.step_angle = true;
    s.step_astig = true;
    srand(zenk_time_seed());

    s.Sc = score(s.mean - s.half, s.mean + s.half, s.angle);
    s.Sp = score(s.mean - s.half_prev, s.mean + s.half_prev, s.angle);
    if (s.Sp > s.Sc) { swap_xy(s.half, s.half_prev); swap_xy(s.Sc, s.Sp); }
    s.Sc = score(s.mean - s.half, s.mean + s.half, s.angle);
    s.Sp = score(s.mean - s.half, s.mean + s.half, s.angle_prev);
    if (s.Sp > s.Sc) { swap_xy(s.angle, s.angle_prev); swap_xy(s.Sc, s.Sp); }
    return s;
}

// Cycles of a lean refinement: angle (rescoring first, with U and V of the
// start of the cycle), mean defocus, astigmatism; a better trial is taken
// directly. On convergence the angle is folded into [-90, 90).
LeanOut lean_cycles(LeanState& s, const LeanScore& score)
{
    int done_angle = s.step_angle ? 0 : 1;
    int done_mean = 0;
    int done_astig = s.step_astig ? 0 : 1;
    float U = s.mean - s.half, V = s.mean + s.half;
    int cycle = 0;
    for (cycle = 0; cycle < kMaxCycles; cycle++) {
        U = s.mean - s.half;
        V = s.mean + s.half;

        if (s.step_angle) {
            if (fabsf(s.angle - s.angle_prev) > kAngleTol) {
                const float Uc = U, Vc = V;
                refine_pair_step(s.angle, s.angle_prev, s.Sc, s.Sp, kAngleTol, 20.0, true, false,
                                 [&](float a) { return score(Uc, Vc, a); });
            } else {
                done_angle = 1;
            }
        }

        if (fabsf(s.mean - s.mean_prev) > kDefocusTol) {
            refine_pair_step(s.mean, s.mean_prev, s.Sc, s.Sp, kDefocusTol, 20.0, false, false,
                             [&](float m) { return score(m - s.half, m + s.half, s.angle); });
        } else {
            done_mean = 1;
        }

        if (s.step_astig) {
            if (fabsf(s.half - s.half_prev) > kDefocusTol) {
                refine_pair_step(s.half, s.half_prev, s.Sc, s.Sp, kDefocusTol, 20.0, false, false,
                                 [&](float h) { return score(s.mean - h, s.mean + h, s.angle); });
            } else {
                done_astig = 1;
            }
        }

        if (done_angle && done_mean && done_astig) {
            U = s.mean - s.half;
            V = s.mean + s.half;
            s.angle = hd_mod_angle_m90_p90(s.angle);
            break;
        }
    }
    return LeanOut{U, V, cycle};
}

// Cycle-limit warning of the local and mean-only refiners: console and log.
void warn_cycle_limit(FILE* log)
{
    printf("WARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\n");
    if (log) fprintf(log, "WARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\n");
}

// Finish of the local and mean-only refiners: normalise the CCC of the pairs
// as they stand and leave |CTF| E of that model in work.
// The model is simulated once: its squares for the CCC are formed in a
// scratch plane (when one can be had; else the model is simulated again).
float finish_with_model(const LeanScore& score, const LeanState& s)
{
    const float Um = s.mean - s.half, Vm = s.mean + s.half;
    float* scratch = nullptr;
    const size_t n = (size_t)(score.nxh > 0 ? score.nxh : 0) * (size_t)(score.ny > 0 ? score.ny : 0);
    if (n == 0 || cudaMalloc(&scratch, n * sizeof(float)) != cudaSuccess) scratch = nullptr;
    float ccc = 0.0f;
    if (!scratch) ccc = score.normalise(s.Sc, Um, Vm, s.angle);
    hcuda_ctf_mod_simulate_2d_half(score.work, score.apix, score.nxh, score.ny, score.P, score.kV, score.Cs, score.ac,
                                   Um, Vm, s.angle, score.B, score.resL, score.resH);
    if (scratch) {
        ccc = ctf_ccc_normalise_model_2d_half(s.Sc, score.work, scratch, score.spectrum, score.apix, score.nxh,
                                              score.ny, score.resL, score.resH);
        cudaFree(scratch);
    }
    return ccc;
}

} // namespace

// Refines mean defocus, astigmatism and angle with fixed tolerances (see header).
int hcuda_ctfrefine_half2d_local(const float* spectrum, float* work, float& U, float& V, float& A, float& CCC,
                                 float apix, int box, int ny, float P, float kV, float Cs, float ac, float U0,
                                 float V0, float A0, float def_err, float angle_err, float B, float resL,
                                 float resH, FILE* log)
{
    const LeanScore score(spectrum, work, apix, box / 2 + 1, ny, P, kV, Cs, ac, B, resL, resH);
    LeanState s = local_setup(score, U0, V0, A0, def_err, angle_err);
    const LeanOut r = lean_cycles(s, score);
    U = r.U;
    V = r.V;
    A = s.angle;
    CCC = finish_with_model(score, s);
    if (r.cycles == kMaxCycles) warn_cycle_limit(log);
    return 0;
}

// Refines the mean defocus alone; astigmatism and angle held (see header).
int hcuda_ctfrefine_half2d_only_defave(const float* spectrum, float* work, float& U, float& V, float& CCC,
                                       float apix, int box, int ny, float P, float kV, float Cs, float ac,
                                       float U0, float V0, float A0, float def_err, float B, float resL,
                                       float resH, FILE* log)
{
    const LeanScore score(spectrum, work, apix, box / 2 + 1, ny, P, kV, Cs, ac, B, resL, resH);
    LeanState s;
    s.mean = (U0 + V0) / 2.0f;
    s.mean_prev = s.mean - def_err;
    s.half = (V0 - U0) / 2.0f;
    s.half_prev = s.half - 1.0f;
    s.angle = A0;
    s.angle_prev = A0;
    s.step_angle = false;
    s.step_astig = false;
    s.Sc = score(U0, V0, A0);
    s.Sp = s.Sc;
    const LeanOut r = lean_cycles(s, score);
    U = r.U;
    V = r.V;
    CCC = finish_with_model(score, s);
    if (r.cycles == kMaxCycles) warn_cycle_limit(log);
    return 0;
}

// The local refinement brought back to the axes of its start (see header).
int hcuda_ctfvalidate_half2d(const float* spectrum, float* work, float& U, float& V, float& A, float& CCC,
                             float apix, int box, int ny, float P, float kV, float Cs, float ac, float U0, float V0,
                             float A0, float def_err, float angle_err, float B, float resL, float resH, FILE* log)
{
    const LeanScore score(spectrum, work, apix, box / 2 + 1, ny, P, kV, Cs, ac, B, resL, resH);
    LeanState s = local_setup(score, U0, V0, A0, def_err, angle_err);
    const LeanOut r = lean_cycles(s, score);
    float Ur = r.U, Vr = r.V, Ar = s.angle;
    if (Ar < 0.0f) {
        Ar = Ar + 90.0f;
        swap_xy(Ur, Vr);
    }
    // The same CTF with U and V exchanged and the angle turned by 90 degrees,
    // whichever assignment lies closer to the start.
    const float d_keep = (Ur - U0) * (Ur - U0) + (Vr - V0) * (Vr - V0);
    const float d_swap = (Ur - V0) * (Ur - V0) + (Vr - U0) * (Vr - U0);
    if (d_keep > d_swap) {
        swap_xy(Ur, Vr);
        if (Ar > fabsf(Ar - 90.0f))
            Ar = Ar - 90.0f;
        else
            Ar = Ar + 90.0f;
    }
    U = Ur;
    V = Vr;
    A = Ar;
    CCC = score.normalise(s.Sc, Ur, Vr, Ar);
    if (r.cycles == kMaxCycles && log)
        fprintf(log, "WARNING: Too many refinement cycles, Zenk might have failed on this micrograph!\n");
    return 0;
}
