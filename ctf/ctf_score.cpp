// Score of a trial CTF against the measured half spectrum and its normalisation.
#include "ctf/ctf_score.h"

#include "common/reductions.h"

#include <cmath>

// Raw score of one trial: one block per row sums the row's band pixels into
// work[y], then the fixed tree sums the ny row sums.
float ctf_ccc_sim_with_real_2d_half(float* work, const float* spectrum, float apix, int nxh, int ny, float P,
                                    float kV, float Cs, float ac, float U, float V, float A, float B,
                                    float resL, float resH)
{
    if (nxh <= 0 || ny <= 0) return 0.0f;
    const CtfBandScore m = ctf_band_score_setup(P, kV, Cs, ac, U, V, A, B, resL, resH);
    if (zk::config_ok(dim3((unsigned)ny), dim3(kScoreThreads), 0))
        ZK_LAUNCH(cuda_ctf_score_rows_2d_half, dim3((unsigned)ny), dim3(kScoreThreads), 0)(work, spectrum, apix, nxh,
                                                                                         ny, m);
    cudaDeviceSynchronize();
    return hcuda_fast_sum_inplace(work, (size_t)ny);
}

// Second entry point of the raw score.
float ctf_ccc_sim_with_real_2d_half_inplace(float* work, const float* spectrum, float apix, int nxh, int ny,
                                            float P, float kV, float Cs, float ac, float U, float V, float A,
                                            float B, float resL, float resH)
{
    return ctf_ccc_sim_with_real_2d_half(work, spectrum, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
}

// Band-limited squaring of a half spectrum.
cudaError_t hcuda_2d_half_res_based_square(float* out, const float* in, float apix, int nxh, int ny, RESO band)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny);
    if (nxh > 0 && ny > 0 && zk::config_ok(grid, dim3(16, 16), 0))
        ZK_LAUNCH(cuda_2d_half_res_based_square, grid, dim3(16, 16), 0)(out, in, apix, nxh, ny, band.resL,
                                                                         band.resH);
    return cudaDeviceSynchronize();
}

// Uncentred correlation of the final model with the spectrum over the band.
float ctf_ccc_normalise_2d_half(float Sf, float* work, const float* spectrum, float apix, int nxh, int ny,
                                float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                float resL, float resH)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny);
    const size_t n = (size_t)nxh * (size_t)ny;
    const bool ok = zk::config_ok(grid, dim3(16, 16), 0);
    if (ok)
        ZK_LAUNCH(cuda_ctf_mod_simulate_2d_half, grid, dim3(16, 16), 0)(work, apix, nxh, ny, P, kV, Cs, ac, U, V,
                                                                       A, B, resL, resH);
    cudaDeviceSynchronize();
    if (ok) ZK_LAUNCH(cuda_2d_half_res_based_square, grid, dim3(16, 16), 0)(work, work, apix, nxh, ny, resL, resH);
    cudaDeviceSynchronize();
    float ccc = Sf / sqrtf(hcuda_fast_sum_inplace(work, n));
    if (ok)
        ZK_LAUNCH(cuda_2d_half_res_based_square, grid, dim3(16, 16), 0)(work, spectrum, apix, nxh, ny, resL, resH);
    cudaDeviceSynchronize();
    ccc = ccc / sqrtf(hcuda_fast_sum_inplace(work, n));
    return ccc;
}
