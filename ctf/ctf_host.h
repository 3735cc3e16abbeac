// The CTF as a library for other programs: per-frequency values of the CTF
// of a CTF_INFO record (value, modulus, power, sign, phase) and their
// inverse, the frequency at which a given phase is reached; a
// double-precision host twin of the full-plane |CTF| simulation; a console
// diagnostic relating the peaks and troughs of a measured radial profile to
// the simulated CTF; and a writer that stores a simulated CTF as an MRC image.
//
// The per-frequency functions are one source for host and device (ZK_HD).
// Frequencies s are in 1/A, azimuths theta in radians from the x axis; the
// record gives kV, Cs (mm), amplitude contrast, phase shift (degrees),
// defocus U and V (A), the astigmatism angle (degrees) and the B-factor.
#pragma once

#include "../common/numerics.h"
#include "ctf_model.h"
#include "ctf_records.h"
#include "../platform/zk_gpu.h"

#include <math.h>

// Principal defoci (A) and the angle (degrees) of the U axis.
struct DEFOCUS {
    float defocus_U;
    float defocus_V;
    float angle;
};

// A one-dimensional CTF: optics and B-factor with a list of defoci that the
// caller owns. It carries no phase shift.
struct CTF_INFO_1DS {
    float kV;
    float cs;
    float ac;
    float* defocus;
    float bfac;
};

// ------------------------------------------------------------ defocus

ZK_HD DEFOCUS hd_ctfinfo_to_defocus(CTF_INFO ctf)
{
    DEFOCUS d;
    d.defocus_U = ctf.defocus_U;
    d.defocus_V = ctf.defocus_V;
    d.angle = ctf.angle;
    return d;
}

// Defocus along theta: U cos^2(alpha) + V sin^2(alpha), alpha = theta - A pi/180
// formed in double precision and rounded to float.
ZK_HD float hd_UVA_to_Ztheta(float theta, DEFOCUS d)
{
    const float alpha = (float)((double)theta - (double)d.angle * 3.141592653589793 / 180.0);
    return hd_ctf_model_defocus(alpha, d.defocus_U, d.defocus_V, 0.0f);
}

ZK_HD float hd_ctfinfo_to_Ztheta(float theta, CTF_INFO ctf)
{
    return hd_UVA_to_Ztheta(theta, hd_ctfinfo_to_defocus(ctf));
}

// Entry i of the defocus ramp of n values from U to V: U + i (V - U) / (n - 1);
// U itself when the ramp has a single entry.
ZK_HD float hd_defocus_ramp(float U, float V, int i, int n)
{
    if (n <= 1) return U;
    return U + (float)i * (V - U) / (float)(n - 1);
}

// ------------------------------------------------------------ phase and value

// Defocus-and-aberration phase gamma = Cz s^2 - Ccs s^4 along theta.
ZK_HD float hd_ctf_gamma(float s, float theta, CTF_INFO ctf)
{
    const float lambda = kV_to_lambda(ctf.kV);
    const float Cz = hd_ctf_Cz(hd_ctfinfo_to_Ztheta(theta, ctf), lambda);
    const float Ccs = hd_ctf_Ccs(ctf.cs, lambda);
    const float s2 = s * s;
    return Cz * s2 - Ccs * s2 * s2;
}

// CTF phase phi = gamma + asin(ac) + phase shift.
ZK_HD float hd_ctf_phase(float s, float theta, CTF_INFO ctf)
{
    return hd_ctf_gamma(s, theta, ctf) + asinf(ctf.ac) + ctf.phase_shift * 3.14159265358979f / 180.0f;
}

// CTF with its envelope: sin(phi) exp(-s^2 B / 4).
ZK_HD float hd_ctf_F(float s, float theta, CTF_INFO ctf)
{
    return sinf(hd_ctf_phase(s, theta, ctf)) * hd_bfac(s, ctf.bfac);
}

// |sin(phi)| exp(-s^2 B / 4).
ZK_HD float hd_ctf_Fmod(float s, float theta, CTF_INFO ctf) { return fabsf(hd_ctf_F(s, theta, ctf)); }

// sin^2(phi) exp(-s^2 B / 4): the envelope is not squared.
ZK_HD float hd_ctf_Pow(float s, float theta, CTF_INFO ctf)
{
    const float v = sinf(hd_ctf_phase(s, theta, ctf));
    return v * v * hd_bfac(s, ctf.bfac);
}

// +1 where sin(phi) >= 0, else -1.
ZK_HD float hd_ctf_sign(float s, float theta, CTF_INFO ctf)
{
    return sinf(hd_ctf_phase(s, theta, ctf)) >= 0.0f ? 1.0f : -1.0f;
}

// ------------------------------------------------------------ inverses

