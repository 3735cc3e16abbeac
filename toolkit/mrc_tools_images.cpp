// Image tools on MRC files: rotation, translation, shrinking, scaling and
// affine transforms on the GPU, the mask writer, the cross-correlation map,
// Fourier shifts and the stack average.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/device_fill.h"
#include "common/output_file.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "io/mrc_data.h"
#include "spectra/device_buffers.h"
#include "spectra/image_launch.h"
#include "toolkit/fft_wrappers.h"
#include "toolkit/fourier_shift.h"
#include "toolkit/geometry.h"
#include "toolkit/masks.h"
#include "toolkit/mrc_tools.h"
#include "toolkit/shrink_pad.h"
#include "toolkit/stack_norm.h"
#include "toolkit/tool_checks.h"

namespace {

const char* const kModule = "process2d_mrc";

[[noreturn]] void puts_and_exit(const char* text)
{
    std::puts(text);
    std::fflush(stdout);
    std::exit(1);
}

[[noreturn]] void size_error(const char* func, const char* what, double value)
{
    char reason[256];
    std::snprintf(reason, sizeof(reason), "%s %g is not usable", what, value);
    zk_fatal(func, kModule, __LINE__, reason);
}

// Input and output of a one-section GPU geometry tool.
struct GeometryFiles {
    const char* in_path;
    const char* out_path;
    FILE* in = nullptr;
    FILE* out = nullptr;
    MRC_HEAD head, head_out;
};

// Opens input and output with the rotation tools' own open-failure texts.
void open_rotation_tool(GeometryFiles& f, const char* func)
{
    f.in = fopen_regular_read(f.in_path);
    if (!f.in) puts_and_exit("Cannot open file strike any key exit!");
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
    f.out = std::fopen(f.out_path, "w+");
    if (!f.out) puts_and_exit("\nCannot open file strike any key exit!");
    tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
}

// Opens input and output with the standard open-failure block.
void open_geometry_tool(GeometryFiles& f, const char* func)
{
    f.in = fopen_regular_read(f.in_path);
    if (!f.in) zk_open_read_failed(func, kModule, __LINE__, f.in_path);
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
    f.out = std::fopen(f.out_path, "w+");
    if (!f.out) zk_open_write_failed(func, kModule, __LINE__, f.out_path);
    tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
}

// The checks a tool makes before it opens its output: an output that is
// not the input, and input that can be read whole, whose head is returned.
// False when the input cannot be opened; the tool's own open then reports it.
bool probe_input(const char* in_path, const char* out_path, MRC_HEAD& head, const char* func)
{
    FILE* fp = fopen_regular_read(in_path);
    if (!fp) return false;
    refuse_output_over_input(in_path, out_path, func, kModule);
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    tool_require_readable_input(fp, &head, in_path, func, kModule);
    std::fclose(fp);
    return true;
}

// Section 0 through one device operation into a single-section float file:
// op(dev_in, dev_out) fills the output head's nx x ny.
template <class Op> void run_section0(GeometryFiles& f, const char* func, Op op)
{
    f.head_out.mode = MRC_MODE_FLOAT;
    f.head_out.nz = 1;
    mrc_write_head(f.out, &f.head_out);
    const size_t nin = (size_t)f.head.nx * (size_t)f.head.ny;
    const size_t nout = (size_t)f.head_out.nx * (size_t)f.head_out.ny;
    std::vector<float> host_in(nin), host_out(nout);
    mrc_read_slice(f.in, &f.head, 0, 'z', host_in.data());
    float* dev_in = spectra_device_alloc<float>(nin, func, kModule, __LINE__);
    float* dev_out = spectra_device_alloc<float>(nout, func, kModule, __LINE__);
    memcpy_H2D(dev_in, host_in.data(), nin * sizeof(float));
    op(dev_in, dev_out);
    cudaDeviceSynchronize();
    memcpy_D2H(host_out.data(), dev_out, nout * sizeof(float));
    cudaFree(dev_in);
    cudaFree(dev_out);
    mrc_add_slice(f.out, &f.head_out, host_out.data());
    std::fclose(f.in);
    close_output_or_die(f.out, f.out_path, func, kModule);
}

} // namespace

