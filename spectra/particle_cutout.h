// Cutting particle boxes out of a device micrograph into a packed stack.
#pragma once

#include "../io/boxfile.h"

// Copies the boxes of the list that lie inside the micrograph (x >= 0,
// y >= 0, x + w < nx, y + h < ny, with w and h taken from the first record)
// from the device micrograph mic (nx x ny) into the device stack, image m at
// float m*w*h, and uploads their dist fields in the same order to the device
// array dist. Rejected boxes leave no gap. At most min(count, MAX_PTCL_BOXES)
// boxes are copied, so stack must hold count images and dist
// min(count, MAX_PTCL_BOXES) floats. Returns the number of boxes copied.
int hcuda_2d_read_ptcls_to_2ds_from_boxes(float* stack, PTCL_BOX* boxes, float* dist, int count, const float* mic,
                                          int nx, int ny);
