// Local mean of an image over a clipped box window, from summed-area tables.
//
// The window sums come from a double-precision summed-area table of the
// finite pixels, so each mean costs a few look-ups whatever the box size.
// The table is built by a row pass (one thread per row), a strip pass (one
// thread per column and strip of kStripRows rows) and a carry pass that
// joins the strips; each walks memory in short runs on CPUs and GPUs alike.
// When the image holds NaNs or infinities (rare: ln 0 of a zero amplitude),
// three integer tables count them per kind and decide each window's value
// the way a plain sum would: NaN if the window holds a NaN or both
// infinities, else the infinity it holds.
#include "spectra/box_mean.h"

#include <cmath>
#include <vector>

#include "spectra/device_buffers.h"
#include "spectra/spectrum_kernels.h"

namespace {
const char* kModule = "cuda_fft";
}

// Table rows accumulated per strip by one thread.
constexpr int kStripRows = 32;

// Row pass: table row r (r = 1 .. ny) holds the running sums along image row
// r-1 (finite pixels only); table row 0 and column 0 are zero. F[r] receives
// the number of non-finite pixels of image row r-1. With counts set, N holds
// three tables (NaN, +inf, -inf) of running counts laid out like S.
ZK_KERNEL(cuda_2d_box_table_rows, const float* in, double* S, int* N, int* F, int nx, int ny, int counts)
{
    const unsigned r = (unsigned)ZK_GLOBAL_X;
    if (r <= (unsigned)ny) {
        const size_t W = (size_t)nx + 1;
        const size_t plane = W * ((size_t)ny + 1);
        double* s = S + r * W;
        double acc = 0.0;
        int cn = 0, cp = 0, cm = 0;
        s[0] = 0.0;
        if (counts) {
            N[r * W] = 0;
            N[plane + r * W] = 0;
            N[2 * plane + r * W] = 0;
        }
        for (int x = 0; x < nx; x++) {
            if (r > 0) {
                const float v = in[(size_t)(r - 1) * nx + x];
                if (v != v) cn++;
                else if (v == INFINITY) cp++;
                else if (v == -INFINITY) cm++;
                else acc += (double)v;
            }
            s[x + 1] = acc;
            if (counts) {
                N[r * W + x + 1] = cn;
                N[plane + r * W + x + 1] = cp;
                N[2 * plane + r * W + x + 1] = cm;
            }
        }
        F[r] = cn + cp + cm;
    }
}

// Strip pass: within each strip of kStripRows table rows, accumulates the
// row sums down each column. One thread per (column, strip).
ZK_KERNEL(cuda_2d_box_table_strips, double* S, int* N, int nx, int ny, int counts)
{
    const unsigned c = (unsigned)ZK_GLOBAL_X, st = (unsigned)ZK_GLOBAL_Y;
    const unsigned rows = (unsigned)ny + 1;
    if (c <= (unsigned)nx && st * kStripRows < rows) {
        const size_t W = (size_t)nx + 1;
        const size_t plane = W * rows;
        const unsigned r0 = st * kStripRows;
        const unsigned r1 = r0 + kStripRows < rows ? r0 + kStripRows : rows;
        double s = 0.0;
        for (unsigned r = r0; r < r1; r++) {
            s += S[(size_t)r * W + c];
            S[(size_t)r * W + c] = s;
        }
        if (counts) {
            for (int t = 0; t < 3; t++) {
                int* n = N + t * plane;
                int cnt = 0;
                for (unsigned r = r0; r < r1; r++) {
                    cnt += n[(size_t)r * W + c];
                    n[(size_t)r * W + c] = cnt;
                }
            }
        }
    }
}

// Carry pass: carry row st holds the sum of all strips above strip st
// (row 0 is zero). One thread per column.
ZK_KERNEL(cuda_2d_box_table_carry, const double* S, const int* N, double* CS, int* CN, int nx, int ny,
                 int nstrips, int counts)
{
    const unsigned c = (unsigned)ZK_GLOBAL_X;
    if (c <= (unsigned)nx) {
        const size_t W = (size_t)nx + 1;
        const size_t plane = W * ((size_t)ny + 1);
        const size_t cplane = W * (size_t)nstrips;
        double s = 0.0;
        int cn = 0, cp = 0, cm = 0;
        for (int st = 0; st < nstrips; st++) {
            const size_t j = (size_t)st * W + c;
            const int last = (st + 1) * kStripRows - 1 < ny ? (st + 1) * kStripRows - 1 : ny;
            const size_t k = (size_t)last * W + c;
            CS[j] = s;
            s += S[k];
            if (counts) {
                CN[j] = cn;
                CN[cplane + j] = cp;
                CN[2 * cplane + j] = cm;
                cn += N[k];
                cp += N[plane + k];
                cm += N[2 * plane + k];
            }
        }
    }
}

