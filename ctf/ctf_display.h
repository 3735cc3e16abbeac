// The diagnostic ".ctf" image: the fitted CTF^2 model on the left, the
// measured half spectrum (or one of its display forms) on the right, both at
// comparable grey levels, with a ring at the estimated resolution limit.
//
// Half spectra: nxh = box/2 + 1 columns by ny = box rows, zero frequency at
// column 0, row ny/2, s = r / (2 (nxh - 1) apix).
#pragma once

#include "ctf_records.h"
#include "zenk_para.h"
#include "../platform/zk_gpu.h"

#include <cstddef>

// Writes the ".ctf" image of file-list entry i: the model from info's phase
// shift, defocus U and V and angle, the measured host half spectrum half
// (normalised in place), the resolution ring at info's res_limit when
// plot_res_ring is set. Returns 0; a file that cannot be created or written
// completely is reported with the system's reason and answers -1. A measured
// half that holds a value that is not a finite number is refused with a
// warning (-1, no file); a model without finite spread (nothing in the band,
// or an envelope that overflows) is drawn blank with a warning. No pixel
// written is anything but a finite number.
int zenk_write_ctfout(float* half, CTF_INFO* info, ZENK_Para* para, int i);

// The number of frequency rings (whole radii 1 .. box/2 of a box x box
// spectrum) that lie in the model band [1/resL, 1/resH] of a diagnostic image.
int ctf_display_band_rings(float apix, int box, float resL, float resH);

// Brings the n-value model and measured halves of a diagnostic image to
// comparable grey levels in place: the model to mean
// 2 sqrt(resH pi / (4 apix)) / pi and deviation sqrt(apix / resH), the
// measured half to mean 0.63661975 and deviation 1. A half whose values are
// not finite numbers of some spread shows nothing: all its values take its
// mean. Returns whether the model half was shown (not blank).
bool host_2d_half_display_levels(float* model, float* measured, size_t n, float apix, float resH);

// Composes the nx x ny image from two half spectra of nx/2 + 1 columns: the
// model, point-mirrored, left of column nx/2 - 1, the measured half from
// column nx/2 - 1 (its zero-frequency column) to the right edge. Returns 0.
int host_2d_half_sim_raw_combine(float* image, float* model, float* measured, int nx, int ny);

// Quadrant variant: on the left, the model in the upper rows (i < ny/2) and
// the point-mirrored measured half in the lower rows; the right as above.
int host_2d_half_sim_raw_combine2(float* image, float* model, float* measured, int nx, int ny);

// Sets the pixels within w of the circle of radius nx apix / res around
// (nx/2, ny/2) to 5.0 (w = 2 for images larger than 512, else 1.5). Returns 0.
int plot_circle(float* image, float res, float apix, int nx, int ny);

// Ring-average display of the device half spectrum in into out (device, same
// size): every pixel in the band (1/resL, 1/resH) is the average of the
// spectrum over the half circle of its radius, scaled by (1 + 10 r / nxh);
// 0 outside the band. Every row is written. Returns the synchronisation status.
cudaError_t hcuda_2d_half_basic_rotate_ave_res(float* in, float* out, float apix, int nxh, int ny, float resL,
                                               float resH);

// Equiphase display of the device half spectrum in into out (device): the
// upper rows (y <= ny/2) show the equiphase profile (oversampling 1, band
// [1/resL, 1/(2 apix)]) at the radius along angle 0 of each pixel's own CTF
// phase, scaled by (1 + 10 rho / nxh); the lower rows keep the measured
// spectrum; 0 below 1/resL, and from 1/resH on in the upper rows. Returns the
// synchronisation status.
cudaError_t hcuda_2d_half_EPA(float* in, float* out, float apix, int nxh, int ny, float P, float kV, float cs,
                              float ac, float U, float V, float A, float resL, float resH);

// Astigmatism-following rotational average (kernel
// cuda_2d_half_astm_rotate_ave_res); the pipeline does not use it. Returns
// the synchronisation status.
cudaError_t hcuda_2d_half_astm_rotate_ave_res(float* in, float* out, float apix, int nxh, int ny, float P,
                                              float kV, float cs, float ac, float U, float V, float A,
                                              float resL, float resH);
