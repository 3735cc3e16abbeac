// The tiled amplitude spectrum of a device micrograph and its log and
// box-mean background.
#include "spectra/tiled_spectrum.h"

#include "common/device_fill.h"
#include "common/vector_kernels.h"
#include "spectra/box_mean.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/spectrum_kernels.h"

namespace {

const char* kModule = "cuda_fft";

// Blocks of the 1-D launches written inside the tiled forms: n/1024 + 1.
inline unsigned tiled_blocks(int n) { return (unsigned)(n / 1024 + 1); }

// Sums the centred amplitudes of every tile of mic into acc (which must be
// cleared), through one plan and one tile and transform buffer.
void accumulate_tile_amplitudes(const float* mic, float* acc, int nx, int ny, int bx, int by, int step,
                                const char* func)
{
    const int n = (bx / 2 + 1) * by;
    const cufftHandle plan = spectra_plan_r2c(by, bx, func, kModule, __LINE__);
    float* tile = spectra_device_alloc<float>((size_t)bx * by, func, kModule, __LINE__);
    float2* fft = spectra_device_alloc<float2>((size_t)(bx / 2 + 1) * by, func, kModule, __LINE__);
    const int tx = (nx - bx) / step + 1;
    const int ty = (ny - by) / step + 1;
    for (int i = 0; i < ty; i++) {
        for (int j = 0; j < tx; j++) {
            const size_t origin = (size_t)i * step * nx + (size_t)j * step;
            for (int k = 0; k < by; k++)
                cudaMemcpy(tile + (size_t)k * bx, mic + origin + (size_t)k * nx, sizeof(float) * bx,
                           cudaMemcpyDeviceToDevice);
            spectra_exec_r2c(plan, tile, fft, func, kModule, __LINE__);
            ZK_LAUNCH(cuda_complex_mod_addto_center_swap, tiled_blocks(n), 1024, 0)(acc, fft, n);
            cudaDeviceSynchronize();
        }
    }
    cufftDestroy(plan);
    cudaFree(tile);
    cudaFree(fft);
}

// Subtracts the box-mean background of the centred full-plane expansion
// from the half spectrum H in place, through two full planes of nx*ny floats.
void subtract_box_background(float* H, int nx, int ny, int conv, const char* func)
{
    float* full = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    float* bg = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    hcuda_2d_fft_amp_half2full(full, H, nx, ny);
    hcuda_2d_convolution_by_box(full, bg, nx, ny, conv, conv);
    hcuda_x2d_sub_inplace(full, bg, nx, ny);
    // The fold-back runs over the whole plane; its guard keeps nx/2+1 columns.
    ZK_LAUNCH(cuda_2d_fft_amp_full2half, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(H, full, nx, ny);
    cudaDeviceSynchronize();
    cudaFree(full);
    cudaFree(bg);
}

// Natural logarithm of the n values of a tiled sum.
void log_tiled_sum(float* acc, int n)
{
    ZK_LAUNCH(cuda_logf_inplace, tiled_blocks(n), 1024, 0)(acc, (size_t)n);
    cudaDeviceSynchronize();
}

// Clears the n values of a tiled sum.
void clear_tiled_sum(float* acc, int n)
{
    ZK_LAUNCH(cuda_empty_float, tiled_blocks(n), 1024, 0)(acc, (size_t)n);
    cudaDeviceSynchronize();
}

} // namespace

void hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(const float* mic, float* spec_bgsub, float* spec_raw, int nx, int ny,
                                             int bx, int by, int step, int conv)
{
    const char* func = "hcuda_2d_gridfft_r2c_amp_ave_log_subbg2";
    const int n = (bx / 2 + 1) * by;
    clear_tiled_sum(spec_raw, n);
    accumulate_tile_amplitudes(mic, spec_raw, nx, ny, bx, by, step, func);
    log_tiled_sum(spec_raw, n);
    cudaMemcpy(spec_bgsub, spec_raw, sizeof(float) * n, cudaMemcpyDeviceToDevice);
    subtract_box_background(spec_bgsub, bx, by, conv, func);
}

void hcuda_2d_gridfft_r2c_amp_ave_log_subbg(const float* mic, float* spec, int nx, int ny, int bx, int by, int step,
                                            int conv)
{
    const char* func = "hcuda_2d_gridfft_r2c_amp_ave_log_subbg";
    const int n = (bx / 2 + 1) * by;
    clear_tiled_sum(spec, n);
    accumulate_tile_amplitudes(mic, spec, nx, ny, bx, by, step, func);
    log_tiled_sum(spec, n);
    subtract_box_background(spec, bx, by, conv, func);
}

void hcuda_2d_gridfft_r2c_amp_ave(const float* mic, float* spec, int nx, int ny, int bx, int by, int step, int conv)
{
    (void)conv;
    const int n = (bx / 2 + 1) * by;
    hcuda_empty_float(spec, (size_t)n);
    accumulate_tile_amplitudes(mic, spec, nx, ny, bx, by, step, "hcuda_2d_gridfft_r2c_amp_ave");
}

void hcuda_2d_fft_amp_log_subbg_inplace(float* spec, int nx, int ny, int conv)
{
    hcuda_2d_logf_inplace(spec, nx / 2 + 1, ny);
    subtract_box_background(spec, nx, ny, conv, "hcuda_2d_fft_amp_log_subbg_inplace");
}

void hcuda_2d_fft_amp_subbg(float* out, const float* in, int nx, int ny, int conv)
{
    const char* func = "hcuda_2d_fft_amp_subbg";
    float* full = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    float* bg = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    hcuda_2d_fft_amp_half2full(full, in, nx, ny);
    hcuda_2d_convolution_by_box(full, bg, nx, ny, conv, conv);
    hcuda_x2d_sub_inplace(full, bg, nx, ny);
    hcuda_2d_fft_amp_full2half(out, full, nx, ny);
    cudaFree(full);
    cudaFree(bg);
}

void hcuda_2d_fft_amp_subbg_inplace(float* spec, int nx, int ny, int conv)
{
    hcuda_2d_fft_amp_subbg(spec, spec, nx, ny, conv);
}
