// The CTF model and its simulation kernels.
//
// Every simulated CTF on the device comes from the one model below: the
// electron wavelength from the voltage, an azimuth-dependent defocus
// (astigmatism), the phase with the spherical-aberration term and an optional
// phase-plate shift, the amplitude-contrast mix and a Gaussian B-factor
// envelope, evaluated only inside a resolution band [1/resL, 1/resH] (both
// limits inclusive) and exactly 0 outside it (or where s is not a number).
//
// Layouts:
//   1D curve of n samples:  s_i = i / (2 (n - 1) apix)
//   half spectrum nxh x ny: kx = x, ky = y - ny/2, s = r / (2 (nxh - 1) apix)
//   full plane nx x ny:     kx = x - nx/2, ky = y - ny/2, s = r / (nx apix)
//
// The kernels are declared here and defined in ctf/ctf_model.inl, which this
// header includes: every source that launches them compiles its own copy
// (kernels have internal linkage on both backends).
#pragma once

#include "../platform/zk_gpu.h"

#include <cmath>

struct CTF_INFO;

// A resolution band in Angstrom, low limit first (resL > resH).
struct RESO {
    float resL;
    float resH;
};

// ------------------------------------------------------------ the model

// Electron wavelength in Angstrom from the voltage in kV, single precision:
// 12.264325 / sqrt(Vv (0.978466e-6 Vv + 1)), Vv = 1000 kV.
ZK_HD float hd_ctf_model_lambda(float kV)
{
    const float Vv = 1000.0f * kV;
    const float t = 0.978466f * Vv * 1e-6f + 1.0f;
    return 12.264325f / sqrtf(t * Vv);
}

// Defocus along azimuth theta (radians) for principal defoci U, V and the
// astigmatism angle A (degrees) of the U axis.
ZK_HD float hd_ctf_model_defocus(float theta, float U, float V, float A)
{
    const float a = (float)((double)A * 3.141592653589793 / 180.0);
    const float alpha = theta - a;
    const float c = cosf(alpha);
    const float s = sinf(alpha);
    return U * c * c + V * s * s;
}

// CTF phase in radians (double precision inside, rounded to float):
// pi lambda Z s^2 - pi/2 Cs lambda^3 s^4 + P pi/180, Cs in mm, P in degrees.
// Its parts: the constants pi lambda and pi/2 Cs lambda^3 of the optics, the
// spherical-aberration term pi/2 Cs lambda^3 s^4 of a frequency, and the
// phase from these with any shift (radians, double), rounded to float once.
ZK_HD double hd_ctf_model_phase_pl(float lambda) { return 3.141592653589793 * (double)lambda; }

ZK_HD double hd_ctf_model_phase_k(float lambda, float Cs)
{
    const double c = (double)(float)(Cs * 1e7f);
    const double l = (double)lambda;
    return (3.141592653589793 / 2.0) * c * l * l * l;
}

ZK_HD double hd_ctf_model_phase_cs_term(double k, double s2) { return k * s2 * s2; }

ZK_HD float hd_ctf_model_phase_terms(double pl, float Z, double s2, double cs_term, double shift)
{
    const double gamma = pl * (double)Z * s2 - cs_term;
    return (float)(gamma + shift);
}

// The phase plus any shift (radians, double), rounded to float once.
ZK_HD float hd_ctf_model_phase_plus(float s, float Z, float lambda, float Cs, double shift)
{
    const double s2 = (double)s * (double)s;
    return hd_ctf_model_phase_terms(hd_ctf_model_phase_pl(lambda), Z, s2,
                                    hd_ctf_model_phase_cs_term(hd_ctf_model_phase_k(lambda, Cs), s2), shift);
}

ZK_HD float hd_ctf_model_phase(float s, float Z, float lambda, float Cs, float P)
{
    return hd_ctf_model_phase_plus(s, Z, lambda, Cs, (double)P * 3.141592653589793 / 180.0);
}

// Is the spatial frequency s inside the band (both limits inclusive)?
// A NaN fails both comparisons and lies outside.
ZK_HD bool hd_ctf_model_in_band(float s, float resL, float resH)
{
    return s >= 1.0f / resL && s <= 1.0f / resH;
}

// Amplitude-contrast mix of the phase: sqrt(1 - ac^2) sin(phi) + ac cos(phi).
ZK_HD float hd_ctf_model_value(float phi, float ac)
{
    return sqrtf(1.0f - ac * ac) * sinf(phi) + ac * cosf(phi);
}

// B-factor envelope exp(-B s^2 / 4), evaluated as exp(s s B (-0.25)).
ZK_HD float hd_ctf_model_envelope(float s, float B)
{
    return expf(s * s * B * (-0.25f));
}

// |CTF| E at frequency s and defocus Z; 0 outside the band.
ZK_HD float hd_ctf_model_mod(float s, float Z, float lambda, float P, float Cs, float ac, float B,
                             float resL, float resH)
{
    if (!hd_ctf_model_in_band(s, resL, resH)) return 0.0f;
    const float phi = hd_ctf_model_phase(s, Z, lambda, Cs, P);
    return fabsf(hd_ctf_model_value(phi, ac)) * hd_ctf_model_envelope(s, B);
}

// Spatial frequency of sample i of a 1D curve of n samples.
ZK_HD float hd_ctf_model_s_1d(int i, int n, float apix)
{
    const float h = (float)(n - 1) * apix;
    return (float)i / (h + h);
}

