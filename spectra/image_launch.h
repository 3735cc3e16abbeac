// Launch shape shared by the image-shaped element-wise kernels.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// Rows per launch: the runtime accepts at most 65535 blocks of 16 rows along
// y, so a taller image (a whole stack cleared as one tall image) is covered
// by several launches of the same kernel on consecutive row bands.
constexpr int kImageBandRows = 65535 * 16;

// Calls launch(offset, rows) for each band of at most kImageBandRows rows
// (one call for every ordinary image); offset is the band's first element.
template <class F> inline void for_each_image_band(int nx, int ny, F launch)
{
    int y0 = 0;
    do {
        const int rows = ny - y0 < kImageBandRows ? ny - y0 : kImageBandRows;
        launch((size_t)y0 * (size_t)(nx > 0 ? nx : 0), rows);
        y0 += rows;
    } while (y0 < ny);
}

// 16 x 16 threads per block over nx x ny.
inline dim3 image_grid(int nx, int ny)
{
    return dim3((unsigned)((nx + 15) / 16), (unsigned)((ny + 15) / 16));
}

// Thread position of an image-shaped kernel (needs nx and ny in scope): the
// statement after it runs for x < nx, y < ny with i = y*nx + x in 32 bits.
#define IMAGE_ELEMENT                                                    \
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y; \
    const unsigned i = y * (unsigned)nx + x;                             \
    if (x < (unsigned)nx && y < (unsigned)ny)

// Body of an image launcher (needs nx and ny in scope): launches kernel over
// each row band with the arguments given (o = the band's first element,
// rows = its height), then waits for the device and returns the status.
#define LAUNCH_IMAGE_BANDS(kernel, ...)                                            \
    for_each_image_band(nx, ny, [&](size_t o, int rows) {                          \
        (void)o;                                                                   \
        ZK_LAUNCH(kernel, image_grid(nx, rows), dim3(16, 16), 0)(__VA_ARGS__);     \
    });                                                                            \
    return cudaDeviceSynchronize()

// Body of a launcher whose kernel reads or writes beyond its own pixel (so
// the image cannot be cut into bands): one launch of 16 x 16 threads over
// gx x gy (none for an empty extent), then the device-wide wait; returns
// its status.
#define LAUNCH_IMAGE_GRID(kernel, gx, gy, ...)                                \
    if ((gx) < 1 || (gy) < 1) return cudaSuccess;                            \
    ZK_LAUNCH(kernel, image_grid((gx), (gy)), dim3(16, 16), 0)(__VA_ARGS__); \
    return cudaDeviceSynchronize()
