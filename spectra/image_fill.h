// Clearing, filling and copying whole 2-D device images (nx x ny, row-major)
// with one 16 x 16 launch; each returns the status of the closing
// device-wide synchronisation.
#pragma once

#include "../platform/zk_gpu.h"

// p = +0.0
int hcuda_2d_empty(float* p, int nx, int ny);
// p = (0, 0)
int hcuda_2d_cx_empty(float2* p, int nx, int ny);
// p = value (the value comes before the sizes)
int hcuda_2d_memset(float* p, float value, int nx, int ny);
// dst = src; callers pass separate arrays (or the same one).
int hcuda_2d_memcpy(float* dst, const float* src, int nx, int ny);
