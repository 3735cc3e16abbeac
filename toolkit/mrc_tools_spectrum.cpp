// Spectrum tools: MRC file in, a half spectrum of it out. Each takes a
// command-line style argument vector (argv[1] input, argv[2] output).
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/device_fill.h"
#include "common/launch_1d.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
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

// Module name passed with every error report from this file.
const char* const kModule = "cuda_fft";

// The two open-failure texts of the argument-vector tools: the first names
// no file, the second names the file that failed.
const char* const kOpenPlain = "\nCannot open file strike any key exit!";
const char* const kOpenNamed = "Cannot open file %s strike any key exit!\n";
// The two even-size texts are printed with puts, not as formats, so they take no path.
const char* const kEvenR2c = "Error in fuction 'mrcf_fft_r2c_2d()'! image size must be even in both directon!";
const char* const kEvenAmp = "Error in fuction 'mrcf_fft_r2c_amp_2d()'! image size must be even in both directon!";

// Prints text with path as its printf argument, flushes stdout so the message is out before the
// process ends, and exits with status 1; with kOpenPlain the path is ignored because that text has
// no conversion.
[[noreturn]] void open_failed(const char* text, const char* path)
{
    std::printf(text, path);
    std::fflush(stdout);
    std::exit(1);
}

// An argument-vector tool's two files and heads, and the open-failure text
// of the tool (null: the standard open-failure block).
struct SpectrumFiles {
    const char* in_path = nullptr;
    const char* out_path = nullptr;
    const char* open_text = nullptr;
    // Left open by open_spectrum_tool and closed only by finish_spectrum_tool, after the output
    // has been committed.
    FILE* in = nullptr;
    MRC_HEAD head, head_out;
};

// Opens argv[1] and reads both heads from it. Too few arguments, input that
// cannot be read, an output that names the input and an odd size (the
// tool's even-size text) are all refused here; the output itself is opened only
// when its data are ready (finish_spectrum_tool), so neither a refusal nor a
// later failure empties an existing file. The output head then describes one
// half-spectrum section of the given mode.
void open_spectrum_tool(int argc, char* argv[], const char* func, const char* open_text, const char* even_text,
                        int out_mode, SpectrumFiles& f)
{
    // The placeholder names the missing path: argc 2 with argv[1] set gives "(no output file
    // given)", anything less gives "(no input file given)".
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr)
        open_failed(open_text, argc >= 2 && argv && argv[1] ? "(no output file given)" : "(no input file given)");
    f.in_path = argv[1];
    f.out_path = argv[2];
    f.open_text = open_text;
    f.in = fopen_regular_read(f.in_path);
    if (!f.in) open_failed(open_text, f.in_path);
    // The heads must be read before the parity test below, which uses head.nx and head.ny.
    tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
    if (f.head.nx % 2 != 0 || f.head.ny % 2 != 0) {
        std::puts(even_text);
        std::fflush(stdout);
        std::exit(1);
    }
    // A real-to-complex transform of an nx-wide row keeps nx/2+1 columns, so 512 x 400 gives a 257
    // x 400 output of one section.
    mrc_set_head_grid(f.head_out, f.head.nx / 2 + 1, f.head.ny, 1, mrc_pixel_size(f.head));
    f.head_out.mode = out_mode;
}

// Opens the output whole, writes its head with the statistics of the data
// and then the data in one write, puts it in place and closes the input.
void finish_spectrum_tool(SpectrumFiles& f, const void* data, size_t bytes, const MrcDataStats& stats,
                          const char* func)
{
    WholeFile whole;
    // The output is opened only here, after every read and device step has succeeded; a tool with
    // no open_text falls through to the standard write-failure report.
    FILE* out = whole.open(f.out_path);
    if (!out && f.open_text) open_failed(f.open_text, f.out_path);
    if (!out) zk_open_write_failed(func, kModule, __LINE__, f.out_path);
    // Statistics go into the head before it is written, so the head carries the extremes and mean
    // of the data that follow.
    stats.store(f.head_out);
    mrc_write_head(out, &f.head_out);
    std::fwrite(data, 1, bytes, out);
    // The earlier output file stays until this commit puts the new one in its place.
    commit_whole_output_or_die(whole, f.out_path, func, kModule);
    std::fclose(f.in);
}

// A zero amplitude (a flat image has nothing but its mean) takes the
// smallest normal float before the logarithm, so every value written is
// finite (ln FLT_MIN is about -87.3); every other amplitude stays as it is.
ZK_KERNEL(cuda_floor_zero_amplitude, float* amp, size_t n)
{
    // One thread per value; threads past n do nothing.
    const size_t i = ZK_GLOBAL_X;
    if (i < n && amp[i] == 0.0f) amp[i] = FLT_MIN;
}

void floor_zero_amplitudes(float* dev_amp, size_t n)
{
    // launch_1d picks the grid for n values and hands it to the lambda, which captures the buffer
    // and count by reference.
    launch_1d(n, [&](dim3 grid, dim3 block) { ZK_LAUNCH(cuda_floor_zero_amplitude, grid, block, 0)(dev_amp, n); });
}

