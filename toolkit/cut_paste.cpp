// Cut-out and paste between a large image and small ones.
#include "toolkit/cut_paste.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "common/statistics.h"
#include "spectra/image_launch.h"
#include "toolkit/size_checks.h"
#include "toolkit/stack_norm.h"

// ---- host rectangles

// The part [lo, hi) of an n-pixel span placed at o that lies inside [0, N).
static void clip_span(int n, int N, long long o, long long& lo, long long& hi)
{
    // The part of the span that falls inside [0, N) is returned. For n = 10 and N = 100: o = -3
    // gives [3, 10), o = 95 gives [0, 5), and o = 120 gives hi = -20, which is raised to lo, an
    // empty span.
    lo = o < 0 ? -o : 0;
    hi = std::min<long long>(n, (long long)N - o);
    if (hi < lo) hi = lo;
}

// Pastes small at (x0, y0), skipping target pixels outside the large image.
static void paste_rect(float* large, int NX, int NY, const float* small, int nx, int ny, long long x0, long long y0)
{
    long long xlo, xhi, ylo, yhi;
    // Both axes are clipped first. An empty x span means no row copies anything.
    clip_span(nx, NX, x0, xlo, xhi);
    clip_span(ny, NY, y0, ylo, yhi);
    if (xhi == xlo) return;
    for (long long y = ylo; y < yhi; y++)
        memcpy(large + (size_t)(y + y0) * (size_t)NX + (size_t)(x0 + xlo), small + (size_t)y * (size_t)nx + xlo,
               sizeof(float) * (size_t)(xhi - xlo));
}

// Cuts the nx x ny area at (x0, y0) out of large, 0 where it lies outside.
static void cut_rect(float* small, int nx, int ny, const float* large, int NX, int NY, long long x0, long long y0)
{
    long long xlo, xhi, ylo, yhi;
    clip_span(nx, NX, x0, xlo, xhi);
    clip_span(ny, NY, y0, ylo, yhi);
    // Every row of the small image is written. Rows outside the large image, or an empty x span,
    // give all zeros; otherwise zeros are placed around the copied part.
    for (long long y = 0; y < ny; y++) {
        float* row = small + (size_t)y * (size_t)nx;
        if (y < ylo || y >= yhi || xhi == xlo) {
            std::fill(row, row + nx, 0.0f);
            continue;
        }
        std::fill(row, row + xlo, 0.0f);
        memcpy(row + xlo, large + (size_t)(y + y0) * (size_t)NX + (size_t)(x0 + xlo), sizeof(float) * (size_t)(xhi - xlo));
        std::fill(row + xhi, row + nx, 0.0f);
    }
}

// Floats of one small image (sizes already checked).
static size_t small_pixels(int nx, int ny) { return (size_t)nx * (size_t)ny; }

// ---- device pastes

// One thread per pixel of a band of small-image rows starting at row yb.
ZK_KERNEL(cuda_x2d_cp_small_to_large, float* large, const float* small, int NX, int NY, int nx, int ny, int yb,
          int x0, int y0)
{
    IMAGE_ELEMENT {
        const long long tx = (long long)x + x0, ty = (long long)y + yb + y0;
        if (tx >= 0 && tx < NX && ty >= 0 && ty < NY) large[(size_t)ty * (size_t)NX + (size_t)tx] = small[i];
    }
}

int hcuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int nx, int ny, int x0, int y0)
{
    // Sizes that fail the check return cudaErrorInvalidValue without launching anything.
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    // Each band gets its first small-image row as its float offset divided by nx.
    LAUNCH_IMAGE_BANDS(cuda_x2d_cp_small_to_large, large, small + o, NX, NY, nx, rows, (int)(o / (size_t)nx), x0, y0);
}

int hcuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX, int NY, int nx, int ny)
{
    // This centres the small image, rounding the offset down. For example, NX = 100 and nx = 31
    // give x0 = 34.
    return hcuda_x2d_cp_small_to_large(large, small, NX, NY, nx, ny, (NX - nx) / 2, (NY - ny) / 2);
}

// ---- host pastes

void cpu_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int nx, int ny, int x0, int y0)
{
    // Sizes that fail the check leave the large image unchanged.
    if (!TOOLKIT_SIZES_OK(nx, ny)) return;
    paste_rect(large, NX, NY, small, nx, ny, x0, y0);
}

void cpu_x2d_cp_smalls_to_large(float* large, const float* smalls, int NX, int NY, int nx, int ny, int n,
                                const int2* positions)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return;
    for (int i = 0; i < n; i++)
        paste_rect(large, NX, NY, smalls + (size_t)i * small_pixels(nx, ny), nx, ny, positions[i].x, positions[i].y);
}

