// Clearing, filling and copying whole 2-D device images.
#include "spectra/image_fill.h"

#include "spectra/image_launch.h"

// Writes +0.0f into every element; the launcher below splits images taller than kImageBandRows
// into row bands.
ZK_KERNEL(cuda_2d_empty, float* p, int nx, int ny)
{ IMAGE_ELEMENT { p[i] = 0.0f; } }

ZK_KERNEL(cuda_2d_cx_empty, float2* p, int nx, int ny)
{ IMAGE_ELEMENT { p[i] = make_float2(0.0f, 0.0f); } }

// The fill value comes before the sizes in both the kernel and its launcher.
ZK_KERNEL(cuda_2d_memset, float* p, float value, int nx, int ny)
{ IMAGE_ELEMENT { p[i] = value; } }

// Each thread copies one element, so dst == src leaves the image unchanged.
ZK_KERNEL(cuda_2d_memcpy, float* dst, const float* src, int nx, int ny)
{ IMAGE_ELEMENT { dst[i] = src[i]; } }

int hcuda_2d_empty(float* p, int nx, int ny) { LAUNCH_IMAGE_BANDS(cuda_2d_empty, p + o, nx, rows); }

int hcuda_2d_cx_empty(float2* p, int nx, int ny) { LAUNCH_IMAGE_BANDS(cuda_2d_cx_empty, p + o, nx, rows); }

int hcuda_2d_memset(float* p, float value, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_memset, p + o, value, nx, rows);
}

int hcuda_2d_memcpy(float* dst, const float* src, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_memcpy, dst + o, src + o, nx, rows);
}