// Section 0 of the input on the device.
float* read_section0_to_device(SpectrumFiles& f, const char* func)
{
    // Only section 0 is read; any further sections of the input are ignored by the tools that call
    // this.
    const size_t npix = (size_t)f.head.nx * (size_t)f.head.ny;
    std::vector<float> host(npix);
    mrc_require_read(mrc_read_slice(f.in, &f.head, 0, 'z', host.data()), f.in_path, func, kModule);
    float* dev = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    memcpy_H2D(dev, host.data(), npix * sizeof(float));
    return dev;
}

} // namespace

int mrcf_fft_r2c_2d(int argc, char* argv[])
try {
    const char* func = "mrcf_fft_r2c_2d";
    SpectrumFiles f;
    // The output holds complex floats, and a failed open prints the text that names no file.
    open_spectrum_tool(argc, argv, func, kOpenPlain, kEvenR2c, MRC_MODE_FLOAT_COMPLEX, f);
    const int nx = f.head.nx, ny = f.head.ny, nxh = nx / 2 + 1;
    const size_t n = (size_t)nxh * (size_t)ny;

    float* dev_in = read_section0_to_device(f, func);
    float2* dev_spec = spectra_device_alloc<float2>(n, func, kModule, __LINE__);
    // The plan takes rows before columns, ny then nx, to match the row-major section.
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
        // Negating the scaled imaginary part stores the complex conjugate.
        spec[i].y = -(spec[i].y / s);
        // The amplitudes are not written to the file; they only feed the statistics, so the head's
        // extremes describe amplitudes while the data stay complex.
        amp[i] = hd_amplitude_unfused(spec[i]);
    }
    MrcDataStats stats;
    stats.add(amp.data(), n);
    finish_spectrum_tool(f, spec.data(), n * sizeof(float2), stats, func);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_fft_r2c_amp_2d(int argc, char* argv[])
try {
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
    // Amplitudes go into dev_log, then zeros are floored so the in-place logarithm stays finite,
    // then the centre swap writes into the separate dev_out.
    hcuda_complex_mod(dev_spec, dev_log, (int)n);
    floor_zero_amplitudes(dev_log, n);
    hcuda_logf_inplace(dev_log, n);
    ZK_LAUNCH(cuda_float_center_swap, image_grid(nxh, ny), dim3(16, 16), 0)(dev_log, dev_out, nxh, ny);
    // The kernels must finish before their result is copied back to the host.
    cudaDeviceSynchronize();
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_out, n * sizeof(float));
    cufftDestroy(plan);
    cudaFree(dev_in);
    cudaFree(dev_spec);
    cudaFree(dev_log);
    cudaFree(dev_out);

    MrcDataStats stats;
    stats.add(out.data(), n);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), stats, func);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2ds_fft_r2c_amp_ave(int argc, char* argv[])
try {
    const char* func = "mrcf_2ds_fft_r2c_amp_ave";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenNamed, kEvenAmp, MRC_MODE_FLOAT, f);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz, nxh = nx / 2 + 1;
    const size_t npix = (size_t)nx * (size_t)ny, n = (size_t)nxh * (size_t)ny;

    // dev_sum accumulates the log amplitude of every section; the value written is that sum over
    // all nz sections.
    float* dev_sum = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_tmp = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_in = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    float2* dev_spec = spectra_device_alloc<float2>(n, func, kModule, __LINE__);
    // The sum must start at zero because each section is added onto it.
    hcuda_empty_float(dev_sum, n);
    // One plan serves every section, since all sections share nx x ny.
    const cufftHandle plan = spectra_plan_r2c(ny, nx, func, kModule, __LINE__);
    std::vector<float> section(npix);
    for (int i = 0; i < nz; ++i) {
        mrc_require_read(mrc_read_slice(f.in, &f.head, i, 'z', section.data()), f.in_path, func, kModule);
        memcpy_H2D(dev_in, section.data(), npix * sizeof(float));
        spectra_exec_r2c(plan, dev_in, dev_spec, func, kModule, __LINE__);
        // Amplitude and centre swap in one call; the floor has to come before the logarithm, or a
        // zero amplitude would give minus infinity.
        hcuda_complex_mod_center_swap(dev_tmp, dev_spec, (int)n);
        floor_zero_amplitudes(dev_tmp, n);
        hcuda_logf_inplace(dev_tmp, n);
        hcuda_addto_float(dev_sum, dev_tmp, n);
    }
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_sum, n * sizeof(float));
    cufftDestroy(plan);
    cudaFree(dev_sum);
    cudaFree(dev_tmp);
    cudaFree(dev_in);
    cudaFree(dev_spec);

    MrcDataStats stats;
    stats.add(out.data(), n);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), stats, func);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2ds_fft_r2c_amp_ave2(int argc, char* argv[])
