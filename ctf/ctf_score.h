// The score of a trial CTF against the measured half spectrum, the
// band-limited squaring that normalises it, and the normalised (uncentred)
// correlation coefficient the refiners report as figure of merit.
//
// The measured spectrum is the centred, background-subtracted log-amplitude
// half spectrum, nxh columns by ny rows, zero frequency at column 0, row ny/2.
// A score writes the sums of the band's pixels row by row into the first ny
// floats of the caller's work buffer (nxh*ny floats) and reduces them there:
// its contents afterwards are of no use. Nothing is allocated per score.
#pragma once

#include "ctf/ctf_model.h"

// Kernels (16 x 16 blocks over the nxh x ny half spectrum).
ZK_KERNEL(cuda_ctf_sim_mul_real_2d_half, float* out, const float* spectrum, float apix, int nxh, int ny,
          float P, float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
ZK_KERNEL(cuda_2d_half_res_based_square, float* out, const float* in, float apix, int nxh, int ny,
          float resL, float resH);
ZK_KERNEL(cuda_x2d_half_res_based_multiply_inplace, float* a, const float* b, float apix, int nxh, int ny,
          float resL, float resH);

#include "ctf/ctf_score.inl"

// Raw score: sum over the band of spectrum * |CTF| * E (work is used as
// scratch), by cuda_ctf_score_rows_2d_half and the fixed tree of the row sums.
float ctf_ccc_sim_with_real_2d_half(float* work, const float* spectrum, float apix, int nxh, int ny, float P,
                                    float kV, float Cs, float ac, float U, float V, float A, float B,
                                    float resL, float resH);
// The same score through a second entry point.
float ctf_ccc_sim_with_real_2d_half_inplace(float* work, const float* spectrum, float apix, int nxh, int ny,
                                            float P, float kV, float Cs, float ac, float U, float V, float A,
                                            float B, float resL, float resH);
// out = in^2 inside the band, 0 outside (out may be in); synchronises.
cudaError_t hcuda_2d_half_res_based_square(float* out, const float* in, float apix, int nxh, int ny, RESO band);

// Normalises the raw score Sf of the model (P, U, V, A, B) into the
// uncentred correlation Sf / (sqrt(sum M^2) sqrt(sum spectrum^2)) over the
// band, M = |CTF| E. Uses work as scratch.
float ctf_ccc_normalise_2d_half(float Sf, float* work, const float* spectrum, float apix, int nxh, int ny,
                                float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                float resL, float resH);
