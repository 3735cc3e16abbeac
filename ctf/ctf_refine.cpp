// Stochastic 2D refinement: a randomised coordinate search over pairs of
// (current, previous) values with extrapolated trial steps.
#include "ctf/ctf_refine.h"

#include "common/random_seed.h"
#include "common/numerics.h"
#include "ctf/ctf_model.h"
#include "ctf/ctf_score.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// Everything one score needs besides the four moving parameters.
struct ScoreSetup {
    const CtfBandTable& table;
    float* work;
    float ac;

    float operator()(float U, float V, float A, float P) const { return table.score(work, P, ac, U, V, A); }
};

// The moving state of one refinement and what it needs to score.
struct RefineRun {
    ScoreSetup score;
    CTF_REF_CONTROL ctrl;
    FILE* log;
    float P0;
    float ps_window;   // the phase moves only while |ps - P0| < ps_window
    bool draw_phase;   // set-up draws the phase pair (else (P0, P0 - ps_err))
    bool print_r1;     // print the " r1" line when all parameters are frozen
    bool fold_at_end;  // fold the angle after the loop (else when converged)
};

struct RefineOut {
    float U, V, angle, ps, Sc;
    int cycles;
};

// Set-up and cycles of the refinement; the finish is left to the caller.
RefineOut refine_cycles(RefineRun& run, float U0, float V0, float A0, float def_err, float angle_err, float ps_err)
{
    CTF_REF_CONTROL& ctrl = run.ctrl;
    const ScoreSetup& score = run.score;
    const bool to_log = ctrl.print_log != 0 && run.log != nullptr;
    FILE* log = run.log;
    const float P0 = run.P0;

    // Set-up of the four pairs.
    float mean = (U0 + V0) / 2.0f;
    float mean_prev = mean - def_err;
    float half = (V0 - U0) / 2.0f;
    float half_prev = half - def_err;
    srand(zenk_time_seed());
    float angle = A0 + angle_err / 2.0f;
    float angle_prev = A0 - angle_err / 2.0f;
    float ps = P0, ps_prev = P0 - ps_err;
    if (run.draw_phase) {
        const double r1 = refine_draw_uniform();
        ps = (float)(P0 + r1 * ps_err / 3.0);
        const double r2 = refine_draw_uniform();
        ps_prev = (float)((double)(P0 - ps_err) + r2 * ps_err / 3.0);
    }

    if (to_log)
        fprintf(log, "* *************************************   2D   REFINE    "
                     "************************************************************ *\n");

    float Sc = 0.0f, Sp = 0.0f;
    if (ctrl.refine_defocus_mean || ctrl.refine_astigmatism) {
        Sc = score(mean - half, mean + half, angle, ps);
        Sp = score(mean - half_prev, mean + half_prev, angle, ps);
        if (Sp > Sc) { swap_xy(half, half_prev); swap_xy(Sc, Sp); }
    }
    if (ctrl.refine_angle) {
        Sc = score(mean - half, mean + half, angle, ps);
        Sp = score(mean - half, mean + half, angle_prev, ps);
        if (Sp > Sc) { swap_xy(angle, angle_prev); swap_xy(Sc, Sp); }
    }
    if (ctrl.refine_phase_shift) {
        Sc = score(mean - half, mean + half, angle, ps);
        Sp = score(mean - half, mean + half, angle, ps_prev);
        if (Sp > Sc) { swap_xy(ps, ps_prev); swap_xy(Sc, Sp); }
    }
    // With nothing to refine the figure of merit is that of the start model.
    if (!ctrl.refine_defocus_mean && !ctrl.refine_astigmatism && !ctrl.refine_angle && !ctrl.refine_phase_shift)
        Sc = score(mean - half, mean + half, angle, ps);
    if (!ctrl.refine_angle) angle_prev = angle;
    if (!ctrl.refine_defocus_mean) mean_prev = mean;
    if (!ctrl.refine_astigmatism) half_prev = half;

    if (to_log) fprintf(log, "          defocus_U   defocus_V   angle   phase_shift    CCC         \n");

    float U = mean - half, V = mean + half;
    int cycle = 0;
    for (cycle = 0; cycle < 100; cycle++) {
        if (to_log) fprintf(log, "Cycle: %02d\n", cycle);
        U = mean - half;
        V = mean + half;

        // Angle: every score with U and V of the start of the cycle.
        if (ctrl.refine_angle && fabsf(angle - angle_prev) > ctrl.angle_tolerance) {
            const float Uc = U, Vc = V;
            refine_pair_step(angle, angle_prev, Sc, Sp, ctrl.angle_tolerance, 20.0, true, true,
                        [&](float a) { return score(Uc, Vc, a, ps); });
            if (to_log)
                fprintf(log, "          %10.2f %10.2f %10.2f %10.2f %10.6f \n", mean - half, mean + half, angle, ps,
                        Sc);
        } else {
            ctrl.done_angle = 1;
        }

        // Mean defocus.
        if (ctrl.refine_defocus_mean && fabsf(mean - mean_prev) > ctrl.defocus_tolerance) {
            refine_pair_step(mean, mean_prev, Sc, Sp, ctrl.defocus_tolerance, 20.0, false, true,
                        [&](float m) { return score(m - half, m + half, angle, ps); });
            if (to_log)
                fprintf(log, "          %10.2f %10.2f %10.2f  %10.2f %10.6f \n", mean - half, mean + half, angle,
                        ps, Sc);
        } else {
            ctrl.done_defocus_mean = 1;
        }

        // Astigmatism.
        if (ctrl.refine_astigmatism && fabsf(half - half_prev) > ctrl.defocus_tolerance) {
            refine_pair_step(half, half_prev, Sc, Sp, ctrl.defocus_tolerance, 20.0, false, true,
                        [&](float h) { return score(mean - h, mean + h, angle, ps); });
            if (to_log)
                fprintf(log, "          %10.2f %10.2f %10.2f %10.2f %10.6f \n", mean - half, mean + half, angle, ps,
                        Sc);
        } else {
            ctrl.done_astigmatism = 1;
        }

        // Phase shift, inside its window around P0 only.
        if (ctrl.refine_phase_shift && fabsf(ps - ps_prev) > ctrl.phase_shift_tolerance &&
            fabsf(ps - P0) < run.ps_window) {
            refine_pair_step(ps, ps_prev, Sc, Sp, ctrl.phase_shift_tolerance, 3.0, false, true,
                        [&](float p) { return score(mean - half, mean + half, angle, p); });
            if (to_log)
                fprintf(log, "          %10.2f %10.2f %10.2f %10.2f %10.6f\n", mean - half, mean + half, angle, ps,
                        Sc);
        } else {
            ctrl.done_phase_shift = 1;
        }

        if (ctrl.done_angle && ctrl.done_defocus_mean && ctrl.done_astigmatism && ctrl.done_phase_shift) {
            U = mean - half;
            V = mean + half;
            if (!run.fold_at_end) angle = hd_mod_angle_m90_p90(angle);
            if (run.print_r1) printf(" r1       %10.2f  %10.2f %10.2f %10.6f\n", U, V, angle, Sc);
            if (to_log)
                fprintf(log, "**************************************   LAST CYCLE    "
                             "************************************************************ *\n");
            break;
        }
    }
    return RefineOut{U, V, angle, ps, Sc, cycle};
}