void cpu_x2d_cp_ptcls_to_micrograph(float* micrograph, const float* stack, int NX, int NY, int w, int h, int n,
                                    const PTCL_BOX* boxes)
{
    if (!TOOLKIT_SIZES_OK(w, h)) return;
    for (int i = 0; i < n; i++)
        paste_rect(micrograph, NX, NY, stack + (size_t)i * small_pixels(w, h), w, h, boxes[i].x, boxes[i].y);
}

void cpu_x2d_norm_cp_ptcls_to_micrograph(float* micrograph, float* stack, const float* ref, int NX, int NY, int w,
                                         int h, int n, const PTCL_BOX* boxes)
{
    if (!TOOLKIT_SIZES_OK(w, h) || n < 1) return;
    // The area buffer holds one w x h cut-out and is reused for each box.
    const size_t m = small_pixels(w, h);
    float* area = (float*)malloc(sizeof(float) * m);
    if (area == nullptr) ZK_FATAL("process2d_raw", "memory allocation failed");
    for (int i = 0; i < n; i++) {
        float* image = stack + (size_t)i * m;
        float k, b;
        // The area is cut from the micrograph as it stands, including any particles pasted earlier
        // in this loop. So overlapping boxes are normalised against already pasted data.
        cut_rect(area, w, h, micrograph, NX, NY, boxes[i].x, boxes[i].y);
        // The linear factors k and b are fitted from the cut-out area against this particle's
        // reference image.
        cpu_x2d_get_linear_norm_factors(area, ref + (size_t)i * m, w, h, k, b);
        // The stack image itself is rescaled in place before pasting, so the caller's stack is
        // changed.
        hm_linear_norm_kb_inplace(image, m, k, b);
        paste_rect(micrograph, NX, NY, image, w, h, boxes[i].x, boxes[i].y);
    }
    free(area);
}

// ---- host cut-outs

void cpu_x2d_extract_small_from_large(float* small, int nx, int ny, const float* large, int NX, int NY, int x0, int y0)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return;
    cut_rect(small, nx, ny, large, NX, NY, x0, y0);
}

// Cuts the nz frames of one box out of a movie of NX x NY frames.
static void cut_movie_rect(float* small, int nx, int ny, int nz, const float* movie, int NX, int NY, int x0, int y0)
{
    // Negative frame sizes count as 0 pixels per frame.
    const size_t frame = (size_t)(NX > 0 ? NX : 0) * (size_t)(NY > 0 ? NY : 0);
    for (int k = 0; k < nz; k++)
        cut_rect(small + (size_t)k * small_pixels(nx, ny), nx, ny, movie + (size_t)k * frame, NX, NY, x0, y0);
}

void cpu_x2d_movie_extract_small_from_large(float* small, int nx, int ny, int nz, const float* movie, int NX, int NY,
                                            int x0, int y0)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return;
    cut_movie_rect(small, nx, ny, nz, movie, NX, NY, x0, y0);
}

void cpu_x2d_extract_smalls_from_large(float* smalls, int nx, int ny, int n, const float* large, int NX, int NY,
                                       const int2* positions)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return;
    for (int i = 0; i < n; i++)
        cut_rect(smalls + (size_t)i * small_pixels(nx, ny), nx, ny, large, NX, NY, positions[i].x, positions[i].y);
}

void cpu_x2d_extract_ptcls_from_micrograph(float* stack, int w, int h, int n, const float* micrograph, int NX, int NY,
                                           const PTCL_BOX* boxes)
{
    if (!TOOLKIT_SIZES_OK(w, h)) return;
    for (int i = 0; i < n; i++)
        cut_rect(stack + (size_t)i * small_pixels(w, h), w, h, micrograph, NX, NY, boxes[i].x, boxes[i].y);
}

void cpu_x2d_extract_ptcls_from_movie(float* stack, int w, int h, int nz, int n, const float* movie, int NX, int NY,
                                      const PTCL_BOX* boxes)
{
    if (!TOOLKIT_SIZES_OK(w, h)) return;
    // Each particle takes nz consecutive small frames in the output stack.
    const size_t per_box = small_pixels(w, h) * (size_t)(nz > 0 ? nz : 0);
    for (int i = 0; i < n; i++)
        cut_movie_rect(stack + (size_t)i * per_box, w, h, nz, movie, NX, NY, boxes[i].x, boxes[i].y);
}

// ---- grid tiles

