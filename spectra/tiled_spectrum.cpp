// The tiled amplitude spectrum of a device micrograph and its log and
// box-mean background.
#include "spectra/tiled_spectrum.h"

#include "common/device_fill.h"
#include "common/vector_kernels.h"
#include "spectra/box_mean.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/spectrum_kernels.h"

#include <algorithm>

namespace {

const char* kModule = "cuda_fft";

// Blocks of the 1-D launches written inside the tiled forms: n/1024 + 1.
inline unsigned tiled_blocks(int n) { return (unsigned)(n / 1024 + 1); }

// One device block shared by the tile transforms' output and the two
// background planes, which are never in use at the same time, so a run
// touches the larger of the two and not both. It grows to the largest size
// asked and is kept from one call to the next (the micrographs of a run share
// their sizes); a caller takes its pointer afresh at every call.
float* shared_work(size_t floats, const char* func)
{
    static float* block = nullptr;
    static size_t size = 0;
    if (floats > size) {
        cudaFree(block);
        block = spectra_device_alloc<float>(floats, func, kModule, __LINE__);
        size = floats;
    }
    return block;
}

// Floats of the two background planes of an nx x ny spectrum.
size_t planes_floats(int nx, int ny) { return 2 * (size_t)nx * ny; }

// Work space of the tiled spectrum, kept from one call to the next, so a run
// allocates its buffers and plans its transforms once, not once per micrograph.
struct TileBatch {
    int bx = 0, by = 0, batch = 0;
    int pitch = 0, step = 0;           // how transforms read their tiles (pitch 0: from the tile buffer)
    float* tiles = nullptr;            // batch tiles of bx*by floats, one after another (copied tiles only)
    SpectraBatchPlans plans;           // by the number of tiles transformed at once
};

// Where the transforms of a batch go: (bx/2+1)*by values per tile, in the
// shared block, which is made large enough for the background planes too.
float2* tile_transforms(const TileBatch& w, const char* func)
{
    const size_t floats = 2 * (size_t)(w.bx / 2 + 1) * w.by * w.batch;
    return reinterpret_cast<float2*>(shared_work(std::max(floats, planes_floats(w.bx, w.by)), func));
}

// The tile work space for batches of up to `batch` tiles of bx x by. Tiles
// are read by the transforms straight out of the micrograph, its rows pitch
// values apart and neighbouring tiles step values apart; with pitch 0 they
// are first copied into a tile buffer.
TileBatch& tile_batch(int bx, int by, int batch, int pitch, int step, const char* func)
{
    static TileBatch w;
    if (w.bx != bx || w.by != by || w.batch != batch || w.pitch != pitch || w.step != step) {
        w.plans.clear();
        cudaFree(w.tiles);
        w = TileBatch{};
        if (pitch == 0) w.tiles = spectra_device_alloc<float>((size_t)bx * by * batch, func, kModule, __LINE__);
        w.bx = bx;
        w.by = by;
        w.batch = batch;
        w.pitch = pitch;
        w.step = step;
    }
    return w;
}

// Can the transforms read the tiles in place? Every tile must then start on
// the alignment a tile buffer has (64 bytes), so the transforms are the same
// computations as on copied tiles. On a GPU the tiles are always copied:
// there the copies cost little, and a batch whose members overlap in its
// input is a layout the FFT library does not promise to handle.
bool tiles_read_in_place(const float* mic, int nx, int bx, int step)
{
#if defined(__CUDACC__)
    (void)mic;
    (void)nx;
    (void)bx;
    (void)step;
    return false;
#else
    return (reinterpret_cast<uintptr_t>(mic) % 64) == 0 && nx % 16 == 0 && bx % 16 == 0 && step % 16 == 0;
#endif
}

// Sums the centred amplitudes of every tile of mic into acc (which must be
// cleared). Each batch of tiles of a tile row is transformed by one batched
// plan, reading the tiles out of the micrograph (or out of a buffer they were
// copied into by 2-D copies), and the batch's amplitudes are added tile after
// tile in tile order, so every sum is the one a tile-by-tile loop forms.
void accumulate_tile_amplitudes(const float* mic, float* acc, int nx, int ny, int bx, int by, int step,
                                const char* func)
{
    const int n = (bx / 2 + 1) * by;
    const int tx = (nx - bx) / step + 1;
    const int ty = (ny - by) / step + 1;
    const bool in_place = tiles_read_in_place(mic, nx, bx, step);
    TileBatch& w = tile_batch(bx, by, std::max(1, std::min(tx, zk_fft_batch_hint())), in_place ? nx : 0,
                              in_place ? step : 0, func);
    float2* const fft = tile_transforms(w, func);
    for (int i = 0; i < ty; i++) {
        for (int j0 = 0; j0 < tx; j0 += w.batch) {
            const int count = std::min(w.batch, tx - j0);
            const float* first = mic + (size_t)i * step * nx + (size_t)j0 * step;
            float* input = const_cast<float*>(first);  // read only: a real-to-complex transform keeps its input
            if (!in_place) {
                input = w.tiles;
                for (int k = 0; k < count; k++)
                    cudaMemcpy2D(w.tiles + (size_t)k * bx * by, sizeof(float) * bx, first + (size_t)k * step,
                                 sizeof(float) * nx, sizeof(float) * bx, by, cudaMemcpyDeviceToDevice);
            }
            spectra_exec_r2c(w.plans.get(count, w.by, w.bx, w.pitch, w.step, func, kModule, __LINE__), input, fft, func, kModule, __LINE__);
            hcuda_complex_mod_addto_center_swap_batch(acc, fft, n, count);
            cudaDeviceSynchronize();
        }
    }
}

// The two full planes of nx*ny floats of the background step, in the shared
// block.
struct Planes {
    float* full;
    float* bg;
};

Planes background_planes(int nx, int ny, const char* func)
{
    float* const block = shared_work(planes_floats(nx, ny), func);
    return Planes{block, block + (size_t)nx * ny};
}

// Subtracts the box-mean background of the centred full-plane expansion
// from the half spectrum H in place.
void subtract_box_background(float* H, int nx, int ny, int conv, const char* func)
{
    const Planes p = background_planes(nx, ny, func);
    hcuda_2d_fft_amp_half2full(p.full, H, nx, ny);
    hcuda_2d_convolution_by_box(p.full, p.bg, nx, ny, conv, conv);
    hcuda_x2d_sub_inplace(p.full, p.bg, nx, ny);
    // The fold-back runs over the whole plane; its guard keeps nx/2+1 columns.
    ZK_LAUNCH(cuda_2d_fft_amp_full2half, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(H, p.full, nx, ny);
    cudaDeviceSynchronize();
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
    const Planes p = background_planes(nx, ny, "hcuda_2d_fft_amp_subbg");
    hcuda_2d_fft_amp_half2full(p.full, in, nx, ny);
    hcuda_2d_convolution_by_box(p.full, p.bg, nx, ny, conv, conv);
    hcuda_x2d_sub_inplace(p.full, p.bg, nx, ny);
    hcuda_2d_fft_amp_full2half(out, p.full, nx, ny);
}

void hcuda_2d_fft_amp_subbg_inplace(float* spec, int nx, int ny, int conv)
{
    hcuda_2d_fft_amp_subbg(spec, spec, nx, ny, conv);
}