// The normalised CCC of the raw score Sf of the final model, and CTF^2 E of
// that model left in work: in one pass through a scratch plane when one can
// be had, else by the two simulations.
float finish_model(float Sf, float* work, const float* spectrum, float apix, int nxh, int ny, float P, float kV,
                   float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const size_t n = (size_t)(nxh > 0 ? nxh : 0) * (size_t)(ny > 0 ? ny : 0);
    float* scratch = nullptr;
    if (n > 0 && cudaMalloc(&scratch, n * sizeof(float)) == cudaSuccess) {
        const float ccc = ctf_ccc_normalise_and_modsquare_2d_half(Sf, work, scratch, spectrum, apix, nxh, ny, P, kV,
                                                                  Cs, ac, U, V, A, B, resL, resH);
        cudaFree(scratch);
        return ccc;
    }
    const float ccc = ctf_ccc_normalise_2d_half(Sf, work, spectrum, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL,
                                                resH);
    hcuda_ctf_modsquare_simulate_2d_half(work, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    return ccc;
}

// Log and console summaries of a finished refinement, and the cycle-limit warning.
void print_summary(int cycles, const CTF_REF_CONTROL& ctrl, float U, float V, float A, float P, float CCC, FILE* log)
{
    if (ctrl.print_log && log) {
        if (ctrl.refine_phase_shift) {
            fprintf(log, "\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n");
            fprintf(log, "%12.2f%12.2f%12.2f%12.2f%12.6f  Final Values\n\n", U, V, A, P, CCC);
        } else {
            fprintf(log, "\n   Defocus_U   Defocus_V       Angle        CCC\n");
            fprintf(log, "%12.2f%12.2f%12.2f%12.6f  Final Values\n\n", U, V, A, CCC);
        }
    }
    if (ctrl.print_screen) {
        if (ctrl.refine_phase_shift) {
            printf("\n   Defocus_U   Defocus_V       Angle      Phase_shift     CCC\n");
            if (ctrl.hres_pass)
                printf("%12.2f%12.2f%12.2f%12.2f%16.6f  Final Values (Hres refine)\n\n", U, V, A, P, CCC);
            else
                printf("%12.2f%12.2f%12.2f%12.2f%16.6f  Final Values\n\n", U, V, A, P, CCC);
        } else {
            printf("\n   Defocus_U   Defocus_V       Angle          CCC\n");
            if (ctrl.hres_pass)
                printf("%12.2f%12.2f%12.2f%12.6f  Final Values (Hres refine)\n\n", U, V, A, CCC);
            else
                printf("%12.2f%12.2f%12.2f%12.6f  Final Values\n\n", U, V, A, CCC);
        }
    }
    if (cycles == 100) {
        printf("\033[43mWARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\033[m\n");
        if (log) fprintf(log, "WARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\n");
    }
}

} // namespace

