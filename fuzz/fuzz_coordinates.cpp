// Particle coordinate files (EMAN ".box" and STAR), then the neighbour boxes
// and the cut-out of local refinement around the first particle read.
#include "fuzz_common.h"

#include "io/boxfile.h"
#include "platform/zk_gpu.h"
#include "spectra/particle_cutout.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    // The first four bytes choose the file kind and the neighbour grid.
    static const std::string names[2] = {zkfuzz::scratch(".box"), zkfuzz::scratch(".star")};
    const std::string& path = names[data[0] & 1];
    const float R = static_cast<float>(data[1]);
    const int step = 1 + data[2] % 32, side = 2 + 2 * (data[3] % 8);
    zkfuzz::write_file(path, data + 4, size - 4);

    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES + 1);
    boxes[MAX_PTCL_BOXES].x = -77;
    const int n = read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, path.c_str());
    zkfuzz::require(n >= 0 && n <= MAX_PTCL_BOXES && boxes[MAX_PTCL_BOXES].x == -77);
    if (n == 0) return 0;

    std::vector<PTCL_BOX> nbs(MAX_PTCL_BOXES);
    const int m = auto_generate_neighbor_boxes(nbs.data(), MAX_PTCL_BOXES, boxes[0], R, side, step);
    zkfuzz::require(m >= 0 && m <= MAX_PTCL_BOXES && m <= count_neighbor_boxes(R, step, MAX_PTCL_BOXES));
    for (int i = 0; i < m; ++i)
        zkfuzz::require(static_cast<int64_t>(nbs[i].x) + nbs[i].w <= INT32_MAX &&
                        static_cast<int64_t>(nbs[i].y) + nbs[i].h <= INT32_MAX);

    // Cut the neighbour boxes out of a small device image.
    if (m > 0) {
        const int nx = 48, ny = 40;
        float *mic = nullptr, *stack = nullptr, *dist = nullptr;
        cudaMalloc(&mic, sizeof(float) * nx * ny);
        cudaMalloc(&stack, sizeof(float) * side * side * m);
        cudaMalloc(&dist, sizeof(float) * m);
        cudaMemset(mic, 0, sizeof(float) * nx * ny);
        const int cut = hcuda_2d_read_ptcls_to_2ds_from_boxes(stack, nbs.data(), dist, m, mic, nx, ny);
        zkfuzz::require(cut >= 0 && cut <= m);
        cudaFree(mic);
        cudaFree(stack);
        cudaFree(dist);
    }
    resize_ptcl_boxes(boxes.data(), n, side);
    return 0;
}
