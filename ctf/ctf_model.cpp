// Launchers of the CTF simulation kernels.
#include "ctf/ctf_model.h"

#include "ctf/ctf_records.h"

// 1D |CTF| E curve of n samples from zero frequency to Nyquist.
cudaError_t hcuda_ctf_mod_simulate_1d(float* out, float apix, int n, float P, float kV, float Cs,
                                      float ac, float Z, float B, float resL, float resH)
{
    const dim3 grid(zk_blocks_1d(n > 0 ? (size_t)n : 0));
    if (zk::config_ok(grid, dim3(1024), 0))
        ZK_LAUNCH(cuda_ctf_mod_simulate_1d, grid, 1024, 0)(out, apix, n, P, kV, Cs, ac, Z, B, resL, resH);
    return cudaDeviceSynchronize();
}

// 1D CTF phase curve (phase + asin(ac)) of n samples.
cudaError_t hcuda_ctf_phase_simulate_1d(float* out, float apix, int n, float P, float kV, float Cs,
                                        float ac, float Z, float B, float resL, float resH)
{
    const dim3 grid(zk_blocks_1d(n > 0 ? (size_t)n : 0));
    if (zk::config_ok(grid, dim3(1024), 0))
        ZK_LAUNCH(cuda_ctf_phase_simulate_1d, grid, 1024, 0)(out, apix, n, P, kV, Cs, ac, Z, B, resL, resH);
    return cudaDeviceSynchronize();
}

// One 1D |CTF| E curve per defocus of the device list.
cudaError_t hcuda_ctf_mod_simulate_1ds_multi_defocus(float* out, float apix, int n, float P, float kV,
                                                     float Cs, float ac, const float* defocus, int ndef,
                                                     float B, float resL, float resH)
{
    const dim3 grid = ctf_grid_16x16(n, ndef);
    if (n > 0 && ndef > 0 && zk::config_ok(grid, dim3(16, 16), 0))
        ZK_LAUNCH(cuda_ctf_mod_simulate_1ds_multi_defocus, grid, dim3(16, 16), 0)(
            out, apix, n, P, kV, Cs, ac, defocus, ndef, B, resL, resH);
    return cudaDeviceSynchronize();
}

// Half-spectrum |CTF| E, row by row.
cudaError_t hcuda_ctf_mod_simulate_2d_half(float* out, float apix, int nxh, int ny, float P, float kV,
                                           float Cs, float ac, float U, float V, float A, float B,
                                           float resL, float resH)
{
    if (nxh > 0 && ny > 0 && zk::config_ok(dim3((unsigned)ny), dim3(kCtfRowThreads), 0))
        ZK_LAUNCH(cuda_ctf_mod_simulate_2d_half_rows, dim3((unsigned)ny), dim3(kCtfRowThreads), 0)(
            out, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    return cudaDeviceSynchronize();
}

// Half-spectrum CTF^2 E, row by row.
cudaError_t hcuda_ctf_modsquare_simulate_2d_half(float* out, float apix, int nxh, int ny, float P,
                                                 float kV, float Cs, float ac, float U, float V,
                                                 float A, float B, float resL, float resH)
{
    if (nxh > 0 && ny > 0 && zk::config_ok(dim3((unsigned)ny), dim3(kCtfRowThreads), 0))
        ZK_LAUNCH(cuda_ctf_modsquare_simulate_2d_half_rows, dim3((unsigned)ny), dim3(kCtfRowThreads), 0)(
            out, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    return cudaDeviceSynchronize();
}

// Half-spectrum |CTF| E with the parameters of a CTF record and a band.
cudaError_t hcuda_ctf_mod_simulate_2d_half2(float* out, float apix, int nxh, int ny, CTF_INFO* ctf,
                                            RESO reso)
{
    return hcuda_ctf_mod_simulate_2d_half(out, apix, nxh, ny, ctf->phase_shift, ctf->kV, ctf->cs, ctf->ac,
                                          ctf->defocus_U, ctf->defocus_V, ctf->angle, ctf->bfac, reso.resL,
                                          reso.resH);
}

// Half-spectrum CTF^2 E with the parameters of a CTF record and a band.
cudaError_t hcuda_ctf_modsquare_simulate_2d_half2(float* out, float apix, int nxh, int ny,
                                                  CTF_INFO* ctf, RESO reso)
{
    return hcuda_ctf_modsquare_simulate_2d_half(out, apix, nxh, ny, ctf->phase_shift, ctf->kV, ctf->cs,
                                                ctf->ac, ctf->defocus_U, ctf->defocus_V, ctf->angle,
                                                ctf->bfac, reso.resL, reso.resH);
}