try {
    const char* func = "mrcf_2ds_fft_r2c_amp_ave2";
    SpectrumFiles f;
    open_spectrum_tool(argc, argv, func, kOpenNamed, kEvenAmp, MRC_MODE_FLOAT, f);
    const int nx = f.head.nx, ny = f.head.ny, nz = f.head.nz, nxh = nx / 2 + 1;
    const size_t nvox = (size_t)nx * (size_t)ny * (size_t)nz, n = (size_t)nxh * (size_t)ny;

    // The whole stack is held at once, nx*ny*nz floats on the host and again on the device.
    std::vector<float> volume(nvox);
    mrc_require_read(mrc_read_all(f.in, &f.head, volume.data()), f.in_path, func, kModule);
    float* dev_stack = spectra_device_alloc<float>(nvox, func, kModule, __LINE__);
    float* dev_out = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    memcpy_H2D(dev_stack, volume.data(), nvox * sizeof(float));
    hcuda_empty_float(dev_out, n);
    // The launcher works through all nz sections itself and leaves their combined amplitudes in
    // dev_out.
    hcuda_2ds_fft_r2c_amp_ave(dev_stack, dev_out, nx, ny, nz);
    floor_zero_amplitudes(dev_out, n);
    // The logarithm and background step takes 39, the same value ave3 passes as conv.
    hcuda_2d_fft_amp_log_subbg_inplace(dev_out, nx, ny, 39);
    std::vector<float> out(n);
    memcpy_D2H(out.data(), dev_out, n * sizeof(float));
    cudaFree(dev_stack);
    cudaFree(dev_out);

    MrcDataStats stats;
    stats.add(out.data(), n);
    finish_spectrum_tool(f, out.data(), n * sizeof(float), stats, func);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_2ds_fft_r2c_amp_ave3(int argc, char* argv[])
try {
    const char* func = "mrcf_2ds_fft_r2c_amp_ave3";
    const int tile = 512, step = 256, conv = 39;
    // Unlike the other spectrum tools, every open failure here goes through the standard
    // read-failure report instead of an open text.
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr)
        zk_open_read_failed(func, kModule, __LINE__, argc >= 2 && argv && argv[1] ? "(no output file given)"
                                                                                  : "(no input file given)");
    SpectrumFiles f;
    f.in_path = argv[1];
    f.out_path = argv[2];
    // f.open_text stays null, so a failed output open in finish_spectrum_tool also takes the
    // standard report.
    f.in = fopen_regular_read(f.in_path);
    if (!f.in) zk_open_read_failed(func, kModule, __LINE__, f.in_path);
    tool_read_heads(f.in, f.head, f.head_out, f.in_path, func, kModule);
    refuse_output_over_input(f.in_path, f.out_path, func, kModule);
    if (mrc_check_even_size(&f.head) != 0)
        zk_fatal(func, kModule, __LINE__, "Image size must be even in both dimensions!");
    // Every tile is 512 x 512, so an image narrower or shorter than that has no place for one.
    if (f.head.nx < tile || f.head.ny < tile) {
        char reason[160];
        std::snprintf(reason, sizeof(reason), "image of %d x %d pixels is smaller than the %d x %d tile", f.head.nx,
                      f.head.ny, tile, tile);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    const int nx = f.head.nx, ny = f.head.ny;
    // n counts the half spectrum of one tile, not the image: 257 x 512 = 131584 values.
    const size_t npix = (size_t)nx * (size_t)ny, n = (size_t)(tile / 2 + 1) * (size_t)tile;
    // The output grid is set from the tile size, so the image size does not appear in it.
    mrc_set_head_grid(f.head_out, tile / 2 + 1, tile, 1, mrc_pixel_size(f.head));
    f.head_out.mode = MRC_MODE_FLOAT;

    std::vector<float> section(npix);
    // Only section 0 is tiled.
    mrc_require_read(mrc_read_slice(f.in, &f.head, 0, 'z', section.data()), f.in_path, func, kModule);
    float* dev_out = spectra_device_alloc<float>(n, func, kModule, __LINE__);
    float* dev_image = spectra_device_alloc<float>(npix, func, kModule, __LINE__);
    hcuda_empty_float(dev_out, n);
    memcpy_H2D(dev_image, section.data(), npix * sizeof(float));
    // Tiles of tile x tile are taken every step pixels; with step at half the tile, neighbouring
    // tiles overlap by half.
    hcuda_2d_gridfft_r2c_amp_ave(dev_image, dev_out, nx, ny, tile, tile, step, conv);
    floor_zero_amplitudes(dev_out, n);
    hcuda_2d_fft_amp_log_subbg_inplace(dev_out, tile, tile, conv);
    std::vector<float> result(n);
    memcpy_D2H(result.data(), dev_out, n * sizeof(float));
    cudaFree(dev_out);
    cudaFree(dev_image);

    MrcDataStats stats;
    stats.add(result.data(), n);
    finish_spectrum_tool(f, result.data(), n * sizeof(float), stats, func);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}
