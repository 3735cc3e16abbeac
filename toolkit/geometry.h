// Geometric transforms of real images on the GPU by bilinear interpolation:
// the general affine transform of an RT_Mat2D about a centre, rotations about
// the image centre or any centre, the arc average, whole-pixel and fractional
// translations, rotation with translation, and rescaling (device, host-buffer
// and stack forms). Each kernel maps its output pixel p to a source point s
// in input pixel coordinates and writes the bilinear sample of the input
// there; a source point outside [0, nx-1] x [0, ny-1] (or not a number) gives
// 0. Kernels run 16 x 16 threads per block over the output, one thread per
// pixel; input and output are separate buffers. Angles are in degrees.
// Messages name the module process2d_raw.
#pragma once

#include "../platform/zk_gpu.h"
#include "../spectra/image_launch.h"
#include "transform_matrix.h"

#include <float.h>
#include <math.h>

// Degrees to radians in single precision.
#define GEOM_DEG2RAD 0.017453292f
// Most samples one pixel of the arc average takes.
#define GEOM_MAX_ARC_STEPS 4194304

// a + (b - a)u + (c - a)v + (a + d - b - c)uv with fused multiply-adds: a, b,
// c, d the values at (0, 0), (1, 0), (0, 1) and (1, 1).
ZK_HD float hd_bilinear_iterpolation(float a, float b, float c, float d, float u, float v)
{
    float t = ZK_FMAF(u, b - a, a);
    t = ZK_FMAF(v, c - a, t);
    return ZK_FMAF(v, u * (a + d - b - c), t);
}

// Does (sx, sy) lie in [0, nx - 1] x [0, ny - 1]? Not for a point that is not
// a number.
ZK_HD bool hd_2d_inside(int nx, int ny, float sx, float sy)
{
    return sx >= 0.f && sx <= (float)(nx - 1) && sy >= 0.f && sy <= (float)(ny - 1);
}

// Bilinear sample of the nx x ny image at (sx, sy); 0 outside the image or at
// a point that is not a number. A whole coordinate reads no pixel beyond it,
// so the last column and row are inside.
ZK_HD float hd_2d_bilinear_sample(const float* in, int nx, int ny, float sx, float sy)
{
    if (!hd_2d_inside(nx, ny, sx, sy)) return 0.f;
    const unsigned ix = (unsigned)sx, iy = (unsigned)sy;
    const float fx = sx - (float)ix, fy = sy - (float)iy;
    const unsigned i00 = iy * (unsigned)nx + ix;
    const unsigned dx = (sx != (float)ix) ? 1u : 0u;
    const unsigned dy = (sy != (float)iy) ? (unsigned)nx : 0u;
    return hd_bilinear_iterpolation(in[i00], in[i00 + dx], in[i00 + dy], in[i00 + dy + dx], fx, fy);
}

// Source point of a rotation through the angle (cosine c, sine s) about
// (cx, cy) for the offset (qx, qy) from that centre: centre + R(a) q.
ZK_HD float hd_rotated_x(float cx, float qx, float qy, float c, float s) { return cx + (qx * c + qy * s); }
ZK_HD float hd_rotated_y(float cy, float qx, float qy, float c, float s) { return cy + (qy * c - qx * s); }

// Output size of a rescale by f: the size in single precision times f,
// truncated towards zero.
ZK_HD int hd_scaled_size(int n, float f) { return (int)((float)n * f); }

// ---- kernels (nx x ny output unless said otherwise)

// Affine map about (cx, cy). flag 0: the input pixel at c + q lands at
// c + R q + t (M is inverted here, in double); any other flag: M maps the
// output pixel to its source point.
ZK_KERNEL(cuda_2d_transform, const float* in, float* out, int nx, int ny, float cx, float cy, RT_Mat2D M, int flag)
{
    IMAGE_ELEMENT
    {
        const RT_Mat2D m = flag == 0 ? get_reverse_tansmat2d(M) : M;
        const float qx = (float)x - cx, qy = (float)y - cy;
        const float sx = (float)((double)cx + (m.Tx + (m.R11 * (double)qx + m.R12 * (double)qy)));
        const float sy = (float)((double)cy + (m.Ty + (m.R21 * (double)qx + m.R22 * (double)qy)));
        out[i] = hd_2d_bilinear_sample(in, nx, ny, sx, sy);
    }
}

// Rotation about (cx, cy).
ZK_KERNEL(cuda_2d_rotate_anycenter, const float* in, float* out, int nx, int ny, float cx, float cy, float angle)
{
    IMAGE_ELEMENT
    {
        const float a = angle * GEOM_DEG2RAD, c = cosf(a), s = sinf(a);
        const float qx = (float)x - cx, qy = (float)y - cy;
        out[i] = hd_2d_bilinear_sample(in, nx, ny, hd_rotated_x(cx, qx, qy, c, s), hd_rotated_y(cy, qx, qy, c, s));
    }
}

// Rotation about the image centre ((nx - 1)/2, (ny - 1)/2).
ZK_KERNEL(cuda_2d_rotate, const float* in, float* out, int nx, int ny, float angle)
{
    IMAGE_ELEMENT
    {
        const float cx = (float)(nx - 1) * 0.5f, cy = (float)(ny - 1) * 0.5f;
        const float a = angle * GEOM_DEG2RAD, c = cosf(a), s = sinf(a);
        const float qx = (float)x - cx, qy = (float)y - cy;
        out[i] = hd_2d_bilinear_sample(in, nx, ny, hd_rotated_x(cx, qx, qy, c, s), hd_rotated_y(cy, qx, qy, c, s));
    }
}

