// Shared launch step of the one-thread-per-element launchers.
#pragma once

#include <cstddef>

#include "../platform/zk_gpu.h"

// Launches a one-thread-per-element kernel over n elements in 1024-thread
// blocks, then waits for the device and returns the status of that wait.
// `launch(grid, block)` issues the ZK_LAUNCH. No elements launch nothing; a
// grid the layer refuses (2^32 threads or more) runs nothing, leaves the
// runtime's launch error set and returns it.
template <class Launch> inline cudaError_t launch_1d(size_t n, Launch launch)
{
    const dim3 grid(zk_blocks_1d(n)), block(1024);
    if (n > 0) launch(grid, block);
    const cudaError_t waited = cudaDeviceSynchronize();
    return n == 0 || zk::config_ok(grid, block, 0) ? waited : cudaErrorInvalidConfiguration;
}
