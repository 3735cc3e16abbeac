// Configuration checks of the run.
#include "app/zenk_checks.h"

#include "app/zenk_help.h"
#include "app/zenk_options.h"
#include "ctf/ctf_display.h"
#include "ctf/ctf_epa.h"
#include "ctf/ctf_local.h"
#include "io/boxfile.h"
#include "common/messages.h"
#include "common/numerics.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Refuses a run whose outputs would overwrite its inputs: the all-micrograph
// STAR file written over the input CTF STAR file, or a log written over its
// own micrograph.
void check_outputs_keep_inputs(ZENK_Para* para)
{
    char reason[3 * ZENK_TEXT_LEN];
    if (para->input_ctfstar_given && !is_str_null(para->ctfstar) && same_file(para->input_ctfstar, para->ctfstar)) {
        std::snprintf(reason, sizeof(reason),
                      "--input_ctfstar and --ctfstar name the same file %s; writing the output would destroy the input. Choose another --ctfstar",
                      para->ctfstar);
        zk_fatal("Zenk_check_parameters", "ctf", __LINE__, reason);
    }
    char logname[ZENK_TEXT_LEN];
    for (int i = 0; i < para->nfiles; i++) {
        const char* path = para->files[i];
        // A log name too long for any name buffer refuses only its micrograph, later.
        if (path == nullptr || std::strlen(path) + std::strlen(para->logsuffix) >= sizeof(logname)) continue;
        set_outname_by_suffix(logname, path, para->logsuffix);
        if (same_file(logname, path)) {
            std::snprintf(reason, sizeof(reason),
                          "--logsuffix %s would write the log over the micrograph %s. Choose another --logsuffix",
                          para->logsuffix, path);
            zk_fatal("Zenk_check_parameters", "ctf", __LINE__, reason);
        }
    }
}

// Limits of the values that set a loop count, a table length or an
// allocation: no option may make a run loop, allocate or print without end.
const float kMaxDefocus = 1.0e6f;       // |defL|, |defH|, A
const int kMaxDefocusTrials = 10000;    // trials of the 1D defocus search
const float kMaxPhaseShift = 3600.0f;   // |phase_shift_L|, |phase_shift_H|, degrees
const int kMaxPhaseShiftSteps = 360;    // steps of the phase-shift scan
const int kMaxEpaOversampling = 16;
const int kMinLocalBox = 128, kMaxLocalBox = 2048;
// Neighbour boxes of one particle: the box list's capacity, and a cut-out
// stack that a kernel can index with 32-bit element numbers.
const long long kMaxLocalStackFloats = 2147483647LL;

// Reversed limits of a resolution band (low limit below the high one, in A)
// are swapped with a warning naming both options.
template <typename T>
void swap_reversed_limits(const char* low_name, const char* high_name, T& low, T& high)
{
    if (!(low < high)) return;
    std::printf("Warning: %s smaller than %s, swapping them ...\n", low_name, high_name);
    std::swap(low, high);
}

// An output's resolution band once the pixel size is final: reversed limits
// are swapped, and limits finer than Nyquist are raised to it.
void order_output_band(const char* low_name, const char* high_name, float& low, float& high, float nyquist)
{
    swap_reversed_limits(low_name, high_name, low, high);
    low = std::max(low, nyquist);
    high = std::max(high, nyquist);
}

// A value that is not a finite number takes its default (the phase-shift
// mode's where it has one; the diagnostic image's high limit follows Nyquist).
void reset_non_finite_values(ZENK_Para& p)
{
    const ZENK_Para d;
    for (const ZenkFloatOption& o : zenk_float_options()) {
        float& v = p.*(o.field);
        if (std::isfinite(v)) continue;
        float def = d.*(o.field);
        if (p.phase_shift_on) {
            if (o.field == &ZENK_Para::defL) def = 1000.0f;
            if (o.field == &ZENK_Para::defH) def = 70000.0f;
            if (o.field == &ZENK_Para::defS) def = 200.0f;
            if (o.field == &ZENK_Para::resL) def = 15.0f;
            if (o.field == &ZENK_Para::phase_shift_S) def = 5.0f;
        }
        if (o.field == &ZENK_Para::ctfout_resH) {
            def = 2.0f * p.apix + 0.1f;
            p.ctfout_resH_given = 0;  // follows the final pixel size
        }
        std::printf("Warning: invalid --%s %f! Make sure you are using the right value, it must be a finite number. Set it as default %.2f. \n", o.name, static_cast<double>(v), static_cast<double>(def));
        v = def;
    }
}

