// Local (per-particle) CTF refinement: for every picked particle of a
// micrograph, the amplitude spectra of the boxes on a grid around it are
// summed (equally, by distance, or by distance and frequency) into one
// background-subtracted log spectrum, and the defocus is re-fitted there from
// the whole-micrograph values. Results go to a console and log table, to the
// particle STAR file "_local.star" and, on request, to the diagnostic stack
// "_local.ctf".
//
// Half spectra: nxh = bs/2 + 1 columns by bs rows, zero frequency at column 0,
// row bs/2, s = r / (2 (nxh - 1) apix).
#pragma once

#include "../platform/zk_gpu.h"

#include <cstdio>

// Refines the CTF at every particle of the coordinate file named after the
// micrograph path (stem + boxsuffix) on the device micrograph image (nx x ny).
// boxtype must be 1 (particle coordinates); radius is the neighbourhood radius
// and bs the box side (pixels), overlap the neighbour boxes' overlap fraction;
// avetype 0, 1, 2 picks equal, distance, or distance-and-frequency weights.
// The refinement starts from the whole-micrograph P, U, V, A (CCC is their
// score) with the defocus half-range def_err / 3, B-factor bfac and band
// resL ... resH (A); refine_astm also refines astigmatism and angle. Writes
// stem + "_local.star" and, when write_ctf is set, stem + "_local.ctf" (with
// do_EPA its right halves show the equiphase display). do_basic_rotave is not
// used. A missing or unreadable coordinate file is reported and nothing is
// written; one that yields no particle gets one warning and leaves neither
// "_local.star" nor "_local.ctf" (earlier ones are removed). A particle
// whose refinement gives non-finite values or a defocus that is not positive
// keeps the whole-micrograph values (counted in a warning). Returns 0; an
// output that cannot be created or written completely is reported with the
// system's reason and answers -1.
// Pitch of the neighbour-box grid: (1 - overlap) of the box side, truncated.
int ctf_local_grid_step(int bs, float overlap);
int ctf_local_refine(const char* path, const char* boxsuffix, const float* image, int nx, int ny, int boxtype,
                     float radius, int bs, float overlap, int write_ctf, int do_basic_rotave, int do_EPA,
                     int refine_astm, float dstep, float apix, float P, float kV, float cs, float ac, float U,
                     float V, float A, float CCC, float def_err, float bfac, float resL, float resH, int avetype,
                     FILE* log);

// ------------------------------------------------------------ neighbour weights

// One weight per box from its distance (device arrays of n floats):
// w[b] = exp(d_b^2 / (-2 R R)); kernel cuda_2ds_fft_amp_local_w1d_gen.
void hcuda_2ds_fft_amp_local_w1d_gen(float* w, int n, float* dist, float R);

// One weight map per box (device, n maps of nxh x ny, map b at b nxh ny):
// W_b(x, y) = exp(-(d_b^2 / (2 R^2)) (s k)^2 / 2) with s the frequency of
// half-spectrum pixel (x, y) and k in A; kernel
// cuda_2ds_fft_amp_local_w2ds_gen. Nothing is written when n < 1.
void hcuda_2ds_fft_amp_local_w2ds_gen(float* w, int nxh, int ny, int n, float* dist, float R, float apix, float k);

// One weight map of nxh x ny (device) for the single distance d; kernel
// cuda_2d_fft_amp_local_w2d_gen.
void hcuda_2d_fft_amp_local_w2d_gen(float* w, int nxh, int ny, float d, float R, float apix, float k);

// Host form of the single map: w[i nx + j] for row i, column j of a half
// spectrum nx wide, s = sqrt((i - ny/2)^2 + j^2) / ((2 nx - 2) apix).
void cpu_2d_fft_amp_local_w2d_gen(float* w, int nx, int ny, float d, float R, float apix, float k);

// Host radial profile of the same weight: w[i] with s_i = i / ((2 n - 2) apix).
void cpu_2d_fft_amp_local_w1d_gen(float* w, int n, float d, float R, float apix, float k);

// Host form of the map stack: does nothing.
void cpu_2ds_wgen(float* w, int nx, int ny, int n, float* dist, float R, float apix, float k);
