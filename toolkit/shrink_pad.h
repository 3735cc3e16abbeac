// Whole-pixel rearrangements of real images (nx x ny floats, row-major):
// reduction by an integer factor s to the mean of each s x s block, doubling
// an image in both directions by mirror copies and cutting it back, mirroring
// in x or y, and transposing.
//
// A shrink by s gives nx/s x ny/s pixels (integer division); the last nx mod s
// columns and ny mod s rows are not used. A factor below 1 or above either
// size stops the run with the standard fatal line, before any work.
// Output and input of the flips and pads must be different buffers.
#pragma once

#include "../platform/zk_gpu.h"

// ---- device images (launchers return the status of the closing wait)
// out(x, y) = mean of the s x s block of in with top-left (x*s, y*s)
int hcuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s);
// out (2nx x 2ny): in at (x, y), (x, 2ny-1-y), (2nx-1-x, y), (2nx-1-x, 2ny-1-y)
int hcuda_2d_mirror_pad(float* out, const float* in, int nx, int ny);
// out (nx x ny) = the top-left quarter of in (2nx x 2ny)
int hcuda_2d_mirror_pad_inv(float* out, const float* in, int nx, int ny);
// A new device buffer of 2nx x 2ny floats holding the padded image; the
// caller frees it.
float* d_get_2d_mirror_pad(const float* in, int nx, int ny);
// A new device buffer of nx x ny floats holding the top-left quarter of the
// 2nx x 2ny image in; the caller frees it.
float* d_get_2d_mirror_pad_inv(const float* in, int nx, int ny);
// out(x, y) = in(nx-1-x, y)
int hcuda_2d_flipx(float* out, const float* in, int nx, int ny);
// out(x, y) = in(x, ny-1-y)
int hcuda_2d_flipy(float* out, const float* in, int nx, int ny);
// The transpose: out[x*ny + y] = in[y*nx + x], an image ny wide and nx high.
int hcuda_2d_flipxy(float* out, const float* in, int nx, int ny);

// ---- host images, output first
void cpu_2d_meanshrink(float* out, const float* in, int nx, int ny, int s);
// Slice i of the stack into slice i of out (nx/s x ny/s each).
void cpu_2ds_meanshrink(float* out, const float* in, int nx, int ny, int nz, int s);
// The negated block mean: block sum divided by -(s*s).
void cpu_2d_meanshrink_invert(float* out, const float* in, int nx, int ny, int s);
