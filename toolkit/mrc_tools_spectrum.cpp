// Spectrum tools: MRC file in, a half spectrum of it out. Each takes a
// command-line style argument vector (argv[1] input, argv[2] output).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/device_fill.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "common/vector_kernels.h"
#include "io/mrc_data.h"
#include "spectra/device_buffers.h"
#include "spectra/image_launch.h"
#include "spectra/spectrum_kernels.h"
#include "spectra/stack_spectra.h"
#include "spectra/tiled_spectrum.h"
#include "toolkit/mrc_tools.h"
#include "toolkit/tool_checks.h"

namespace {

const char* const kModule = "cuda_fft";

// The two open-failure texts of the argument-vector tools: the first names
// no file, the second names the file that failed.
const char* const kOpenPlain = "\nCannot open file strike any key exit!";
const char* const kOpenNamed = "Cannot open file %s strike any key exit!\n";
const char* const kEvenR2c = "Error in fuction 'mrcf_fft_r2c_2d()'! image size must be even in both directon!";
const char* const kEvenAmp = "Error in fuction 'mrcf_fft_r2c_amp_2d()'! image size must be even in both directon!";

[[noreturn]] void open_failed(const char* text, const char* path)
{
    std::printf(text, path);
    std::fflush(stdout);
    std::exit(1);
}

// An argument-vector tool's two files and heads.
struct SpectrumFiles {
    const char* in_path = nullptr;
    const char* out_path = nullptr;
    FILE* in = nullptr;
    FILE* out = nullptr;
    MRC_HEAD head, head_out;
};

// Opens argv[1] for reading and argv[2] for writing, reads both heads from
// the input and refuses odd sizes with the tool's even-size text (the
// output exists, empty, by then). Too few arguments, an output that names
// the input, or input that cannot be read are refused first. The output head
// then describes one half-spectrum section of the given mode.
void open_spectrum_tool(int argc, char* argv[], const char* func, const char* open_text, const char* even_text,
                        int out_mode, SpectrumFiles& f)
{
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr)
        open_failed(open_text, argc >= 2 && argv && argv[1] ? "(no output file given)" : "(no input file given)");
    f.in_path = argv[1];
    f.out_path = argv[2];
    f.in = fopen_regular_read(f.in_path);
    if (!f.in) open_failed(open_text, f.in_path);
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
    f.out = std::fopen(f.out_path, "w+");
    if (!f.out) open_failed(open_text, f.out_path);
    tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
    if (f.head.nx % 2 != 0 || f.head.ny % 2 != 0) {
        std::puts(even_text);
        std::fflush(stdout);
        std::exit(1);
    }
    f.head_out.nx = f.head.nx / 2 + 1;
    f.head_out.nz = 1;
    f.head_out.mode = out_mode;
}

// amax and amin start at 0 and run over the values; amean keeps the
// input's value.
void set_zero_based_extremes(MRC_HEAD& head, const float* v, size_t n)
{
    float mx = 0.0f, mn = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] > mx) mx = v[i];
        if (v[i] < mn) mn = v[i];
    }
    head.amax = mx;
    head.amin = mn;
}

// Writes the output head and then the data in one write, closes both files.
void finish_spectrum_tool(SpectrumFiles& f, const void* data, size_t bytes, const char* func)
{
    mrc_write_head(f.out, &f.head_out);
    std::fwrite(data, 1, bytes, f.out);
    close_output_or_die(f.out, f.out_path, func, kModule);
    std::fclose(f.in);
}

// Section 0 of the input on the device.
float* read_section0_to_device(SpectrumFiles& f, const char* func)
{
    const size_t npix = (size_t)f.head.nx * (size_t)f.head.ny;
    std::vector<float> host(npix);
    mrc_read_slice(f.in, &f.head, 0, 'z', host.data());
    float* dev = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    memcpy_H2D(dev, host.data(), npix * sizeof(float));
    return dev;
}

} // namespace

