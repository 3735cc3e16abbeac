// Radial profile of a centred half spectrum.
#include "spectra/rotational_average.h"

#include <cmath>
#include <cstdlib>

#include "common/messages.h"

int rotational_average_2d_half(const float* half, float* prof, int nxh, int ny)
{
    // At least one float is requested, so nxh = 0 still gets a buffer.
    float* w = (float*)malloc(sizeof(float) * (size_t)(nxh > 0 ? nxh : 1));
    if (w == nullptr) zk_fatal("rotational_average_2d_half", "process2d_raw", __LINE__, "host memory allocation failed");
    for (int i = 0; i < nxh; i++) {
        prof[i] = 0.0f;
        w[i] = 0.0f;
    }
    const int cy = ny / 2;
    for (int y = 0; y < ny; y++) {
        const int dy = y - cy;
        for (int x = 0; x < nxh; x++) {
            const int d2 = x * x + dy * dy;
            const float r = (float)std::sqrt((double)d2);
            // A pixel at radius 2.3 adds 0.7 of its value and weight to bin 2 and 0.3 to bin 3.
            // Radii at or past nxh, such as the far corners, are dropped.
            const int k = (int)r;
            if (k >= nxh) continue;
            const float f = r - (float)k;
            const float v = half[(size_t)y * nxh + x];
            const float g = 1.0f - f;
            w[k] += g;
            const float vg = v * g;
            prof[k] += vg;
            if (k + 1 < nxh) {
                w[k + 1] += f;
                const float vf = v * f;
                prof[k + 1] += vf;
            }
        }
    }
    // Each bin becomes the weighted mean of the pixels that touched it.
    for (int i = 0; i < nxh; i++) prof[i] = prof[i] / w[i];
    free(w);
    return 0;
}