// Stochastic 2D refinement of U, V, angle and phase shift (see header).
int hcuda_ctfrefine_half2d(const float* spectrum, float* work, float& U, float& V, float& A, float& P,
                           float& CCC, float apix, int box, int ny, float kV, float Cs, float ac, float U0,
                           float V0, float A0, float P0, float def_err, float angle_err, float ps_err, float B,
                           float resL, float resH, CTF_REF_CONTROL ctrl, FILE* log)
{
    const int nxh = box / 2 + 1;
    const CtfBandTable table(spectrum, apix, nxh, ny, kV, Cs, B, resL, resH);
    RefineRun run{ScoreSetup{table, work, ac}, ctrl, log, P0, ps_err, true, false, false};
    const RefineOut r = refine_cycles(run, U0, V0, A0, def_err, angle_err, ps_err);

    // Finish: angle into [0, 90) by the (U, V, A) = (V, U, A + 90) equivalence.
    U = r.U;
    V = r.V;
    float angle = r.angle;
    if (angle < 0.0f) {
        angle = angle + 90.0f;
        swap_xy(U, V);
    }
    A = angle;
    P = r.ps;
    CCC = finish_model(r.Sc, work, spectrum, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    print_summary(r.cycles, run.ctrl, U, V, A, P, CCC, log);
    return 0;
}

// Folds the angle into [-90, 90), then into [0, 90) by exchanging U and V.
void zenk_format_UVA(float& U, float& V, float& A)
{
    A = hd_mod_angle_m90_p90(A);
    if (A < 0.0f) {
        A = A + 90.0f;
        swap_xy(U, V);
    }
}

// Summaries of a refinement from its result record.
void print_ctfrefine_info(int cycles, CTF_REF_CONTROL ctrl, CTF_INFO* info, FILE* log)
{
    print_summary(cycles, ctrl, info->defocus_U, info->defocus_V, info->angle, info->phase_shift, info->ccc, log);
}

// Record form of the refinement (see header).
int hcuda_ctfrefine_half2d2(const float* spectrum, float* work, float apix, int box, int ny, CTF_INFO* out,
                            CTF_INFO* in, RESO band, CTF_REF_CONTROL ctrl, FILE* log)
{
    const int nxh = box / 2 + 1;
    const float B = in->bfac;
    const CtfBandTable table(spectrum, apix, nxh, ny, in->kV, in->cs, B, band.resL, band.resH);
    RefineRun run{ScoreSetup{table, work, in->ac},
                  ctrl,
                  log,
                  in->phase_shift,
                  3.0f * in->phase_shift_err,
                  false,
                  true,
                  true};
    const RefineOut r = refine_cycles(run, in->defocus_U, in->defocus_V, in->angle, in->def_err, in->angle_err,
                                      in->phase_shift_err);
    float U = r.U, V = r.V, A = r.angle;
    zenk_format_UVA(U, V, A);
    out->set_PUVAC(r.ps, U, V, A, r.Sc);
    printf("  start  P %10.2f U %10.2f V %10.2f A %10.2f\n", in->phase_shift, in->defocus_U, in->defocus_V,
           in->angle);
    printf("  final  P %10.2f U %10.2f V %10.2f A %10.2f\n", r.ps, U, V, A);
    printf("  raw score %12.6f\n", r.Sc);
    printf("  cycles %d\n", r.cycles);
    out->ccc = finish_model(r.Sc, work, spectrum, apix, nxh, ny, r.ps, in->kV, in->cs, in->ac, U, V, A, B, band.resL,
                            band.resH);
    print_ctfrefine_info(r.cycles, run.ctrl, out, log);
    return 0;
}
