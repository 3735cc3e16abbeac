// Moving rectangular pieces between a large image (a micrograph, NX x NY)
// and small images (particles, nx x ny or w x h), all row-major floats.
// (x0, y0) is the place in the large image of the small image's top-left
// pixel. A stack of n small images holds image i at float i*nx*ny; a movie
// is NZ frames of NX x NY, and its cut-out for one box nz frames of w x h.
// Pastes skip every target pixel outside the large image; cut-outs give 0
// for every pixel outside it. Offsets into stacks are formed in 64 bits.
// A small-image size below 1 is refused with a warning and nothing is
// written; n below 1 copies nothing.
#pragma once

#include "../io/boxfile.h"
#include "../platform/zk_gpu.h"

// ---- pastes into a large image

// Device: small into the centre, at ((NX - nx)/2, (NY - ny)/2). Returns the
// status of the wait.
int hcuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX, int NY, int nx, int ny);
// Device: small at (x0, y0).
int hcuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int nx, int ny, int x0, int y0);
// Host: small at (x0, y0).
void cpu_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int nx, int ny, int x0, int y0);
// Host: image i of the stack at positions[i]; later images overwrite earlier ones.
void cpu_x2d_cp_smalls_to_large(float* large, const float* smalls, int NX, int NY, int nx, int ny, int n,
                                const int2* positions);
// Host: image i at (boxes[i].x, boxes[i].y).
void cpu_x2d_cp_ptcls_to_micrograph(float* micrograph, const float* stack, int NX, int NY, int w, int h, int n,
                                    const PTCL_BOX* boxes);
// Host: image i given the level and contrast of the micrograph area it
// replaces, then pasted there, box by box in order. The factors map ref
// image i onto that area (as left by the earlier pastes) and are applied to
// stack image i, so the stack is left normalised; ref is unchanged.
void cpu_x2d_norm_cp_ptcls_to_micrograph(float* micrograph, float* stack, const float* ref, int NX, int NY, int w,
                                         int h, int n, const PTCL_BOX* boxes);

// ---- cut-outs (host)

void cpu_x2d_extract_small_from_large(float* small, int nx, int ny, const float* large, int NX, int NY, int x0, int y0);
// Frame k of the movie into frame k of the cut-out, for k < nz.
void cpu_x2d_movie_extract_small_from_large(float* small, int nx, int ny, int nz, const float* movie, int NX, int NY,
                                            int x0, int y0);
// Cut-out i at positions[i] into slot i.
void cpu_x2d_extract_smalls_from_large(float* smalls, int nx, int ny, int n, const float* large, int NX, int NY,
                                       const int2* positions);
// Cut-out i at (boxes[i].x, boxes[i].y) into slot i.
void cpu_x2d_extract_ptcls_from_micrograph(float* stack, int w, int h, int n, const float* micrograph, int NX, int NY,
                                           const PTCL_BOX* boxes);
// The nz-frame cut-out of box i into stack + i*w*h*nz.
void cpu_x2d_extract_ptcls_from_movie(float* stack, int w, int h, int nz, int n, const float* movie, int NX, int NY,
                                      const PTCL_BOX* boxes);

// ---- particle stacks from a micrograph

// Square tiles of side box on a grid of the given step: ((ny - box)/step) + 1
// rows by ((nx - box)/step) + 1 columns, tile (i, j) with top-left
// (j*step, i*step) into slot j + columns*i. A box larger than the image warns
// and takes min(nx, ny). Returns 0; a box, step or size below 1 warns,
// writes nothing and returns -1. The stack must hold every tile.
int host_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack, int box, int step);
// The same on device arrays.
int hcuda_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack, int box, int step);
// Box i, with the width and height of box 0, into slot i when x >= 0,
// y >= 0, x + w < nx and y + h < ny; a refused box warns and its slot is
// cleared to 0. Returns the number of boxes taken (0 for n below 1), or -1
// after a warning when box 0's size is below 1.
int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n, const float* image, int nx, int ny);
