// Phase flipping of a micrograph and the "_pf.mrc" output.
#include "ctf/ctf_phase_flip.h"

#include "common/messages.h"
#include "common/output_file.h"
#include "common/str_utils.h"
#include "ctf/ctf_model.h"
#include "io/mrc_data.h"
#include "io/mrc_head.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/spectrum_kernels.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const char* const MODULE = "ctf";

// Keeps or negates one transform element by the sign of the CTF at its
// frequency (kx / (nx apix), ky / (ny apix)).
ZK_KERNEL(cuda_2d_half_phase_flip, const float2* in, float2* out, float apix, int nx, int ny, float P,
          float kV, float cs, float ac, float U, float V, float A)
{
    const int x = (int)ZK_GLOBAL_X, y = (int)ZK_GLOBAL_Y;
    const int nxh = nx / 2 + 1;
    if (x < nxh && y < ny) {
        // On the highest column of an even width, (kx, ky) and (kx, -ky) are
        // mates of one real image and must share a sign: take it at -|ky|.
        int ky = hd_phase_flip_ky(y, ny);
        if (x + x == nx && ky > 0) ky = -ky;
        const float sx = (float)x / ((float)nx * apix);
        const float sy = (float)ky / ((float)ny * apix);
        const float s = sqrtf(sx * sx + sy * sy);
        const float theta = atan2f(sy, sx);
        const float lambda = hd_ctf_model_lambda(kV);
        const float Z = hd_ctf_model_defocus(theta, U, V, A);
        const float phi = hd_ctf_model_phase(s, Z, lambda, cs, P);
        const float ctf = hd_ctf_model_value(phi, ac);
        const unsigned idx = (unsigned)y * (unsigned)nxh + (unsigned)x;
        const float2 v = in[idx];
        out[idx] = ctf > 0.0f ? v : make_float2(-v.x, -v.y);
    }
}

} // namespace

int hcuda_2d_half_phase_flip(float2* in, float2* out, float apix, int nx, int ny, float P, float kV, float cs,
                             float ac, float U, float V, float A)
{
    const int nxh = nx / 2 + 1;
    const dim3 grid = spectra_grid_2d(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2d_half_phase_flip, grid, block, 0)(in, out, apix, nx, ny, P, kV, cs, ac, U, V, A);
    return cudaDeviceSynchronize();
}

int ctf_phase_flip_write_mrcf(char* path, float* image, int nx, int ny, float apix, float P, float kV, float cs,
                              float ac, float U, float V, float A)
{
    static const char* const FUNC = "ctf_phase_flip_write_mrcf";
    std::vector<char> outname(ZK_TEXT_BUFFER, 0);
    set_outname_by_suffix(outname.data(), path, "_pf.mrc");

    const int nxh = nx / 2 + 1;
    cufftHandle fwd = spectra_plan_r2c(ny, nx, FUNC, MODULE, __LINE__);
    cufftHandle inv = spectra_plan_c2r(ny, nx, FUNC, MODULE, __LINE__);
    float2* c1 = spectra_device_alloc<float2>((size_t)nxh * ny, FUNC, MODULE, __LINE__);

    std::printf("%s flipping phase ...\n", path);

    // Forward transform, normalised by sqrt(nx ny) so that the round trip
    // keeps the image's scale.
    const float f = (float)std::sqrt((double)nx * (double)ny);
    spectra_exec_r2c(fwd, image, c1, FUNC, MODULE, __LINE__);
    if (hcuda_complex2d_norm_inplace(c1, nxh, ny, f) != cudaSuccess)
        zk_fatal(FUNC, MODULE, __LINE__, "spectrum normalisation failed");

    // The sign of the CTF, evaluated in the transform's own layout.
    if (hcuda_2d_half_phase_flip(c1, c1, apix, nx, ny, P, kV, cs, ac, U, V, A) != cudaSuccess)
        zk_fatal(FUNC, MODULE, __LINE__, "phase flip kernel failed");

    spectra_exec_c2r(inv, c1, image, FUNC, MODULE, __LINE__);
    if (hcuda_2d_divide_inplace(image, nx, ny, f) != cudaSuccess)
        zk_fatal(FUNC, MODULE, __LINE__, "image normalisation failed");

    // The flipped micrograph goes out through a host copy as a new float file.
    std::vector<float> host((size_t)nx * ny);
    if (cudaMemcpy(host.data(), image, host.size() * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess)
        zk_fatal(FUNC, MODULE, __LINE__, "copying the flipped image failed");
    int written = -1;
    FILE* out = zk_open_output(outname.data(), FUNC, MODULE, __LINE__);
    if (out) {
        MRC_HEAD* head = mrc_new_head();
        mrc_set_head_xyz_mode(head, nx, ny, 1, MRC_MODE_FLOAT);
        // The cell states the run's pixel size, for programs that take it
        // from the file: nx x ny samples over nx apix x ny apix angstroms.
        head->mx = nx;
        head->my = ny;
        head->xlen = (float)nx * apix;
        head->ylen = (float)ny * apix;
        mrc_write_head_data(out, head, host.data());
        written = zk_close_output(out, outname.data(), FUNC, MODULE, __LINE__);
        mrc_delete_head(head);
    }

    cufftDestroy(fwd);
    cufftDestroy(inv);
    cudaFree(c1);
    return written;
}