// Entry (r, c) of a summed-area table kept as strip sums plus carries.
template <class T> ZK_HD T box_table_at(const T* t, const T* carry, size_t W, int r, int c)
{
    return t[(size_t)r * W + c] + carry[(size_t)(r / kStripRows) * W + c];
}

// Sum over columns x0 .. x1-1 and rows y0 .. y1-1.
template <class T> ZK_HD T box_table_sum(const T* t, const T* carry, size_t W, int x0, int x1, int y0, int y1)
{
    return box_table_at(t, carry, W, y1, x1) - box_table_at(t, carry, W, y0, x1) - box_table_at(t, carry, W, y1, x0) +
           box_table_at(t, carry, W, y0, x0);
}

// The box mean of each pixel from the tables, one thread per pixel.
ZK_KERNEL(cuda_2d_convolution_by_box, const double* S, const int* N, const double* CS, const int* CN,
                 float* out, int nx, int ny, int bx, int by, int nstrips, int counts)
{
    const int x = (int)ZK_GLOBAL_X, y = (int)ZK_GLOBAL_Y;
    if (x < nx && y < ny) {
        const int hx = bx / 2, hy = by / 2;
        const int x0 = x - hx > 0 ? x - hx : 0;
        const int x1 = x + hx < nx ? x + hx : nx;
        const int y0 = y - hy > 0 ? y - hy : 0;
        const int y1 = y + hy < ny ? y + hy : ny;
        const size_t W = (size_t)nx + 1;
        float sum = 0.0f;
        int count = 0;
        if (x1 > x0 && y1 > y0) {
            count = (x1 - x0) * (y1 - y0);
            int cn = 0, cp = 0, cm = 0;
            if (counts) {
                const size_t plane = W * ((size_t)ny + 1);
                const size_t cplane = W * (size_t)nstrips;
                cn = box_table_sum(N, CN, W, x0, x1, y0, y1);
                cp = box_table_sum(N + plane, CN + cplane, W, x0, x1, y0, y1);
                cm = box_table_sum(N + 2 * plane, CN + 2 * cplane, W, x0, x1, y0, y1);
            }
            if (cn > 0 || (cp > 0 && cm > 0)) sum = NAN;
            else if (cp > 0) sum = INFINITY;
            else if (cm > 0) sum = -INFINITY;
            else sum = (float)box_table_sum(S, CS, W, x0, x1, y0, y1);
        }
        out[(size_t)y * nx + x] = sum / (float)count;
    }
}

int hcuda_2d_convolution_by_box(const float* in, float* out, int nx, int ny, int bx, int by)
{
    const char* func = "hcuda_2d_convolution_by_box";
    const size_t W = (size_t)nx + 1;
    const size_t cells = W * ((size_t)ny + 1);
    const int nstrips = ny / kStripRows + 1;
    double* S = spectra_device_alloc<double>(cells, func, kModule, __LINE__);
    double* CS = spectra_device_alloc<double>(W * nstrips, func, kModule, __LINE__);
    int* F = spectra_device_alloc<int>((size_t)ny + 1, func, kModule, __LINE__);
    int* N = spectra_device_alloc<int>(1, func, kModule, __LINE__);
    int* CN = spectra_device_alloc<int>(1, func, kModule, __LINE__);

    ZK_LAUNCH(cuda_2d_box_table_rows, zk_blocks_1d((size_t)ny + 1), 1024, 0)(in, S, N, F, nx, ny, 0);
    cudaDeviceSynchronize();
    std::vector<int> row_nonfinite((size_t)ny + 1);
    cudaMemcpy(row_nonfinite.data(), F, sizeof(int) * row_nonfinite.size(), cudaMemcpyDeviceToHost);
    int counts = 0;
    for (int v : row_nonfinite) counts |= (v != 0);
    if (counts) {
        cudaFree(N);
        cudaFree(CN);
        N = spectra_device_alloc<int>(3 * cells, func, kModule, __LINE__);
        CN = spectra_device_alloc<int>(3 * W * nstrips, func, kModule, __LINE__);
        ZK_LAUNCH(cuda_2d_box_table_rows, zk_blocks_1d((size_t)ny + 1), 1024, 0)(in, S, N, F, nx, ny, 1);
        cudaDeviceSynchronize();
    }
    ZK_LAUNCH(cuda_2d_box_table_strips, spectra_grid_2d(nx + 1, nstrips), dim3(16, 16), 0)(S, N, nx, ny, counts);
    cudaDeviceSynchronize();
    ZK_LAUNCH(cuda_2d_box_table_carry, zk_blocks_1d(W), 1024, 0)(S, N, CS, CN, nx, ny, nstrips, counts);
    cudaDeviceSynchronize();
    ZK_LAUNCH(cuda_2d_convolution_by_box, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(S, N, CS, CN, out, nx, ny, bx,
                                                                                     by, nstrips, counts);
    const int status = cudaDeviceSynchronize();
    cudaFree(S);
    cudaFree(CS);
    cudaFree(F);
    cudaFree(N);
    cudaFree(CN);
    return status;
}