int mrcf_fft_r2c_2d(int argc, char* argv[])
{
    const char* func = "mrcf_fft_r2c_2d";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenPlain, kEvenR2c, MRC_MODE_FLOAT_COMPLEX, f);
    const int nx = f.head.nx, ny = f.head.ny, nxh = nx / 2 + 1;
    const size_t n = (size_t)nxh * (size_t)ny;

    float* dev_in = read_section0_to_device(f, func);
    float2* dev_spec = spectra_device_alloc<float2>(n, func, kModule, __LINE__);
    const cufftHandle plan = spectra_plan_r2c(ny, nx, func, kModule, __LINE__);
    spectra_exec_r2c(plan, dev_in, dev_spec, func, kModule, __LINE__);
    std::vector<float2> spec(n);
    memcpy_D2H(spec.data(), dev_spec, n * sizeof(float2));
    cufftDestroy(plan);
    cudaFree(dev_in);
    cudaFree(dev_spec);

    // Scaled by 1/sqrt(nx*ny) and conjugated; the amplitudes set the extremes.
    const float s = (float)std::sqrt((double)nx * (double)ny);
    std::vector<float> amp(n);
    for (size_t i = 0; i < n; ++i) {
        spec[i].x = spec[i].x / s;
        spec[i].y = -(spec[i].y / s);
        amp[i] = std::sqrt(spec[i].x * spec[i].x + spec[i].y * spec[i].y);
    }
    set_zero_based_extremes(f.head_out, amp.data(), n);
    finish_spectrum_tool(f, spec.data(), n * sizeof(float2), func);
    return 0;
}