// Frequency at which gamma is reached along theta: the smaller root of
// Ccs s^4 - Cz s^2 + gamma = 0, or gamma / Cz when Cs is at most 0.01 mm.
// Not a number when gamma exceeds the largest phase Cz^2 / (4 Ccs).
ZK_HD float gamma_theta_to_s(float gamma, float theta, CTF_INFO ctf)
{
    const float lambda = kV_to_lambda(ctf.kV);
    const double Cz = hd_ctf_Cz(hd_ctfinfo_to_Ztheta(theta, ctf), lambda);
    const double Ccs = hd_ctf_Ccs(ctf.cs, lambda);
    const double g = gamma;
    double s2;
    if ((double)ctf.cs > 0.01)
        s2 = (Cz - sqrt(Cz * Cz - 4.0 * Ccs * g)) / (2.0 * Ccs);
    else
        s2 = g / Cz;
    return (float)sqrt(s2);
}

// Frequency at which the CTF phase phi is reached along theta.
ZK_HD float phase_theta_to_s(float phi, float theta, CTF_INFO ctf)
{
    return gamma_theta_to_s(phi - asinf(ctf.ac) - ctf.phase_shift * 3.14159265358979f / 180.0f, theta, ctf);
}

ZK_HD float gamma_theta_to_s0(float gamma, CTF_INFO ctf) { return gamma_theta_to_s(gamma, 0.0f, ctf); }
ZK_HD float phase_theta_to_s0(float phi, CTF_INFO ctf) { return phase_theta_to_s(phi, 0.0f, ctf); }

// Frequency of the first CTF zero along theta = 0: where phi reaches pi, or,
// when the phase at zero frequency is already pi or more, the first multiple
// of pi above it.
ZK_HD float get_first_zero_s(CTF_INFO ctf)
{
    const float pi = 3.14159265358979f;
    const float phi0 = asinf(ctf.ac) + ctf.phase_shift * pi / 180.0f;
    float target = pi;
    if (phi0 >= pi) target = (floorf(phi0 / pi) + 1.0f) * pi;
    return phase_theta_to_s(target, 0.0f, ctf);
}

// ------------------------------------------------------------ 2D to 1D

// A copy of the record with angle 0 and both defoci set to U ('U' or 'u'),
// V ('V' or 'v') or their mean (any other selector).
ZK_HD CTF_INFO hd_ctf2d_to1d(CTF_INFO ctf, char which)
{
    CTF_INFO out = ctf;
    float Z;
    if (which == 'U' || which == 'u')
        Z = ctf.defocus_U;
    else if (which == 'V' || which == 'v')
        Z = ctf.defocus_V;
    else
        Z = (ctf.defocus_U + ctf.defocus_V) / 2.0f;
    out.angle = 0.0f;
    out.defocus_U = Z;
    out.defocus_V = Z;
    return out;
}

// Fills the caller's one-dimensional record: optics and B-factor copied, and
// n defoci stepping from U to V written to the list out->defocus points to
// (U alone for n = 1).
ZK_HD void hd_ctf2d_to1ds(CTF_INFO ctf, int n, CTF_INFO_1DS* out)
{
    out->kV = ctf.kV;
    out->cs = ctf.cs;
    out->ac = ctf.ac;
    out->bfac = ctf.bfac;
    for (int i = 0; i < n; i++) out->defocus[i] = hd_defocus_ramp(ctf.defocus_U, ctf.defocus_V, i, n);
}

// ------------------------------------------------------------ host operations

// Full-plane |CTF| E of an nx x ny image (centre (nx/2, ny/2), s = r / (nx
// apix)) in double precision; 0 outside the band 1/resL <= s <= 1/resH.
void host_ctf_simulate_2d(float* out, float apix, int nx, int ny, float P, float kV, float Cs, float ac,
                          float U, float V, float A, float B, float resL, float resH);

// Console diagnostic of a measured radial profile of n samples (sample i at
// s = i / (2 (n - 1) apix)): the peaks and troughs where the simulated phase
// crosses multiples of pi/2, straight lines through each, the profile beside
// both lines, and the correlation of the profile with the simulated |CTF|
// over 20-sample windows. The index range is kept inside the curves. The int
// argument is not read. Returns 0.
int ctf_scale_raw2sim(const float* profile, float apix, int n, int unused, float P, float kV, float Cs,
                      float ac, float U, float V, float A, float resL, float resH);

// Writes a simulated |CTF| as a one-section MRC image of box rows:
//   mode 1: box/2+1 columns, every row the 1D curve at defocus U;
//   mode 2: box columns, the full plane;
//   mode 3: box/2+1 columns, the half spectrum;
//   mode 4: box/2+1 columns, row i the 1D curve at the defocus ramp U..V;
// any other mode writes box x box zeros. The head states the image's grid:
// sampling equal to its sizes and a cell of sizes times apix. The band limits
// may come in either order. A pixel size that is not a finite number above 0,
// or a value the mode reads that is NaN or infinite, ends the program (status
// 1) before anything is written, as does an unopenable path. Returns 0.
int mrcf_ctf_simulate_2d(const char* path, float apix, int box, float P, float kV, float Cs, float ac, float U,
                         float V, float A, float B, float resL, float resH, int mode);
