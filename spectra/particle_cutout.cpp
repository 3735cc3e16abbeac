// Cutting particle boxes out of a device micrograph into a packed stack.
#include "spectra/particle_cutout.h"

#include <vector>

#include "platform/zk_gpu.h"
#include "spectra/device_buffers.h"

namespace {

// Row k of box j (its corner at corners[2j], corners[2j + 1]) into image j of
// the stack, one thread per pixel: grid x over the w columns, y over the h
// rows, z over the boxes.
ZK_KERNEL(cuda_2ds_cut_boxes, float* stack, const int* corners, int w, int h, const float* mic, int nx)
{
    const int i = (int)ZK_GLOBAL_X;
    const int k = (int)ZK_GLOBAL_Y;
    const size_t j = blockIdx.z;
    if (i >= w || k >= h) return;
    const size_t src = (size_t)(corners[2 * j + 1] + k) * (size_t)nx + (size_t)(corners[2 * j] + i);
    stack[(j * (size_t)h + (size_t)k) * (size_t)w + (size_t)i] = mic[src];
}

} // namespace

int hcuda_2d_read_ptcls_to_2ds_from_boxes(float* stack, PTCL_BOX* boxes, float* dist, int count, const float* mic,
                                          int nx, int ny)
{
    if (count <= 0) return 0;
    const int capacity = count < MAX_PTCL_BOXES ? count : MAX_PTCL_BOXES;
    const int w = boxes[0].w;
    const int h = boxes[0].h;
    std::vector<float> host_dist;
    std::vector<int> corners;
    for (int j = 0; j < count && (int)host_dist.size() < capacity; j++) {
        const PTCL_BOX& b = boxes[j];
        if (b.x < 0 || b.y < 0 || b.x + w >= nx || b.y + h >= ny) continue;
        corners.push_back(b.x);
        corners.push_back(b.y);
        host_dist.push_back(b.dist);
    }
    const int m = (int)host_dist.size();
    if (m == 0) return 0;
    // All accepted boxes in one launch (one block row of 256 columns per box row).
    static const char* func = "hcuda_2d_read_ptcls_to_2ds_from_boxes";
    int* d_corners = spectra_device_alloc<int>(corners.size(), func, "cuda_fft", __LINE__);
    cudaMemcpy(d_corners, corners.data(), sizeof(int) * corners.size(), cudaMemcpyHostToDevice);
    const dim3 grid((unsigned)((w + 255) / 256), (unsigned)h, (unsigned)m), block(256);
    if (w > 0 && h > 0 && zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2ds_cut_boxes, grid, block, 0)(stack, d_corners, w, h, mic, nx);
    cudaDeviceSynchronize();
    cudaFree(d_corners);
    cudaMemcpy(dist, host_dist.data(), sizeof(float) * m, cudaMemcpyHostToDevice);
    return m;
}