// The local refinement's box side, radius and pass band; the radius is cut so
// that the neighbour boxes of one particle fit the box list and a bounded
// cut-out stack.
void check_local_values(ZENK_Para& p)
{
    if (p.local_boxsize < kMinLocalBox || p.local_boxsize > kMaxLocalBox) {
        std::printf("Warning: invalid --local_boxsize %d! Make sure you are using the right value, typically 512, range %d~%d. Set it as default 512. \n", p.local_boxsize, kMinLocalBox, kMaxLocalBox);
        p.local_boxsize = 512;
    }
    if (!(p.local_radius > 0.0f)) {
        std::printf("Warning: invalid --local_radius %.2f! Make sure you are using the right value, it must be positive. Set it as default 1024.0. \n", static_cast<double>(p.local_radius));
        p.local_radius = 1024.0f;
    }
    const int step = ctf_local_grid_step(p.local_boxsize, p.local_overlap);
    const long long plane = static_cast<long long>(p.local_boxsize) * p.local_boxsize;
    const int limit = static_cast<int>(std::min<long long>(MAX_PTCL_BOXES, kMaxLocalStackFloats / plane));
    if (step >= 1 && count_neighbor_boxes(p.local_radius, step, limit) > limit) {
        // The largest whole number of grid steps whose disc still fits.
        int t = static_cast<int>(std::sqrt(limit / 3.14159265)) + 2;
        while (t > 1 && count_neighbor_boxes(static_cast<float>(t) * step, step, limit) > limit) --t;
        const float radius = static_cast<float>(t) * step;
        std::printf("Warning: too large --local_radius %.2f for --local_boxsize %d and --local_overlap %.2f! More than %d neighbour boxes around a particle. Set it as %.2f. \n", static_cast<double>(p.local_radius), p.local_boxsize, static_cast<double>(p.local_overlap), limit, static_cast<double>(radius));
        p.local_radius = radius;
    }
    if (p.local_resH < 1) {
        std::printf("Warning: invalid --local_resH %d! Make sure you are using the right value, it must be at least 1 angstrom. Set it as default 5. \n", p.local_resH);
        p.local_resH = 5;
    }
    if (p.local_resL < 1) {
        std::printf("Warning: invalid --local_resL %d! Make sure you are using the right value, it must be at least 1 angstrom. Set it as default 15. \n", p.local_resL);
        p.local_resL = 15;
    }
    swap_reversed_limits("local_resL", "local_resH", p.local_resL, p.local_resH);
}

} // namespace