// Mean of the samples on the arc of +-angle through each pixel about
// (cx, cy), one sample per pixel of arc length (an integer count of steps).
// An arc wider than the full circle walks on round it, so the overlap is
// sampled again. Pixels within one pixel of the centre, a zero or infinite
// angle, or an arc that never meets the image give 0.
ZK_KERNEL(cuda_2d_rotate_ave_anycenter, float* in, float* out, int nx, int ny, float cx, float cy, float angle)
{
    IMAGE_ELEMENT
    {
        const float A = fabsf(angle * GEOM_DEG2RAD);
        const float qx = (float)x - cx, qy = (float)y - cy;
        const float r = sqrtf(qx * qx + qy * qy);
        float sum = 0.f, weight = 0.00001f;
        // An infinite arc has no finite angle to sample: its source points
        // are not numbers and the mean is 0 without walking the steps.
        if (r > 1.f && A > 0.f && A <= FLT_MAX) {
            const float step = 1.f / r;
            // theta_k = -A + k step for theta_k < A: at most 2 A r + 1 steps,
            // and never more than GEOM_MAX_ARC_STEPS (a centre far away, an absurd angle).
            const float fsteps = 2.f * A * r + 2.f;
            const int steps = fsteps < (float)GEOM_MAX_ARC_STEPS ? (int)fsteps : GEOM_MAX_ARC_STEPS;
            for (int k = 0; k < steps; ++k) {
                const float theta = (float)k * step - A;
                if (!(theta < A)) break;
                const float c = cosf(theta), s = sinf(theta);
                const float sx = hd_rotated_x(cx, qx, qy, c, s), sy = hd_rotated_y(cy, qx, qy, c, s);
                if (hd_2d_inside(nx, ny, sx, sy)) {
                    sum += hd_2d_bilinear_sample(in, nx, ny, sx, sy);
                    weight += 1.f;
                }
            }
        }
        out[i] = sum / weight;
    }
}

// out(p) = in(p - d).
ZK_KERNEL(cuda_2d_translate, const float* in, float* out, int nx, int ny, float dx, float dy)
{
    IMAGE_ELEMENT { out[i] = hd_2d_bilinear_sample(in, nx, ny, (float)x - dx, (float)y - dy); }
}

// out(x, y) = in(x - dx, y), interpolated along the row only.
ZK_KERNEL(cuda_2d_translate_x, const float* in, float* out, int nx, int ny, float dx)
{
    IMAGE_ELEMENT { out[i] = hd_2d_bilinear_sample(in, nx, ny, (float)x - dx, (float)y); }
}

// out(x, y) = in(x, y - dy), interpolated along the column only.
ZK_KERNEL(cuda_2d_translate_y, const float* in, float* out, int nx, int ny, float dy)
{
    IMAGE_ELEMENT { out[i] = hd_2d_bilinear_sample(in, nx, ny, (float)x, (float)y - dy); }
}

// Rotation about the image centre, then translation by d: s = c + R (q - d).
ZK_KERNEL(cuda_2d_rotate_translate, const float* in, float* out, int nx, int ny, float angle, float dx, float dy)
{
    IMAGE_ELEMENT
    {
        const float cx = (float)(nx - 1) * 0.5f, cy = (float)(ny - 1) * 0.5f;
        const float a = angle * GEOM_DEG2RAD, c = cosf(a), s = sinf(a);
        const float qx = (float)x - cx - dx, qy = (float)y - cy - dy;
        out[i] = hd_2d_bilinear_sample(in, nx, ny, hd_rotated_x(cx, qx, qy, c, s), hd_rotated_y(cy, qx, qy, c, s));
    }
}

// Translation by d, then rotation about the image centre: s = c + R q - d.
ZK_KERNEL(cuda_2d_translate_rotate, const float* in, float* out, int nx, int ny, float dx, float dy, float angle)
{
    IMAGE_ELEMENT
    {
        const float cx = (float)(nx - 1) * 0.5f, cy = (float)(ny - 1) * 0.5f;
        const float a = angle * GEOM_DEG2RAD, c = cosf(a), s = sinf(a);
        const float qx = (float)x - cx, qy = (float)y - cy;
        out[i] = hd_2d_bilinear_sample(in, nx, ny, hd_rotated_x(cx, qx, qy, c, s) - dx,
                                       hd_rotated_y(cy, qx, qy, c, s) - dy);
    }
}

// Rescale by f about the image centres: the output is Nx x Ny (nx f, ny f
// truncated), indexed y Nx + x.
ZK_KERNEL(cuda_2d_scale, float* out, const float* in, int nx, int ny, float f)
{
    const int Nx = hd_scaled_size(nx, f), Ny = hd_scaled_size(ny, f);
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)Nx && y < (unsigned)Ny) {
        const float inv = 1.f / f;
        const float sx = (float)(nx - 1) * 0.5f + ((float)x - (float)(Nx - 1) * 0.5f) * inv;
        const float sy = (float)(ny - 1) * 0.5f + ((float)y - (float)(Ny - 1) * 0.5f) * inv;
        out[y * (unsigned)Nx + x] = hd_2d_bilinear_sample(in, nx, ny, sx, sy);
    }
}

// ---- launchers: launch, wait for the device and return the wait's status

cudaError_t hcuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy, RT_Mat2D M, int flag);
cudaError_t hcuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle);
// Rescale by f into Nx x Ny. A factor that is not a positive finite number,
// or an output under one pixel (or too large for a kernel's 32-bit index),
// ends the run with an error before any launch.
cudaError_t hcuda_2d_scale(float* out, const float* in, int nx, int ny, float f);
// Every slice i of an nx x ny x nz device stack into out + Nx Ny i.
cudaError_t hcuda_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float f);
// Host-buffer forms: device buffers for the call, copies in and out.
cudaError_t gpu_2d_scale(float* out, const float* in, int nx, int ny, float f);
cudaError_t gpu_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float f);
