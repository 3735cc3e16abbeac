// Image tools on MRC files: rotation, translation, shrinking, scaling and
// affine transforms on the GPU, the mask writer, the cross-correlation map,
// Fourier shifts and the stack average.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/device_fill.h"
#include "common/output_file.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/value_checks.h"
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

// A parameter that must be a finite number (a shift, an angle, a position).
void require_finite(const char* func, const char* what, float value)
{
    // Passes its own `__LINE__`, so every finite-value refusal from this file reports this line
    // rather than the caller's.
    zk_require_finite(func, kModule, __LINE__, what, value);
}

// How a geometry tool reports files it cannot open: the rotation tools'
// own texts, or the standard open-failure blocks (the shrink tool's input
// through the pair opener it shares with the file layer).
enum class OpenTexts { rotation, standard, shrink };

// Input and output of a GPU geometry tool.
struct GeometryFiles {
    const char* in_path;
    const char* out_path;
    OpenTexts texts;
    // Set by open_geometry_input; closed by run_section0 or, for the scale tool, by the tool
    // itself after writing.
    FILE* in = nullptr;
    // head is the input's header as read; head_out is read alongside it and is then reshaped by
    // the tool (grid, mode) before it is written.
    MRC_HEAD head, head_out;
};

// Opens the input and reads both heads; input that cannot be read and an
// output that names the input are refused. The output is opened later, by
// open_geometry_output, once the tool's own checks have passed and its
// buffers are allocated, so no refusal empties an existing file.
void open_geometry_input(GeometryFiles& f, const char* func)
{
    // The shrink texts use the pair opener, which reads both heads itself, so readability is
    // checked as a separate step afterwards.
    if (f.texts == OpenTexts::shrink) {
        mrcf_i_open_io_read_head(f.in_path, f.in, &f.head, &f.head_out);
        tool_require_readable_input(f.in, &f.head, f.in_path, func, kModule);
    } else {
        f.in = fopen_regular_read(f.in_path);
        // With rotation texts a failed open prints that text and exits here, so the standard block
        // on the next line is reached only for the other texts.
        if (!f.in && f.texts == OpenTexts::rotation) puts_and_exit("Cannot open file strike any key exit!");
        if (!f.in) zk_open_read_failed(func, kModule, __LINE__, f.in_path);
        tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
    }
    // Runs after the input is open and its heads are read, but before any output exists, so a
    // refusal leaves the named output untouched.
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
}

// Opens the output whole: the earlier file stands until the new one is put
// in place.
void open_geometry_output(WholeFile& out, const GeometryFiles& f, const char* func)
{
    // A true return means the output is open; otherwise the rotation tools print their own text
    // and exit, and the others get the standard write-failure block.
    if (out.open(f.out_path)) return;
    if (f.texts == OpenTexts::rotation) puts_and_exit("\nCannot open file strike any key exit!");
    zk_open_write_failed(func, kModule, __LINE__, f.out_path);
}

// Section 0 through one device operation into a single-section float file of
// nx x ny pixels of the given size: op(dev_in, dev_out) fills it.
template <class Op> void run_section0(GeometryFiles& f, int nx, int ny, MrcPixelSize pixel, const char* func, Op op)
{
    // The output head takes the requested grid, not the input's; for shrink this is (nx/f, ny/f)
    // with the scaled pixel size.
    mrc_set_head_grid(f.head_out, nx, ny, 1, pixel);
    f.head_out.mode = MRC_MODE_FLOAT;
    // nin comes from the input head and nout from the requested sizes; they differ only for
    // shrink, e.g. 1000 x 1000 with f = 3 gives 333 x 333.
    const size_t nin = (size_t)f.head.nx * (size_t)f.head.ny;
    const size_t nout = (size_t)nx * (size_t)ny;
    std::vector<float> host_in(nin), host_out(nout);
    // Only section 0 is read; any further sections of the input are ignored.
    mrc_require_read(mrc_read_slice(f.in, &f.head, 0, 'z', host_in.data()), f.in_path, func, kModule);
    float* dev_in = spectra_device_alloc<float>(nin, func, kModule, __LINE__);
    float* dev_out = spectra_device_alloc<float>(nout, func, kModule, __LINE__);
    memcpy_H2D(dev_in, host_in.data(), nin * sizeof(float));
    op(dev_in, dev_out);
    // Waits for the device operation to finish before its result is copied back to the host.
    cudaDeviceSynchronize();
    memcpy_D2H(host_out.data(), dev_out, nout * sizeof(float));
    // Both device buffers are released before the output is opened, so all device work is done
    // when the file is created.
    cudaFree(dev_in);
    cudaFree(dev_out);
    WholeFile out;
    open_geometry_output(out, f, func);
    // The fill callback does nothing because the single section is already complete in host_out.
    mrc_write_sections(out, f.out_path, f.head_out, 1, host_out.data(), [](int, float*) {}, func, kModule);
    std::fclose(f.in);
}

} // namespace

