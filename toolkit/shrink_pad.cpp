// Mean-shrink, mirror padding, flips and transpose.
#include "toolkit/shrink_pad.h"

#include <cstdio>

#include "common/messages.h"
#include "spectra/device_buffers.h"
#include "spectra/image_launch.h"

namespace {

const char* kModule = "process2d_raw";

// Stops the run unless 1 <= s <= min(nx, ny), so every output has a pixel.
void require_shrink_factor(const char* func, int line, int nx, int ny, int s)
{
    // s of at least 1 keeps nx / s from dividing by zero, and s no larger than either side gives
    // at least one output pixel.
    if (s >= 1 && s <= nx && s <= ny) return;
    char reason[160];
    std::snprintf(reason, sizeof reason, "shrink factor %d must lie between 1 and the image size %d x %d", s, nx, ny);
    zk_fatal(func, kModule, line, reason);
}

// Sum of the s x s block with top-left (x0, y0), row by row, in single
// precision.
ZK_HD float hd_meanshrink_block_sum(const float* in, int nx, int x0, int y0, int s)
{
    float sum = 0.0f;
    for (int j = 0; j < s; j++) {
        // The row offset is formed in size_t so large images do not overflow int.
        const float* row = in + (size_t)(y0 + j) * (size_t)nx + x0;
        for (int k = 0; k < s; k++) sum = sum + row[k];
    }
    return sum;
}

// Host shrink of one image; the block sum is divided by div.
void cpu_meanshrink_by(float* out, const float* in, int nx, int ny, int s, float div)
{
    // Pixels past the last whole block are dropped: nx 10 with s 3 gives Nx 3, and column 9 is
    // never read.
    const int Nx = nx / s, Ny = ny / s;
    for (int y = 0; y < Ny; y++)
        for (int x = 0; x < Nx; x++) out[(size_t)y * Nx + x] = hd_meanshrink_block_sum(in, nx, x * s, y * s, s) / div;
}

} // namespace

// ---------------------------------------------------------------- kernels

// One thread per output pixel over (nx/s) x (ny/s).
ZK_KERNEL(cuda_2d_meanshrink, const float* in, float* out, int nx, int ny, int s)
{
    const int Nx = nx / s, Ny = ny / s;
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    // Unsigned comparison also turns away any negative index.
    if (x < (unsigned)Nx && y < (unsigned)Ny)
        out[y * (unsigned)Nx + x] = hd_meanshrink_block_sum(in, nx, (int)x * s, (int)y * s, s) / (float)(s * s);
}

// One thread per input pixel; four writes into the 2nx-wide output.
ZK_KERNEL(cuda_2d_mirror_pad, float* out, const float* in, int nx, int ny)
{
    IMAGE_ELEMENT {
        const float v = in[i];
        const unsigned w = 2u * (unsigned)nx, h = 2u * (unsigned)ny;
        const unsigned xm = w - 1u - x, ym = h - 1u - y;
        out[y * w + x] = v;
        out[ym * w + x] = v;
        out[y * w + xm] = v;
        out[ym * w + xm] = v;
    }
}

ZK_KERNEL(cuda_2d_mirror_pad_inv, float* out, const float* in, int nx, int ny)
{
    // The inverse keeps only the top-left nx x ny quadrant of the 2nx-wide input.
    IMAGE_ELEMENT { out[i] = in[y * 2u * (unsigned)nx + x]; }
}

ZK_KERNEL(cuda_2d_flipx, float* out, const float* in, int nx, int ny)
{
    IMAGE_ELEMENT { out[i] = in[y * (unsigned)nx + ((unsigned)nx - 1u - x)]; }
}

ZK_KERNEL(cuda_2d_flipy, float* out, const float* in, int nx, int ny)
{
    IMAGE_ELEMENT { out[i] = in[((unsigned)ny - 1u - y) * (unsigned)nx + x]; }
}

ZK_KERNEL(cuda_2d_flipxy, float* out, const float* in, int nx, int ny)
{
    // Transposes: the output is ny wide and nx tall, so the caller's output buffer must be read
    // with that shape.
    IMAGE_ELEMENT { out[x * (unsigned)ny + y] = in[i]; }
}

// ---------------------------------------------------------------- launchers

int hcuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s)
{
    require_shrink_factor(__func__, __LINE__, nx, ny, s);
    // The grid covers the shrunk output, one thread per output pixel.
    LAUNCH_IMAGE_GRID(cuda_2d_meanshrink, nx / s, ny / s, in, out, nx, ny, s);
}

int hcuda_2d_mirror_pad(float* out, const float* in, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_mirror_pad, nx, ny, out, in, nx, ny);
}

int hcuda_2d_mirror_pad_inv(float* out, const float* in, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_mirror_pad_inv, nx, ny, out, in, nx, ny);
}

float* d_get_2d_mirror_pad(const float* in, int nx, int ny)
{
    // The padded image doubles both sides, hence 4 * nx * ny floats; the caller owns the returned
    // device buffer.
    float* out = spectra_device_alloc<float>((size_t)4 * nx * ny, __func__, kModule, __LINE__);
    hcuda_2d_mirror_pad(out, in, nx, ny);
    return out;
}

float* d_get_2d_mirror_pad_inv(const float* in, int nx, int ny)
{
    float* out = spectra_device_alloc<float>((size_t)nx * ny, __func__, kModule, __LINE__);
    hcuda_2d_mirror_pad_inv(out, in, nx, ny);
    return out;
}

int hcuda_2d_flipx(float* out, const float* in, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_flipx, nx, ny, out, in, nx, ny);
}

int hcuda_2d_flipy(float* out, const float* in, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_flipy, nx, ny, out, in, nx, ny);
}

int hcuda_2d_flipxy(float* out, const float* in, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_flipxy, nx, ny, out, in, nx, ny);
}

void cpu_2d_meanshrink(float* out, const float* in, int nx, int ny, int s)
{
    require_shrink_factor(__func__, __LINE__, nx, ny, s);
    cpu_meanshrink_by(out, in, nx, ny, s, (float)(s * s));
}

void cpu_2ds_meanshrink(float* out, const float* in, int nx, int ny, int nz, int s)
{
    require_shrink_factor(__func__, __LINE__, nx, ny, s);
    const size_t m_in = (size_t)nx * ny, m_out = (size_t)(nx / s) * (size_t)(ny / s);
    // Sections sit back to back, so section i starts at i * m_in in the input and i * m_out in the
    // output.
    for (int i = 0; i < nz; i++) cpu_meanshrink_by(out + m_out * i, in + m_in * i, nx, ny, s, (float)(s * s));
}

void cpu_2d_meanshrink_invert(float* out, const float* in, int nx, int ny, int s)
{
    require_shrink_factor(__func__, __LINE__, nx, ny, s);
    // The negative divisor gives each block's mean with its sign reversed.
    cpu_meanshrink_by(out, in, nx, ny, s, -(float)(s * s));
}
