// Launcher of the one-against-many dot products.
#include "common/correlation.h"

// The wait runs even when config_ok rejects the grid and no launch happens.
cudaError_t hcuda_correlation_manydata_with_data(const float* many, const float* one, float* out, int len, int count)
{
    // One thread per stored vector; for example, count 2500 gives 3 blocks.
    const dim3 grid((unsigned)((count + 1023) / 1024)), block(1024);
    if (zk::config_ok(grid, block, 0)) ZK_LAUNCH(cuda_correlation_manydata_with_data, grid, block, 0)(many, one, out, len, count);
    return cudaDeviceSynchronize();
}