int mrcf_fft_r2c_amp_2d(int argc, char* argv[])
{
    const char* func = "mrcf_fft_r2c_amp_2d";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenNamed, kEvenAmp, MRC_MODE_FLOAT, f);
    const int nx = f.head.nx, ny = f.head.ny, nxh = nx / 2 + 1;
    const size_t n = (size_t)nxh * (size_t)ny;

    float* dev_in = read_section0_to_device(f, func);
    float2* dev_spec = spectra_device_alloc<float2>(n, func, kModule, __LINE__);
    float* dev_log = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_out = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    const cufftHandle plan = spectra_plan_r2c(ny, nx, func, kModule, __LINE__);
    spectra_exec_r2c(plan, dev_in, dev_spec, func, kModule, __LINE__);
    hcuda_complex_logmod(dev_spec, dev_log, (int)n);
    ZK_LAUNCH(cuda_float_center_swap, image_grid(nxh, ny), dim3(16, 16), 0)(dev_log, dev_out, nxh, ny);
    cudaDeviceSynchronize();
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_out, n * sizeof(float));
    cufftDestroy(plan);
    cudaFree(dev_in);
    cudaFree(dev_spec);
    cudaFree(dev_log);
    cudaFree(dev_out);

    set_zero_based_extremes(f.head_out, out.data(), n);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), func);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave(int argc, char* argv[])
{
    const char* func = "mrcf_2ds_fft_r2c_amp_ave";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenNamed, kEvenAmp, MRC_MODE_FLOAT, f);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz, nxh = nx / 2 + 1;
    const size_t npix = (size_t)nx * (size_t)ny, n = (size_t)nxh * (size_t)ny;

    float* dev_sum = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_tmp = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_in = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    float2* dev_spec = spectra_device_alloc<float2>(n, func, kModule, __LINE__);
    hcuda_empty_float(dev_sum, n);
    const cufftHandle plan = spectra_plan_r2c(ny, nx, func, kModule, __LINE__);
    std::vector<float> section(npix);
    for (int i = 0; i < nz; ++i) {
        mrc_read_slice(f.in, &f.head, i, 'z', section.data());
        memcpy_H2D(dev_in, section.data(), npix * sizeof(float));
        spectra_exec_r2c(plan, dev_in, dev_spec, func, kModule, __LINE__);
        hcuda_complex_logmod_center_swap(dev_tmp, dev_spec, (int)n);
        hcuda_addto_float(dev_sum, dev_tmp, n);
    }
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_sum, n * sizeof(float));
    cufftDestroy(plan);
    cudaFree(dev_sum);
    cudaFree(dev_tmp);
    cudaFree(dev_in);
    cudaFree(dev_spec);

    set_zero_based_extremes(f.head_out, out.data(), n);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), func);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave2(int argc, char* argv[])
{
    const char* func = "mrcf_2ds_fft_r2c_amp_ave2";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenNamed, kEvenAmp, MRC_MODE_FLOAT, f);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz, nxh = nx / 2 + 1;
    const size_t nvox = (size_t)nx * (size_t)ny * (size_t)nz, n = (size_t)nxh * (size_t)ny;

    std::vector<float> volume(nvox);
    mrc_read_all(f.in, &f.head, volume.data());
    float* dev_stack = spectra_device_alloc<float>(nvox, func, kModule, __LINE__);
    float* dev_out = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    memcpy_H2D(dev_stack, volume.data(), nvox * sizeof(float));
    hcuda_empty_float(dev_out, n);
    hcuda_2ds_fft_r2c_amp_ave_log_subbg(dev_stack, dev_out, nx, ny, nz, 39);
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_out, n * sizeof(float));
    cudaFree(dev_stack);
    cudaFree(dev_out);

    max_min_mean_value(out.data(), n, f.head_out.amax, f.head_out.amin, f.head_out.amean);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), func);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave3(int argc, char* argv[])
{
    const char* func = "mrcf_2ds_fft_r2c_amp_ave3";
    const int tile = 512, step = 256, conv = 39;
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr)
        zk_open_read_failed(func, kModule, __LINE__, argc >= 2 && argv && argv[1] ? "(no output file given)"
                                                                                  : "(no input file given)");
    const char* in_path = argv[1];
    const char* out_path = argv[2];
    FILE* in = fopen_regular_read(in_path);
    if (!in) zk_open_read_failed(func, kModule, __LINE__, in_path);
    refuse_output_over_input(in_path, out_path, func, kModule);
    FILE* out = std::fopen(out_path, "w+");
    if (!out) zk_open_write_failed(func, kModule, __LINE__, out_path);
    MRC_HEAD* head = mrc_new_head();
    MRC_HEAD* head_out = mrc_new_head();
    mrc_read_head(in, head);
    mrc_read_head(in, head_out);
    tool_require_readable_input(in, head, in_path, func, kModule);
    if (mrc_check_even_size(head) != 0) zk_fatal(func, kModule, __LINE__, "Image size must be even in both dimensions!");
    if (head->nx < tile || head->ny < tile) {
        char reason[160];
        std::snprintf(reason, sizeof(reason), "image of %d x %d pixels is smaller than the %d x %d tile", head->nx,
                      head->ny, tile, tile);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    const int nx = head->nx, ny = head->ny;
    const size_t npix = (size_t)nx * (size_t)ny, n = (size_t)(tile / 2 + 1) * (size_t)tile;
    mrc_set_head_xyz_mode(head_out, tile / 2 + 1, tile, 1, MRC_MODE_FLOAT);

    std::vector<float> section(npix);
    mrc_read_slice(in, head, 0, 'z', section.data());
    float* dev_out = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_image = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    hcuda_empty_float(dev_out, n);
    memcpy_H2D(dev_image, section.data(), npix * sizeof(float));
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg(dev_image, dev_out, nx, ny, tile, tile, step, conv);
    std::vector<float> result(n);
    memcpy_D2H(result.data(), dev_out, n * sizeof(float));
    cudaFree(dev_out);
    cudaFree(dev_image);

    max_min_mean_value(result.data(), n, head_out->amax, head_out->amin, head_out->amean);
    mrc_write_head(out, head_out);
    std::fwrite(result.data(), sizeof(float), n, out);
    close_output_or_die(out, out_path, func, kModule);
    std::fclose(in);
    mrc_delete_head(head);
    mrc_delete_head(head_out);
    return 0;
}