int Zenk_check_parameters(int argc, char* argv[], ZENK_Para* para)
{
    (void)argc;
    ZENK_Para& p = *para;
    if (p.nfiles == 0) {
        std::printf("Error: No files to be processed.\n");
        zenk_search_refine_defocus_help(argv[0]);
        std::fflush(stdout);
        std::exit(1);
    }
    reset_non_finite_values(p);
    // Pixel size.
    if (static_cast<double>(p.apix) <= 0.01 || p.apix > 100.0f) {
        std::printf("Warning: Invalid pixel size %.2f! Exit now. Make sure you are using the right value, typically 0.5~3.0. Set it as default 1.34.\n", static_cast<double>(p.apix));
        p.apix = 1.34f;
    } else if (p.apix > 10.0f || (p.apix < 0.3f && static_cast<double>(p.apix) > 0.01)) {
        std::printf("Warning: pixel size %.2f too large or small! Program will still run, but make sure you are using the right value, typically 0.5~3.0.\n", static_cast<double>(p.apix));
    }
    // Detector pixel size.
    if (static_cast<double>(p.dstep) <= 0.1 || p.dstep > 1000.0f) {
        std::printf("Warning: Invalid detector size %.2f! Exit now. Make sure you are using the right value, typically 3.0~30.0.Set it as default 14.0.\n", static_cast<double>(p.dstep));
        p.dstep = 14.0f;
    }
    // Voltage, spherical aberration, amplitude contrast, envelope B-factor.
    if (p.kV < 10.0f || p.kV > 500.0f) {
        std::printf("Waring: Invalid high tension value kV=%.2f. Exit now. Make sure you are using the right value, typically 300, 200, 120kV.\n", static_cast<double>(p.kV));
        p.kV = 300.0f;
    }
    if (p.cs < 0.0f || p.cs >= 100.0f) {
        std::printf("Waring: too small or large --Cs %.2f! Make sure you are using the right value, typically 2.0~2.7 in general case or ~0 for Cs corrected microscope. Set it as default.\n", static_cast<double>(p.cs));
        p.cs = 2.7f;
    }
    if (p.ac < 0.0f || p.ac > 1.0f) {
        std::printf("Waring: too small or large --ac %.2f! Make sure you are using the right value, typically 0.04~0.1. Set it as default.\n", static_cast<double>(p.ac));
        p.ac = 0.1f;
    }
    if (p.bfac <= -500.0f || p.bfac >= 5000.0f) {
        std::printf("Waring: too small or large --bfac %.2f! Make sure you are using the right value, typically 0~500. Set it as default.\n", static_cast<double>(p.bfac));
        p.bfac = 150.0f;
    }
    // Defocus search range and step.
    const struct {
        const char* name;
        float* value;
        float def;
    } defocus_limits[] = {
        {"defL", &p.defL, p.phase_shift_on ? 1000.0f : 5000.0f},
        {"defH", &p.defH, p.phase_shift_on ? 70000.0f : 90000.0f},
    };
    for (const auto& d : defocus_limits) {
        if (std::fabs(*d.value) > kMaxDefocus) {
            std::printf("Warning: invalid --%s %.2f! Make sure you are using the right value, typically 1000~90000 angstrom, and at most %.0f in size. Set it as default %.2f. \n", d.name, static_cast<double>(*d.value), static_cast<double>(kMaxDefocus), static_cast<double>(d.def));
            *d.value = d.def;
        }
    }
    if (p.defL > p.defH) {
        std::printf("Warning: defL larger than defH, swapping them ...\n");
        const float t = p.defL;
        p.defL = p.defH;
        p.defH = t;
    }
    if (p.defH - p.defL < 10.0f) {
        std::printf("Warning: difference between defH and defL is too smaller, forcing them to be larger than 10.0 angstrom.\n");
        p.defH = p.defL + 10.0f;
    }
    if (p.defS < 0.0f) {
        std::printf("Warning: defS smaller than 0, forcing it to be positive ...\n");
        p.defS = -p.defS;
    }
    if (!(p.defS > 0.0f)) {
        // The 1D search needs a positive step.
        const float def = p.phase_shift_on ? 200.0f : 500.0f;
        std::printf("Warning: invalid --defS %.2f! Make sure you are using the right value, it must be positive. Set it as default %.2f. \n", static_cast<double>(p.defS), static_cast<double>(def));
        p.defS = def;
    }
    if (p.defS > p.defH - p.defL) {
        std::printf("Warning:  def_step is larger than (defH - defL), forcing it to be (defH - defL)/3 ...\n");
        p.defS = (p.defH - p.defL) / 3.0f;
    }
    if ((p.defH - p.defL) / p.defS > static_cast<float>(kMaxDefocusTrials)) {
        float step = (p.defH - p.defL) / static_cast<float>(kMaxDefocusTrials);
        // Rounded so that the ladder really holds at most the limit.
        while ((p.defH - p.defL) / step > static_cast<float>(kMaxDefocusTrials)) step = std::nextafter(step, INFINITY);
        std::printf("Warning: too small --defS %.2f! The 1D search would take more than %d trials. Set it as (defH - defL)/%d = %.2f. \n", static_cast<double>(p.defS), kMaxDefocusTrials, kMaxDefocusTrials, static_cast<double>(step));
        p.defS = step;
    }
    // Astigmatism.
    if (p.astm < 0.0f) {
        p.astm = -p.astm;
    } else if (p.astm >= 10000.0f) {
        std::printf("Waring: too large --astm %.2f! Make sure you are using the right value, typically 100~3000 angstrom. Set it as default 1000.0 angstrom. \n", static_cast<double>(p.astm));
        p.astm = 1000.0f;
    }
    // Fitting band.
    swap_reversed_limits("resL", "resH", p.resL, p.resH);
    if (p.resH < 2.0f * p.apix) {
        std::printf("Waring: Invalid resH %.2f! Exit now. Make sure you are using the right value, typically 4.0~8.0 angstrom, and must be smaller than 30.Set it as default 4.0 angstrom.\n", static_cast<double>(p.resH));
        p.resH = 2.0f * p.apix;
    }
    if (p.resH > 30.0f) {
        std::printf("Waring: Invalid resH %.2f! Too big for reliable CTF determination! Reset to min{4.0, Nyquist} Make sure you are using the right value, typically 4.0~8.0 angstrom, and must be smaller than 30.Set it as default 4.0 angstrom.\n", static_cast<double>(p.resH));
        p.resH = (2.0f * p.apix <= 4.0f) ? 4.0f : 2.0f * p.apix;
    }
    if (p.resH >= 15.0f && p.resH <= 30.0f) {
        std::printf("Waring: too large resH %.2f! Program will still run, but make sure you are using the right value, typically 4.0~8.0 angstrom, and must be smaller than 30.0 angstrom.\n", static_cast<double>(p.resH));
    }
    if (p.resL < 6.0f) {
        std::printf("Waring: Invalid resL %.2f! Exit now. Make sure you are using the right value, typically 500~50 angstrom, and must be larger than 15. Set as default 50.0 angstrom.\n", static_cast<double>(p.resL));
        p.resL = 50.0f;
    }
    if (p.resL >= 6.0f && p.resL <= 12.0f) {
        std::printf("Waring: too small resL %.2f! Program will still run, but make sure you are using the right value, typically 500~50 angstrom, and usually larger than 10.0 angstrom.\n", static_cast<double>(p.resL));
    }
    // Spectrum box, tile overlap and background box.
    if (p.boxsize > 2048) {
        std::printf("Waring: too large  --boxsize %d! Make sure you are using the right value, typically 512 or 1024, can't be larger than 2048(2048 still fine). Set it as default 1024. \n", p.boxsize);
        p.boxsize = 1024;
    } else if (p.boxsize < 128) {
        std::printf("Waring: too small  --boxsize %d! Make sure you are using the right value, typically 512 or 1024, can't be smaller than 128(128 still fine). Set it as default 1024. \n", p.boxsize);
        p.boxsize = 1024;
    }
    if (p.boxsize % 2 != 0) {
        // The centred half spectrum needs an even box.
        std::printf("Warning: odd --boxsize %d! The spectrum box must be even. Set it as %d. \n", p.boxsize, p.boxsize - 1);
        p.boxsize -= 1;
    }
    // The background box that derives from the box (a twelfth of a given box,
    // a twentieth in the phase-shift mode) derives from the checked one, so a
    // box reset to the default gives the default run; a given one stays.
    const bool phase_shift_mode = zenk_phase_shift_options_given(p);
    if (!p.convsize_given && (p.boxsize_given || phase_shift_mode)) p.convsize = p.boxsize / (phase_shift_mode ? 20 : 12);
    if (p.overlap > 0.9f) {
        std::printf("Waring: too large --overlap %.2f! Make sure you are using the right value, range 0.0~0.9, best. Set it as 0.9. \n", static_cast<double>(p.overlap));
        p.overlap = 0.9f;
    } else if (p.overlap < 0.0f) {
        std::printf("Waring: too small --overlap %.2f! Make sure you are using the right value, typically 0.0~0.9. Set it as 0.0. \n", static_cast<double>(p.overlap));
        p.overlap = 0.0f;
    }
    if (p.convsize > p.boxsize / 2) {
        std::printf("Waring: too large --convsize %d! Make sure you are using the right value, typically 0.0~0.9. Set it as default boxsize/12 . \n", p.convsize);
        p.convsize = p.boxsize / 12;
    }
    if (p.convsize < 2) {
        std::printf("Warning: too small --convsize %d! Make sure you are using the right value, it must be at least 2. Set it as 2. \n", p.convsize);
        p.convsize = 2;
    }
    // The bands of the diagnostic image and of the B-factor estimate, with the
    // final pixel size. An unset (or too fine) high limit of the image follows
    // Nyquist.
    if (!p.ctfout_resH_given || 2.0f * p.apix > p.ctfout_resH) p.ctfout_resH = 2.0f * p.apix + 0.1f;
    order_output_band("ctfout_resL", "ctfout_resH", p.ctfout_resL, p.ctfout_resH, 2.0f * p.apix);
    order_output_band("B_resL", "B_resH", p.B_resL, p.B_resH, 2.0f * p.apix);
    // Phase-shift scan.
    const struct {
        const char* name;
        float* value;
        float def;
    } phase_limits[] = {{"phase_shift_L", &p.phase_shift_L, 0.0f}, {"phase_shift_H", &p.phase_shift_H, 180.0f}};
    for (const auto& d : phase_limits) {
        if (std::fabs(*d.value) > kMaxPhaseShift) {
            std::printf("Warning: invalid --%s %f! Make sure you are using the right value, typically 0~180 degrees, and at most %.0f in size. Set it as default %.2f. \n", d.name, static_cast<double>(*d.value), static_cast<double>(kMaxPhaseShift), static_cast<double>(d.def));
            *d.value = d.def;
        }
    }
    if (p.phase_shift_L > 360.0f || p.phase_shift_L < 0.0f) p.phase_shift_L = hd_periodic_equivalent(p.phase_shift_L, 0.0f, 360.0f);
    if (p.phase_shift_H > 360.0f || p.phase_shift_H < 0.0f) p.phase_shift_H = hd_periodic_equivalent(p.phase_shift_H, 0.0f, 360.0f);
    if (p.phase_shift_L > p.phase_shift_H) {
        const float t = p.phase_shift_L;
        p.phase_shift_L = p.phase_shift_H;
        p.phase_shift_H = t;
    }
    if (p.phase_shift_on && !(p.phase_shift_S > 0.0f)) {
        // The phase-shift scan needs a positive step.
        std::printf("Warning: invalid --phase_shift_S %f! Make sure you are using the right value, it must be positive. Set it as default 5.0. \n", static_cast<double>(p.phase_shift_S));
        p.phase_shift_S = 5.0f;
    }
    if (p.phase_shift_on && (p.phase_shift_H - p.phase_shift_L) / p.phase_shift_S > static_cast<float>(kMaxPhaseShiftSteps)) {
        std::printf("Warning: too small --phase_shift_S %f! The phase shift scan would take more than %d steps. Set it as default 5.0. \n", static_cast<double>(p.phase_shift_S), kMaxPhaseShiftSteps);
        p.phase_shift_S = 5.0f;
    }
    if (p.phase_shift_S >= p.phase_shift_H - p.phase_shift_L) {
        std::printf("Waring: too large  phase shift search step: --phase_shift_S %f! Make sure you are using the right value, typically 3-15. \n", static_cast<double>(p.phase_shift_S));
    }
    if (p.phase_shift_T != 1 && p.phase_shift_T != 2) {
        std::printf("Waring: invalide --phase_shift_T %d! Make sure you are using the right value: 1 or 2. Forced to set --phase_shift_T  1\n", p.phase_shift_T);
        p.phase_shift_T = 1;
    }
    if (p.mdef_fit == 1 && p.mdef_ave_type == 0) {
        std::printf("Linear fitting for movie CTF is only allowed for coherent averaging (--mdef_ave_type 1).\n");
    }
    // Values the equiphase average, the movie windows and the local boxes need.
    if (p.EPA_oversmp < 1) {
        std::printf("Warning: invalid --EPA_oversmp %d! Make sure you are using the right value, it must be positive. Set it as default 4. \n", p.EPA_oversmp);
        p.EPA_oversmp = 4;
    } else if (p.EPA_oversmp > kMaxEpaOversampling) {
        std::printf("Warning: too large --EPA_oversmp %d! Make sure you are using the right value, typically 1~8, at most %d. Set it as default 4. \n", p.EPA_oversmp, kMaxEpaOversampling);
        p.EPA_oversmp = 4;
    }
    if (p.mdef_aveN < 1) {
        std::printf("Warning: invalid --mdef_aveN %d! Make sure you are using the right value, it must be at least 1. Set it as default 7. \n", p.mdef_aveN);
        p.mdef_aveN = 7;
    }
    if (p.local_overlap > 0.9f || p.local_overlap < 0.0f) {
        std::printf("Warning: invalid --local_overlap %.2f! Make sure you are using the right value, range 0.0~0.9. Set it as default 0.5. \n", static_cast<double>(p.local_overlap));
        p.local_overlap = 0.5f;
    }
    if (p.local_boxsize % 2 != 0) {
        std::printf("Warning: odd --local_boxsize %d! The spectrum box must be even. Set it as %d. \n", p.local_boxsize, p.local_boxsize - 1);
        p.local_boxsize -= 1;
    }
    check_local_values(p);
    check_outputs_keep_inputs(para);
    // GPU check, skipped on request.
    if (!p.skip_check_gpu) {
        if (check_and_set_gid(p.gid) == -1)
            zk_fatal("Zenk_check_parameters", "ctf", __LINE__, "Error: Failed to find any proper GPU device!\n");
    }
    return 0;
}