// Spatial frequency of element (x, y) of a half spectrum nxh x ny.
ZK_HD float hd_ctf_model_s_half(int x, int y, int nxh, int ny, float apix)
{
    const int ky = y - ny / 2;
    const float r = sqrtf((float)(x * x + ky * ky));
    const float h = (float)(nxh - 1) * apix;
    return r / (h + h);
}

// Columns [x0, x1] of row ky of a half spectrum (h = (nxh - 1) apix) that
// hold every pixel of the row inside the band (a range one pixel wider than
// the band's circles; x1 < x0 for a row outside
// the outer circle). The band test of each pixel decides. Limits that give
// no finite circles (no pixel size, a zero limit) give the whole row.
ZK_HD void hd_ctf_band_row_range(int ky, int nxh, float h, float resL, float resH, int& x0, int& x1)
{
    const double den = (double)(h + h);
    const double ro = den / (double)resH + 1.0, ri = den / (double)resL - 1.0;
    const double ky2 = (double)ky * (double)ky;
    x0 = 0;
    x1 = nxh - 1;
    if (!(den > 0.0) || !(fabs(ro) < 1e300) || !(fabs(ri) < 1e300)) return;
    x1 = -1;
    if (ro > 0.0 && ro * ro > ky2) {
        const double xo = sqrt(ro * ro - ky2) + 1.0;
        x1 = xo < (double)(nxh - 1) ? (int)xo : nxh - 1;
        if (ri > 0.0 && ri * ri > ky2) {
            const double xi = sqrt(ri * ri - ky2);
            x0 = xi < (double)nxh ? (int)xi : nxh;
        }
    }
}

// Azimuth of (kx, ky) as the |CTF| kernels form it: atan(ky/kx), plus pi for
// kx < 0, and -pi/2 or +pi/2 on the column kx = 0.
ZK_HD float hd_ctf_model_azimuth(int kx, int ky)
{
    if (kx == 0) return ky < 0 ? -1.5707963267948966f : 1.5707963267948966f;
    float t = atanf((float)ky / (float)kx);
    if (kx < 0) t += 3.14159265358979f;
    return t;
}

// ------------------------------------------------------------ kernels

ZK_KERNEL(cuda_ctf_mod_simulate_1d, float* out, float apix, int n, float P, float kV, float Cs,
          float ac, float Z, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_phase_simulate_1d, float* out, float apix, int n, float P, float kV, float Cs,
          float ac, float Z, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_mod_simulate_1ds, float* out, float apix, int n, int nrows, float P, float kV,
          float Cs, float ac, float Z, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_mod_simulate_1ds_multi_defocus, float* out, float apix, int n, float P, float kV,
          float Cs, float ac, const float* defocus, int ndef, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_mod_simulate_2d, float* out, float apix, int nx, int ny, float P, float kV,
          float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_mod_simulate_2d_half, float* out, float apix, int nxh, int ny, float P, float kV,
          float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
ZK_KERNEL(cuda_ctf_modsquare_simulate_2d_half, float* out, float apix, int nxh, int ny, float P,
          float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
// The same two half-spectrum models row by row (one block of
// kCtfRowThreads threads per row), evaluating only the row's band columns.
constexpr unsigned kCtfRowThreads = 128;
ZK_BLOCK_KERNEL(cuda_ctf_mod_simulate_2d_half_rows, float* out, float apix, int nxh, int ny, float P, float kV,
                float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
ZK_BLOCK_KERNEL(cuda_ctf_modsquare_simulate_2d_half_rows, float* out, float apix, int nxh, int ny, float P, float kV,
                float Cs, float ac, float U, float V, float A, float B, float resL, float resH);

#include "ctf_model.inl"

// The 16 x 16 launch grid over an nx x ny array; empty (nothing launched)
// when either extent is not positive.
inline dim3 ctf_grid_16x16(int nx, int ny)
{
    if (nx <= 0 || ny <= 0) return dim3(0, 0);
    return dim3((unsigned)((nx + 15) / 16), (unsigned)((ny + 15) / 16));
}

// ------------------------------------------------------------ launchers
// Each launches, synchronises the device and returns the synchronisation status.

cudaError_t hcuda_ctf_mod_simulate_1d(float* out, float apix, int n, float P, float kV, float Cs,
                                      float ac, float Z, float B, float resL, float resH);
cudaError_t hcuda_ctf_phase_simulate_1d(float* out, float apix, int n, float P, float kV, float Cs,
                                        float ac, float Z, float B, float resL, float resH);
cudaError_t hcuda_ctf_mod_simulate_1ds_multi_defocus(float* out, float apix, int n, float P, float kV,
                                                     float Cs, float ac, const float* defocus, int ndef,
                                                     float B, float resL, float resH);
cudaError_t hcuda_ctf_mod_simulate_2d_half(float* out, float apix, int nxh, int ny, float P, float kV,
                                           float Cs, float ac, float U, float V, float A, float B,
                                           float resL, float resH);
cudaError_t hcuda_ctf_modsquare_simulate_2d_half(float* out, float apix, int nxh, int ny, float P,
                                                 float kV, float Cs, float ac, float U, float V,
                                                 float A, float B, float resL, float resH);
cudaError_t hcuda_ctf_mod_simulate_2d_half2(float* out, float apix, int nxh, int ny, CTF_INFO* ctf,
                                            RESO reso);
cudaError_t hcuda_ctf_modsquare_simulate_2d_half2(float* out, float apix, int nxh, int ny,
                                                  CTF_INFO* ctf, RESO reso);
