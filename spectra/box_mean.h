// Local mean of an image over a clipped box window.
#pragma once

// Box mean of an nx x ny device image: for every pixel (x, y), with
// hx = bx/2 and hy = by/2, the window is columns max(0, x-hx) ..
// min(nx, x+hx)-1 and rows max(0, y-hy) .. min(ny, y+hy)-1 (half-open, the
// pixel itself included, clipped at the edges); out = window sum / number of
// pixels in the window. An infinite or NaN input inside a window gives the
// IEEE result of summing it. in and out must be different arrays. Returns
// the status of the closing synchronisation.
int hcuda_2d_convolution_by_box(const float* in, float* out, int nx, int ny, int bx, int by);
