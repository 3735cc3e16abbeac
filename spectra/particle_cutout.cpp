// Cutting particle boxes out of a device micrograph into a packed stack.
#include "spectra/particle_cutout.h"

#include <cstdint>
#include <cstdlib>

#include "common/messages.h"
#include "platform/zk_gpu.h"

int hcuda_2d_read_ptcls_to_2ds_from_boxes(float* stack, PTCL_BOX* boxes, float* dist, int count, const float* mic,
                                          int nx, int ny)
{
    if (count <= 0) return 0;
    const int capacity = count < MAX_PTCL_BOXES ? count : MAX_PTCL_BOXES;
    const int w = boxes[0].w;
    const int h = boxes[0].h;
    if (w < 1 || h < 1) return 0;
    float* host_dist = (float*)malloc(sizeof(float) * (size_t)capacity);
    if (host_dist == nullptr)
        zk_fatal("hcuda_2d_read_ptcls_to_2ds_from_boxes", "process2d_raw", __LINE__, "host memory allocation failed");
    int m = 0;
    for (int j = 0; j < count && m < capacity; j++) {
        const PTCL_BOX& b = boxes[j];
        // Bounds in 64 bits: a box near the end of the integer range must not
        // wrap around into the image.
        if (b.x < 0 || b.y < 0 || (int64_t)b.x + w >= nx || (int64_t)b.y + h >= ny) continue;
        // The box's h rows of w floats, nx floats apart in the micrograph,
        // packed in the stack, in one call; the copies keep their order on
        // the device, so one wait after all of them is enough.
        cudaMemcpy2D(stack + (size_t)m * w * h, sizeof(float) * w, mic + (size_t)b.y * nx + b.x, sizeof(float) * nx,
                     sizeof(float) * w, h, cudaMemcpyDeviceToDevice);
        host_dist[m] = b.dist;
        m++;
    }
    cudaDeviceSynchronize();
    if (m > 0) cudaMemcpy(dist, host_dist, sizeof(float) * m, cudaMemcpyHostToDevice);
    free(host_dist);
    return m;
}