int check_boxsizes(const MRC_HEAD* head, int& boxsize, int& convsize, float& local_radius, int& local_boxsize)
{
    int m = head->nx < head->ny ? head->nx : head->ny;
    if (boxsize > m) {
        boxsize = m;
        convsize = m / 12;
    }
    if (local_radius > static_cast<float>(m)) local_radius = static_cast<float>(m);
    if (local_boxsize > m) local_boxsize = m;
    // Spectrum boxes stay even, and the background box at least 2 pixels.
    if (boxsize % 2 != 0) boxsize -= 1;
    if (local_boxsize % 2 != 0) local_boxsize -= 1;
    if (convsize < 2) convsize = 2;
    return 0;
}

int check_resolution_bands(ZENK_Para* para)
{
    ZENK_Para& p = *para;
    const ZENK_Para d;
    const float nyquist = 2.0f * p.apix;
    // The diagnostic image's model needs at least one ring of the spectrum.
    if (ctf_display_band_rings(p.apix, p.boxsize, p.ctfout_resL, p.ctfout_resH) == 0) {
        const float low = std::max(d.ctfout_resL, nyquist), high = nyquist + 0.1f;
        std::printf("Warning: empty band --ctfout_resL %.2f --ctfout_resH %.2f! No frequency ring of the %d-pixel spectrum box lies in it. Set them as default %.2f and %.2f. \n",
                    static_cast<double>(p.ctfout_resL), static_cast<double>(p.ctfout_resH), p.boxsize,
                    static_cast<double>(low), static_cast<double>(high));
        p.ctfout_resL = low;
        p.ctfout_resH = high;
    }
    // The B-factor is a slope: it needs two samples of the equiphase average.
    const int samples = (p.boxsize / 2) * p.EPA_oversmp + 1;
    if (p.estimate_B && bfac_band_samples(p.apix, samples, p.B_resL, p.B_resH) < 2) {
        const float low = std::max(d.B_resL, nyquist), high = std::max(d.B_resH, nyquist);
        const bool usable = bfac_band_samples(p.apix, samples, low, high) >= 2;
        std::printf("Warning: empty band --B_resL %.2f --B_resH %.2f! It holds fewer than two samples of the equiphase average of the %d-pixel spectrum box. ",
                    static_cast<double>(p.B_resL), static_cast<double>(p.B_resH), p.boxsize);
        if (usable)
            std::printf("Set them as default %.2f and %.2f. \n", static_cast<double>(low), static_cast<double>(high));
        else
            std::printf("The default band limited to Nyquist, %.2f and %.2f, holds none either: the B-factor is not estimated. \n",
                        static_cast<double>(low), static_cast<double>(high));
        p.B_resL = low;
        p.B_resH = high;
    }
    return 0;
}
