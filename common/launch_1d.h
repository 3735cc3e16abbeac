// Shared launch step of the one-thread-per-element launchers.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// Launches a one-thread-per-element kernel over n elements in 1024-thread
// blocks when the shape is accepted, then waits for the device and returns
// the status of that wait. `launch(grid, block)` issues the ZK_LAUNCH.
template <class Launch> inline cudaError_t launch_1d(size_t n, Launch launch)
{
    const dim3 grid(zk_blocks_1d(n)), block(1024);
    if (zk::config_ok(grid, block, 0)) launch(grid, block);
    return cudaDeviceSynchronize();
}
