// Equiphase average (EPA), resolution limit and B-factor.
//
// The equiphase average turns an astigmatic half spectrum into a 1D profile
// along angle 0: sample k averages the spectrum along the curve on which the
// fitted CTF has the same phase as at sample k along angle 0. The profile of
// the background-subtracted spectrum is correlated, in a window that narrows
// towards high resolution, with the simulated |CTF|; the smoothed correlation
// first turning negative gives the resolution limit. The B-factor is the slope
// of the raw log-spectrum profile against s^2.
//
// Half spectra: nxh columns by ny rows, zero frequency at column 0, row ny/2,
// s = r / (2 (nxh - 1) apix). A profile of oversampling ovs has
// len = (nxh - 1) ovs + 1 samples, sample k at s_k = k / (2 (nxh - 1) apix ovs).
#pragma once

#include "../common/numerics.h"
#include "../platform/zk_gpu.h"

#include <cmath>
#include <cstdio>

// ------------------------------------------------------------ equal-phase geometry

// Squared spatial frequency (1/A^2) at which the CTF phase c2 s^2 - c4 s^4
// equals gamma, on the branch that grows from s = 0. Without spherical
// aberration (c4 = 0) the limit gamma / c2 is used. NaN when there is no
// real solution. (Both forms are computed and one chosen without a branch, so
// that the function also runs in vector lanes.)
ZK_HD float hd_epa_s2_of_phase(float c2, float c4, float gamma)
{
    const float d = c2 * c2 - 4.0f * c4 * gamma;
    return hd_select_lanes(c4 == 0.0f, gamma / c2, (c2 - sqrtf(d)) / (2.0f * c4));
}

// The same with the discriminant formed in double precision (the quarter-period
// radius of the equiphase average).
ZK_HD float hd_epa_s2_of_phase_d(float c2, float c4, double gamma)
{
    const double d = (double)c2 * (double)c2 - 4.0 * (double)c4 * gamma;
    return hd_select_lanes(c4 == 0.0f, (float)(gamma / (double)c2),
                           (float)(((double)c2 - sqrt(d)) / (2.0 * (double)c4)));
}

// Radius in half-spectrum pixels of the squared frequency s2: 2 (nxh - 1) apix sqrt(s2).
ZK_HD float hd_epa_radius(float s2, int nxh, float apix)
{
    return 2.0f * (float)(nxh - 1) * apix * sqrtf(s2);
}

// First point of the radial walk rho0, rho0 + 0.5, rho0 + 1, ... that is not
// below lo. Points farther than lo from the origin lie outside the half
// spectrum, so a walk may start here instead of at rho0 and still visits
// exactly the same positions (the grid keeps its offset).
ZK_HD float hd_epa_walk_start(float rho0, float lo)
{
    if (!(rho0 < lo)) return rho0;
    const double m = ceil(((double)lo - (double)rho0) / 0.5);
    return (float)((double)rho0 + 0.5 * m);
}

// ------------------------------------------------------------ launchers

// EPA profile of the half spectrum in (device, nxh x ny) into out (device, len
// floats, len = (nxh - 1) ovs + 1): kernel cuda_2d_half_EPA_X_res, one block
// of 128 threads per sample, the directions of its walk shared among the
// threads and their sums added by a fixed tree; samples with s <= 1/resL or
// s >= 1/resH are 0. P and ac are accepted and not used. Returns the synchronisation status.
cudaError_t hcuda_2d_half_EPA_X_res(float* in, float* out, int ovs, float apix, int nxh, int ny,
                                    float P, float kV, float cs, float ac, float U, float V, float A,
                                    float resL, float resH);

// The EPA profiles of two half spectra (device) over the same equal-phase
// curves, in one walk: out1 from in1 and out2 from in2, each as the single
// form would give it. Returns the synchronisation status.
cudaError_t hcuda_2d_half_EPA_X_res_pair(float* in1, float* out1, float* in2, float* out2, int ovs, float apix,
                                         int nxh, int ny, float kV, float cs, float U, float V, float A, float resL,
                                         float resH);

// ------------------------------------------------------------ resolution limit and B-factor

// Resolution limit from the EPA of the background-subtracted spectrum (device),
// the "_EPA.log" table next to the micrograph path, the RES_LIMIT line (and,
// with estimate_B, the B_FACTOR line) on stdout and in the log; a B-factor
// that is not a finite number is not written: a line saying that it was not
// estimated takes the B_FACTOR line's place. res_limit is
// left as passed when the table has no row. Returns 0; a table that cannot be
// created or written completely is reported with the system's reason and
// answers -1.
int ctf_epa_1d_ccf_B_estimation(FILE* log, char* path, float& res_limit, float res_max, float* spectrum,
                                float* spectrum_raw, int ovs, float apix, int nxh, int ny, float P,
                                float kV, float cs, float ac, float U, float V, float A, float resL,
                                float resH, float B_resL, float B_resH, int estimate_B);

// The same resolution limit without table, messages or B-factor (the
// phase-shift scan's target). B_resL and B_resH are not used. Returns 0.
int ctf_epa_1d_ccf(float& res_limit, float res_max, float* spectrum, float* spectrum_raw, int ovs,
                   float apix, int nxh, int ny, float P, float kV, float cs, float ac, float U, float V,
                   float A, float resL, float resH, float B_resL, float B_resH);

// B-factor (A^2) from a host EPA profile of n samples of the raw log spectrum:
// -4 times the slope of the profile against s^2 between res_a and res_b (A,
// either order). NaN when the band holds fewer than two samples.
float bfac_estimation_from_epa_1d2(float* epa, float apix, int n, float res_a, float res_b);

// The number of samples of an n-sample profile that the B-factor estimate
// fits between res_a and res_b (A, either order); a slope needs two.
int bfac_band_samples(float apix, int n, float res_a, float res_b);

// Older B-factor estimate from the profile values at the quarter-period
// crossings of the simulated phase curve (host arrays of n samples).
float bfac_estimation_from_epa_1d(float* epa, float* phase, float apix, int n, float resL, float resH);
