// Radial profile of a centred half spectrum.
#pragma once

// Rotational average of a centred half spectrum (nxh columns kx = 0 .. nxh-1,
// ny rows with the zero frequency in row ny/2) into nxh radial bins: every
// pixel is split linearly between the two integer radii around its own
// radius, and each bin is divided by the weight it received. Host code;
// half holds nxh*ny floats, prof receives exactly nxh floats. Returns 0.
int rotational_average_2d_half(const float* half, float* prof, int nxh, int ny);
