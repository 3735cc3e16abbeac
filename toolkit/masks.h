// Round masks with a soft edge on nx x ny images (row-major floats).
//
// A soft disc of radius r and edge width w about (cx, cy): with d the
// distance of a pixel from the centre, 1 for d <= r, a Gaussian edge of
// width w/3 for r < d <= r + w, 0 beyond. The device form's edge starts at
// 0.3989423 (the normalised Gaussian), the host form's at 1. The central
// forms centre the disc at ((nx - 1)/2, (ny - 1)/2); w = 0 gives a sharp disc.
#pragma once

// ---- device (each returns the status of the closing wait; a size below 1
// writes nothing and returns cudaErrorInvalidValue after a warning)
int hcuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w);
int hcuda_2d_generate_central_rmask(float* mask, int nx, int ny, float r, float w);
// 1 for d <= r, 0 beyond.
int hcuda_2d_generate_central_sharp_rmask(float* mask, int nx, int ny, float r);
// The device mask made into a host array.
int gpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w);

// ---- host (edge exp(-4.5 (d - r)^2 / w^2))
void cpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w);
void cpu_2d_generate_central_rmask(float* mask, int nx, int ny, float r, float w);