int mrcf_cuda_2d_rotate(const char* in_path, const char* out_path, float angle)
{
    const char* func = "mrcf_cuda_2d_rotate";
    std::printf("Begin Rotation %f:\n", angle);
    GeometryFiles f{in_path, out_path};
    open_rotation_tool(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    run_section0(f, func, [&](const float* in, float* out) {
        ZK_LAUNCH(cuda_2d_rotate, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, angle);
    });
    std::puts("Rotation finished!");
    return 0;
}

int mrcf_cuda_2d_translate_rotate(const char* in_path, const char* out_path, float dx, float dy, float angle)
{
    const char* func = "mrcf_cuda_2d_translate_rotate";
    std::printf("Begin translating (%f, %f) and rotating %f:\n", dx, dy, angle);
    GeometryFiles f{in_path, out_path};
    open_rotation_tool(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    run_section0(f, func, [&](const float* in, float* out) {
        ZK_LAUNCH(cuda_2d_translate_rotate, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, dx, dy, angle);
    });
    std::puts("Translation and rotation finished!");
    return 0;
}

int mrcf_cuda_2d_shrink(const char* in_path, const char* out_path, int f)
{
    const char* func = "mrcf_cuda_2d_shrink";
    std::printf("Begin Shrinking %f:\n", (double)f);
    // The shared opener empties the output first, so every check comes before.
    MRC_HEAD probe;
    if (probe_input(in_path, out_path, probe, func)) {
        if (f < 1 || f > probe.nx || f > probe.ny) size_error(func, "shrink factor", f);
    }
    GeometryFiles g{in_path, out_path};
    mrc_init_head(&g.head);
    mrcf_io_open_io_read_head(in_path, out_path, g.in, g.out, &g.head, &g.head_out);
    const int nx = g.head.nx, ny = g.head.ny;
    g.head_out.nx = nx / f;
    g.head_out.ny = ny / f;
    run_section0(g, func, [&](const float* in, float* out) { hcuda_2d_meanshrink(in, out, nx, ny, f); });
    std::puts("shrinking finished!");
    return 0;
}

int mrcf_cuda_2ds_scale(const char* in_path, const char* out_path, float s)
{
    const char* func = "mrcf_cuda_2ds_scale";
    std::printf("Begin scaling %f:\n", s);
    MRC_HEAD probe;
    if (probe_input(in_path, out_path, probe, func)) {
        // The output sizes as the rescale forms them (float products), bounded
        // in double: at least 1 pixel each way and fewer than 2^31 in all.
        const double fx = (double)((float)probe.nx * s), fy = (double)((float)probe.ny * s);
        if (!(s > 0.0f) || !std::isfinite(s) || !(fx >= 1.0 && fy >= 1.0) || fx * fy >= 2147483648.0)
            size_error(func, "scale factor", s);
    }
    GeometryFiles f{in_path, out_path};
    open_geometry_tool(f, func);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz;
    const int Nx = (int)((float)nx * s), Ny = (int)((float)ny * s);
    mrc_set_head_xyz_mode(&f.head_out, Nx, Ny, nz, MRC_MODE_FLOAT);
    mrc_write_head(f.out, &f.head_out);
    std::vector<float> in((size_t)nx * ny), out((size_t)Nx * Ny);
    for (int i = 0; i < nz; ++i) {
        mrc_read_slice(f.in, &f.head, i, 'z', in.data());
        gpu_2d_scale(out.data(), in.data(), nx, ny, s);
        mrc_add_slice(f.out, &f.head_out, out.data());
    }
    std::fclose(f.in);
    close_output_or_die(f.out, out_path, func, kModule);
    std::puts("Scaling finished!");
    return 0;
}

int mrcf_cuda_2d_transform(const char* in_path, const char* out_path, RT_Mat2D M, int flag)
{
    const char* func = "mrcf_cuda_2d_transform";
    std::puts("Begin  transform :");
    std::puts("Transform Matrix (R11, R12, R21, R22, Tx, Ty):");
    std::printf("                 (%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f)\n", M.R11, M.R12, M.R21, M.R22, M.Tx, M.Ty);
    GeometryFiles f{in_path, out_path};
    open_geometry_tool(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    const float cx = (float)(nx - 1) / 2, cy = (float)(ny - 1) / 2;
    run_section0(f, func, [&](const float* in, float* out) { hcuda_2d_transform(in, out, nx, ny, cx, cy, M, flag); });
    std::puts("transforming finished!");
    return 0;
}

int mrcf_mask2d_create(const char* out_path, int nx, int ny, float cx, float cy, float r, float w)
{
    const char* func = "mrcf_mask2d_create";
    if (nx < 1 || ny < 1) {
        char reason[128];
        std::snprintf(reason, sizeof(reason), "mask size %d x %d is below 1 pixel", nx, ny);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    std::vector<float> mask((size_t)nx * ny);
    cpu_2d_generate_rmask_soft(mask.data(), nx, ny, cx, cy, r, w);
    tool_require_written(mrcf_write_xyz_data(out_path, mask.data(), nx, ny, 1), out_path, func, kModule);
    return 0;
}

int mrcf_x2d_ccf(const char* a_path, const char* b_path, const char* out_path)
{
    const char* func = "mrcf_x2d_ccf";
    MRC_HEAD *ha = nullptr, *hb = nullptr;
    float* a = tool_read_whole(a_path, ha, func, kModule);
    float* b = tool_read_whole(b_path, hb, func, kModule);
    check_mrc_head_sizes_two(a_path, b_path, ha, hb);
    const int nx = ha->nx, ny = ha->ny;
    std::vector<float> map((size_t)nx * ny);
    gpu_x2d_ccf(a, b, map.data(), nx, ny);
    tool_require_written(mrcf_write_xyz_data(out_path, map.data(), nx, ny, 1), out_path, func, kModule);
    std::free(a);
    std::free(b);
    mrc_delete_head(ha);
    mrc_delete_head(hb);
    return 0;
}

int mrcf_2d_fourier_shift(const char* in_path, const char* out_path, float dx, float dy)
{
    const char* func = "mrcf_2d_fourier_shift";
    toolf_require_readable_input(in_path, func, kModule);
    float* in = get_mrcf_data_sliceN(in_path, 0);
    MRC_HEAD* head = get_mrcf_head(in_path);
    if (mrc_check_even_size(head) != 0) {
        std::free(in);
        mrc_delete_head(head);
        zk_fatal(func, kModule, __LINE__, "file size not even number!");
    }
    const int nx = head->nx, ny = head->ny;
    std::vector<float> out((size_t)nx * ny);
    gpu_2d_shift2(in, out.data(), nx, ny, dx, dy);
    tool_require_written(mrcf_write_xyz_data(out_path, out.data(), nx, ny, 1), out_path, func, kModule);
    std::free(in);
    mrc_delete_head(head);
    return 0;
}

int mrcf_2ds_fourier_shift(const char* in_path, const char* stack_path, const char* ave_path, const float2* shifts,
                           int count, int flag)
{
    const char* func = "mrcf_2ds_fourier_shift";
    MRC_HEAD* head = nullptr;
    float* volume = tool_read_whole(in_path, head, func, kModule);
    if (mrc_check_even_size(head) != 0) zk_fatal(func, kModule, __LINE__, "file size not even number!");
    const int nx = head->nx, ny = head->ny, nz = head->nz;
    if (count <= 0) count = nz;
    if (nz < count) zk_fatal(func, kModule, __LINE__, "file size smaller than frames of drifts!");
    const size_t npix = (size_t)nx * ny;
    std::vector<float> stack(npix * (size_t)count), average(npix);
    std::printf("\n");
    for (int i = 0; i < count; ++i) {
        std::printf(".");
        std::fflush(stdout);
        gpu_2d_shift(volume + npix * i, stack.data() + npix * i, nx, ny, shifts[i].x, shifts[i].y);
    }
    std::printf("\n");
    gpu_2ds_average(average.data(), stack.data(), nx, ny, count);
    tool_require_written(mrcf_write_xyz_data(ave_path, average.data(), nx, ny, 1), ave_path, func, kModule);
    if (flag != 0)
        tool_require_written(mrcf_write_xyz_data(stack_path, stack.data(), nx, ny, count), stack_path, func, kModule);
    std::free(volume);
    mrc_delete_head(head);
    return 0;
}

int mrcf_2ds_average(const char* in_path, const char* out_path)
{
    const char* func = "mrcf_2ds_average";
    MRC_HEAD* head = nullptr;
    float* volume = tool_read_whole(in_path, head, func, kModule);
    std::vector<float> image((size_t)head->nx * head->ny);
    gpu_2ds_average(image.data(), volume, head->nx, head->ny, head->nz);
    tool_require_written(mrcf_write_xyz_data(out_path, image.data(), head->nx, head->ny, 1), out_path, func, kModule);
    std::free(volume);
    mrc_delete_head(head);
    return 0;
}
