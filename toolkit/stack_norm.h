// The average image of a stack and the linear (scale and offset)
// normalisation of one image to another. Images are nx x ny floats,
// row-major; a stack holds image i at float i*nx*ny.
#pragma once

// ---- stack averages (n below 1 is refused with a warning: nothing is
// written and cudaErrorInvalidValue is returned)

// out = mean of the n device slices, summed per pixel in single precision.
int hcuda_2ds_average(float* out, const float* stack, int nx, int ny, int n);
// Mean of n host slices, accumulated on the device one slice at a time
// (printing one "." per slice and a newline after the last).
int gpu_2ds_average(float* out, const float* stack, int nx, int ny, int n);

// ---- linear normalisation (host)

// Factors that map ref onto the level and contrast of a: k = sd(a)/sd(ref),
// b = mean(a) - mean(ref)*k (population deviations, double accumulation),
// so ref*k + b has the mean and deviation of a. A flat ref (deviation 0)
// gives k = 1 and b = mean(a) - mean(ref): only the level is matched.
void cpu_x2d_get_linear_norm_factors(const float* a, const float* ref, int nx, int ny, float& k, float& b);
// out = in*k + b.
void cpu_2d_multi_add(float* out, const float* in, int nx, int ny, float k, float b);
// p = p*k + b.
void cpu_2d_multi_add_inplace(float* p, int nx, int ny, float k, float b);
void cpu_2d_linear_norm_kb_inplace(float* p, int nx, int ny, float k, float b);
// Gives p the mean and deviation of ref: p = p*k + b with the factors that
// map p onto ref.
void cpu_2d_norm_by_reference_inplace(float* p, const float* ref, int nx, int ny);