// Checks the grid's arguments for func (warning on failure) and fits the box
// into the image; gives the number of tile rows and columns.
static bool autogrid_shape(const char* func, int line, int nx, int ny, int& box, int step, int& rows, int& cols)
{
    // Warns and does nothing if box, step, nx or ny is below 1.
    if (!toolkit_counts_ok(func, line, "box, step or image size below 1, nothing done", {nx, ny, box, step}))
        return false;
    if (nx < box || ny < box) {
        zk_warning(func, "process2d_raw", line, "boxsize larger than Nx or Ny, set as the smaller");
        // A box larger than the image is shrunk to the image's shorter side. Because box is a
        // reference, the caller then uses the shrunk size.
        box = std::min(nx, ny);
    }
    // The tile count per axis is (size - box) / step + 1, so the last tile still fits. For a 100 x
    // 100 image with box 32 and step 16, (100 - 32) / 16 + 1 = 5, giving 5 x 5 tiles.
    rows = (ny - box) / step + 1;
    cols = (nx - box) / step + 1;
    return true;
}

int host_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack, int box, int step)
{
    int rows, cols;
    if (!autogrid_shape(__func__, __LINE__, nx, ny, box, step, rows, cols)) return -1;
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) {
            // Tiles are stored row-major: tile (i, j) goes to slot j + cols * i. Tile (i, j) takes
            // its pixels from the image starting at (step * j, step * i).
            float* tile = stack + ((size_t)j + (size_t)cols * (size_t)i) * small_pixels(box, box);
            for (int k = 0; k < box; k++)
                memcpy(tile + (size_t)k * (size_t)box,
                       image + ((size_t)k + (size_t)step * (size_t)i) * (size_t)nx + (size_t)step * (size_t)j,
                       sizeof(float) * (size_t)box);
        }
    return 0;
}

// One thread per pixel of a tile, one z-block per tile (tiles t0, t0 + 1, ...).
ZK_KERNEL(cuda_2d_autogrid_tiles, const float* image, float* stack, int nx, int box, int step, int cols, int t0)
{
    // The x and y threads cover one tile pixel, and z selects the tile. Pixels of the 16 x 16
    // blocks that lie beyond the box are idle.
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)box && y < (unsigned)box) {
        const size_t t = (size_t)t0 + blockIdx.z;
        const size_t i = t / (size_t)cols, j = t % (size_t)cols;
        stack[t * (size_t)box * (size_t)box + (size_t)y * box + x] =
            image[((size_t)y + (size_t)step * i) * (size_t)nx + (size_t)step * j + x];
    }
}

int hcuda_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack, int box, int step)
{
    int rows, cols;
    if (!autogrid_shape(__func__, __LINE__, nx, ny, box, step, rows, cols)) return -1;
    const long long tiles = (long long)rows * cols;
    const unsigned side = (unsigned)((box + 15) / 16);
    // Tiles are launched in chunks of at most 65535, which is the limit on a CUDA grid's z
    // dimension. t0 passes the chunk's first tile.
    for (long long t0 = 0; t0 < tiles; t0 += 65535) {
        const unsigned count = (unsigned)std::min<long long>(65535, tiles - t0);
        ZK_LAUNCH(cuda_2d_autogrid_tiles, dim3(side, side, count), dim3(16, 16), 0)(image, stack, nx, box, step, cols,
                                                                                   (int)t0);
    }
    // The function waits for all chunks to finish. It returns 0 without checking launch errors.
    cudaDeviceSynchronize();
    return 0;
}

// ---- box list

int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n, const float* image, int nx, int ny)
{
    // An empty list takes nothing and reports 0.
    if (n < 1) return 0;
    // The size of the first box is used for every particle, whatever the other boxes hold.
    const int w = boxes[0].w, h = boxes[0].h;
    if (!TOOLKIT_COUNTS_OK("particle box size below 1, nothing done", w, h)) return -1;
    const size_t m = small_pixels(w, h);
    int taken = 0;
    for (int i = 0; i < n; i++) {
        const PTCL_BOX& b = boxes[i];
        float* slot = stack + (size_t)i * m;
        // The test uses >=, so a box that ends exactly on the right or bottom edge is also
        // skipped. A skipped box's slot is zero-filled so the stack keeps one slot per box.
        if (b.x < 0 || b.y < 0 || (long long)b.x + w >= nx || (long long)b.y + h >= ny) {
            printf("Warning: box (%d %d %d %d)out of range, skip extracting this particle!\n", b.x, b.y, b.w, b.h);
            std::fill(slot, slot + m, 0.0f);
            continue;
        }
        for (int k = 0; k < h; k++)
            memcpy(slot + (size_t)k * (size_t)w, image + ((size_t)b.y + k) * (size_t)nx + (size_t)b.x,
                   sizeof(float) * (size_t)w);
        taken++;
    }
    // The return value is the number of boxes actually copied, not n.
    return taken;
}