int mrcf_cuda_2d_rotate(const char* in_path, const char* out_path, float angle)
try {
    const char* func = "mrcf_cuda_2d_rotate";
    std::printf("Begin Rotation %f:\n", angle);
    // The angle is checked before any file is opened; the output keeps the input's sizes and pixel
    // size.
    require_finite(func, "rotation angle", angle);
    GeometryFiles f{in_path, out_path, OpenTexts::rotation};
    open_geometry_input(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    run_section0(f, nx, ny, mrc_pixel_size(f.head), func, [&](const float* in, float* out) {
        // A grid of 16 x 16 thread blocks covering the nx x ny image.
        ZK_LAUNCH(cuda_2d_rotate, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, angle);
    });
    std::puts("Rotation finished!");
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_cuda_2d_translate_rotate(const char* in_path, const char* out_path, float dx, float dy, float angle)
try {
    const char* func = "mrcf_cuda_2d_translate_rotate";
    std::printf("Begin translating (%f, %f) and rotating %f:\n", dx, dy, angle);
    require_finite(func, "shift dx", dx);
    require_finite(func, "shift dy", dy);
    require_finite(func, "rotation angle", angle);
    GeometryFiles f{in_path, out_path, OpenTexts::rotation};
    open_geometry_input(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    run_section0(f, nx, ny, mrc_pixel_size(f.head), func, [&](const float* in, float* out) {
        ZK_LAUNCH(cuda_2d_translate_rotate, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, dx, dy, angle);
    });
    std::puts("Translation and rotation finished!");
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_cuda_2d_shrink(const char* in_path, const char* out_path, int f)
try {
    const char* func = "mrcf_cuda_2d_shrink";
    std::printf("Begin Shrinking %f:\n", (double)f);
    GeometryFiles g{in_path, out_path, OpenTexts::shrink};
    open_geometry_input(g, func);
    const int nx = g.head.nx, ny = g.head.ny;
    // Checked after the heads are read, because the bound depends on the sizes: f must be in
    // 1..min(nx, ny), so the output is at least 1 x 1. For example, nx = ny = 5 with f = 5 gives a
    // single pixel.
    if (f < 1 || f > nx || f > ny) zk_refuse_value(func, kModule, __LINE__, "shrink factor", f);
    // Each output pixel is the mean of an f x f block: f times the pixel size.
    const MrcPixelSize p = mrc_pixel_size(g.head);
    // Integer division truncates the output sizes, e.g. nx = 1001, f = 2 gives 500 columns.
    run_section0(g, nx / f, ny / f, {p.x * f, p.y * f, p.z}, func,
                 [&](const float* in, float* out) { hcuda_2d_meanshrink(in, out, nx, ny, f); });
    std::puts("shrinking finished!");
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_cuda_2ds_scale(const char* in_path, const char* out_path, float s)
try {
    const char* func = "mrcf_cuda_2ds_scale";
    std::printf("Begin scaling %f:\n", s);
    GeometryFiles f{in_path, out_path, OpenTexts::standard};
    open_geometry_input(f, func);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz;
    // The output sizes as the rescale forms them (float products), bounded in
    // double: at least 1 pixel each way and fewer than 2^31 in all.
    const double fx = (double)((float)nx * s), fy = (double)((float)ny * s);
    // `!(s > 0)` also refuses NaN. The size test uses the same float products as the truncation
    // below, e.g. nx = 100, s = 0.005 gives 0.5, which is refused as below 1.
    if (!(s > 0.0f) || !std::isfinite(s) || !(fx >= 1.0 && fy >= 1.0) || fx * fy >= 2147483648.0)
        zk_refuse_value(func, kModule, __LINE__, "scale factor", s);
    // Truncates toward zero: nx = 101, s = 0.5 gives Nx = 50. The check above guarantees the
    // result is at least 1.
    const int Nx = (int)((float)nx * s), Ny = (int)((float)ny * s);
    // The output samples the input every 1/s pixels: its pixel size is the
    // input's divided by s.
    const MrcPixelSize p = mrc_pixel_size(f.head);
    // Unlike the section-0 tools, every section is kept: the output grid has the input's nz.
    mrc_set_head_grid(f.head_out, Nx, Ny, nz, {p.x / s, p.y / s, p.z});
    f.head_out.mode = MRC_MODE_FLOAT;
    // Both buffers are reused for every section, so only one input and one output section are held
    // at a time.
    std::vector<float> in((size_t)nx * ny), out((size_t)Nx * Ny);
    WholeFile output;
    // The output is opened before the sections are read; each section is then read and rescaled
    // inside the writer's callback, in order i = 0 .. nz - 1.
    open_geometry_output(output, f, func);
    mrc_write_sections(output, out_path, f.head_out, nz, out.data(), [&](int i, float* section) {
        mrc_require_read(mrc_read_slice(f.in, &f.head, i, 'z', in.data()), in_path, func, kModule);
        // Rescales into the section buffer the writer passes in, from the section just read.
        gpu_2d_scale(section, in.data(), nx, ny, s);
    }, func, kModule);
    std::fclose(f.in);
    std::puts("Scaling finished!");
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_cuda_2d_transform(const char* in_path, const char* out_path, RT_Mat2D M, int flag)
try {
    const char* func = "mrcf_cuda_2d_transform";
    std::puts("Begin  transform :");
    std::puts("Transform Matrix (R11, R12, R21, R22, Tx, Ty):");
    std::printf("                 (%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f)\n", M.R11, M.R12, M.R21, M.R22, M.Tx, M.Ty);
    // Pairing each element with its name lets one loop check all six and name the offending
    // element in the refusal.
    const std::pair<const char*, float> elements[] = {{"matrix element R11", M.R11}, {"matrix element R12", M.R12},
                                                      {"matrix element R21", M.R21}, {"matrix element R22", M.R22},
                                                      {"matrix element Tx", M.Tx},   {"matrix element Ty", M.Ty}};
    for (const auto& e : elements) require_finite(func, e.first, e.second);
    GeometryFiles f{in_path, out_path, OpenTexts::standard};
    open_geometry_input(f, func);
    const int nx = f.head.nx, ny = f.head.ny;
    // The pixel centre of the image, e.g. nx = 512 gives cx = 255.5.
    const float cx = (float)(nx - 1) / 2, cy = (float)(ny - 1) / 2;
    run_section0(f, nx, ny, mrc_pixel_size(f.head), func,
                 [&](const float* in, float* out) { hcuda_2d_transform(in, out, nx, ny, cx, cy, M, flag); });
    std::puts("transforming finished!");
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_mask2d_create(const char* out_path, int nx, int ny, float cx, float cy, float r, float w)
try {
    const char* func = "mrcf_mask2d_create";
    require_finite(func, "mask centre x", cx);
    require_finite(func, "mask centre y", cy);
    require_finite(func, "mask radius", r);
    require_finite(func, "mask edge width", w);
    // Checked after the four parameters and before any buffer or file exists; the snprintf keeps
    // the message within 128 characters.
    if (nx < 1 || ny < 1) {
        char reason[128];
        std::snprintf(reason, sizeof(reason), "mask size %d x %d is below 1 pixel", nx, ny);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    std::vector<float> mask((size_t)nx * ny);
    // The host form, so the soft edge starts at 1, not at the device form's normalised value.
    cpu_2d_generate_rmask_soft(mask.data(), nx, ny, cx, cy, r, w);
    // No input to take a pixel size from: the default head's 1 Angstrom.
    tool_write_new_file(out_path, mask.data(), nx, ny, 1, {1.0, 1.0, 1.0}, func, kModule);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_x2d_ccf(const char* a_path, const char* b_path, const char* out_path)
try {
    const char* func = "mrcf_x2d_ccf";
    // Both refusals run before either input is read, so a clash costs no reading.
    refuse_output_over_input(a_path, out_path, func, kModule);
    refuse_output_over_input(b_path, out_path, func, kModule);
    MRC_HEAD *ha = nullptr, *hb = nullptr;
    float* a = tool_read_whole(a_path, ha, func, kModule);
    float* b = tool_read_whole(b_path, hb, func, kModule);
    // Checked after both volumes are read; the map takes its sizes and pixel size from the first
    // file.
    check_mrc_head_sizes_two(a_path, b_path, ha, hb);
    const int nx = ha->nx, ny = ha->ny;
    std::vector<float> map((size_t)nx * ny);
    gpu_x2d_ccf(a, b, map.data(), nx, ny);
    tool_write_new_file(out_path, map.data(), nx, ny, 1, mrc_pixel_size(*ha), func, kModule);
    std::free(a);
    std::free(b);
    mrc_delete_head(ha);
    mrc_delete_head(hb);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2d_fourier_shift(const char* in_path, const char* out_path, float dx, float dy)
try {
    const char* func = "mrcf_2d_fourier_shift";
    require_finite(func, "shift dx", dx);
    require_finite(func, "shift dy", dy);
    refuse_output_over_input(in_path, out_path, func, kModule);
    // The readability check comes before the read, so a file that cannot be used ends the run
    // before any allocation.
    toolf_require_readable_input(in_path, func, kModule);
    int read = 0;
    float* in = get_mrcf_data_sliceN(in_path, 0, &read);
    if (in == nullptr) tool_memory_failed(func, kModule);
    // read holds the read status; a nonzero status ends the run after the allocation check.
    mrc_require_read(read, in_path, func, kModule);
    // The header is read a second time, from the file, to get the sizes and pixel size.
    MRC_HEAD* head = get_mrcf_head(in_path);
    // Sizes the check refuses end the run, but the buffer and header are freed first.
    if (mrc_check_even_size(head) != 0) {
        std::free(in);
        mrc_delete_head(head);
        zk_fatal(func, kModule, __LINE__, "file size not even number!");
    }
    const int nx = head->nx, ny = head->ny;
    std::vector<float> out((size_t)nx * ny);
    gpu_2d_shift2(in, out.data(), nx, ny, dx, dy);
    tool_write_new_file(out_path, out.data(), nx, ny, 1, mrc_pixel_size(*head), func, kModule);
    std::free(in);
    mrc_delete_head(head);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2ds_fourier_shift(const char* in_path, const char* stack_path, const char* ave_path, const float2* shifts,
                           int count, int flag)
try {
    const char* func = "mrcf_2ds_fourier_shift";
    refuse_output_over_input(in_path, ave_path, func, kModule);
    // The stack output is checked only when it will be written; when both outputs are written,
    // they must be different files.
    if (flag != 0) {
        refuse_output_over_input(in_path, stack_path, func, kModule);
        if (same_file(stack_path, ave_path)) {
            const std::string reason = std::string("the stack output ") + stack_path + " and the average output " +
                                       ave_path + " are the same file";
            zk_fatal(func, kModule, __LINE__, reason.c_str());
        }
    }
    MRC_HEAD* head = nullptr;
    float* volume = tool_read_whole(in_path, head, func, kModule);
    if (mrc_check_even_size(head) != 0) zk_fatal(func, kModule, __LINE__, "file size not even number!");
    const int nx = head->nx, ny = head->ny, nz = head->nz;
    // A count of 0 or less means every section. A count above nz is refused on the next line, and
    // shifts must hold at least count entries.
    if (count <= 0) count = nz;
    if (nz < count) zk_fatal(func, kModule, __LINE__, "file size smaller than frames of drifts!");
    for (int i = 0; i < count; ++i) {
        const std::string section = "section " + std::to_string(i);
        // Every shift is checked before any section is shifted, with the section index in the
        // name, e.g. "section 3 shift x".
        require_finite(func, (section + " shift x").c_str(), shifts[i].x);
        require_finite(func, (section + " shift y").c_str(), shifts[i].y);
    }
    const size_t npix = (size_t)nx * ny;
    std::vector<float> stack(npix * (size_t)count), average(npix);
    std::printf("\n");
    for (int i = 0; i < count; ++i) {
        // One dot per section, flushed so progress shows while the shifts run.
        std::printf(".");
        std::fflush(stdout);
        // Section i lies at offset npix * i in both the volume and the stack.
        gpu_2d_shift(volume + npix * i, stack.data() + npix * i, nx, ny, shifts[i].x, shifts[i].y);
    }
    std::printf("\n");
    // Averages only the count shifted sections, not all nz of the input.
    gpu_2ds_average(average.data(), stack.data(), nx, ny, count);
    const MrcPixelSize pixel = mrc_pixel_size(*head);
    // The average is written first; the stack follows only when flag is not 0, with count
    // sections.
    tool_write_new_file(ave_path, average.data(), nx, ny, 1, pixel, func, kModule);
    if (flag != 0) tool_write_new_file(stack_path, stack.data(), nx, ny, count, pixel, func, kModule);
    std::free(volume);
    mrc_delete_head(head);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2ds_average(const char* in_path, const char* out_path)
try {
    const char* func = "mrcf_2ds_average";
    refuse_output_over_input(in_path, out_path, func, kModule);
    MRC_HEAD* head = nullptr;
    float* volume = tool_read_whole(in_path, head, func, kModule);
    std::vector<float> image((size_t)head->nx * head->ny);
    // All nz sections are averaged into one image with the input's pixel size.
    gpu_2ds_average(image.data(), volume, head->nx, head->ny, head->nz);
    tool_write_new_file(out_path, image.data(), head->nx, head->ny, 1, mrc_pixel_size(*head), func, kModule);
    std::free(volume);
    mrc_delete_head(head);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}
