// MRC voxel data: slice, whole-file and sub-area readers with exact
// conversion of byte, short, float and unsigned-short voxels; mode-2 writers.
#include "io/mrc_data.h"

#include "common/checked_size.h"
#include "common/output_file.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "platform/zk_gpu.h"
#include "platform/zk_threads.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <type_traits>
#include <string>
#include <vector>

namespace {

const char* MODULE = "mrcfile";

void seek64(FILE* fp, int64_t off, int whence = SEEK_SET) { fseeko(fp, static_cast<off_t>(off), whence); }

// Byte offset of voxel (x, y, z) of b bytes, in checked 64-bit steps: -1
// when a coordinate or size is negative or the offset does not fit 64 bits.
int64_t voxel_offset(const MRC_HEAD* h, int64_t x, int64_t y, int64_t z, int b)
{
    const int64_t row = zk_checked_add(zk_checked_mul(z, h->ny), y);
    const int64_t voxel = zk_checked_add(zk_checked_mul(row, h->nx), x);
    return zk_checked_add(mrc_get_data_offset(h), zk_checked_mul(voxel, b));
}

bool mode_0126(int mode) { return mode == 0 || mode == 1 || mode == 2 || mode == 6; }
bool mode_012(int mode) { return mode == 0 || mode == 1 || mode == 2; }

// Converts n raw voxels of a mode to the output type.
template <class Out>
void convert_voxels(const void* raw, int mode, size_t n, Out* out)
{
    if (mode == 0) {
        const unsigned char* v = static_cast<const unsigned char*>(raw);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(v[i]);
    } else if (mode == 1) {
        const int16_t* v = static_cast<const int16_t*>(raw);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(v[i]);
    } else if (mode == 6) {
        const uint16_t* v = static_cast<const uint16_t*>(raw);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(v[i]);
    } else {
        const float* v = static_cast<const float*>(raw);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(v[i]);
    }
}

// Reads up to count floats from the stream's position straight into out and
// returns how many were read; the stream ends after them, as with fread. A
// large read is split among threads, each reading its own part with pread,
// so the pages of a fresh buffer are filled on several cores at once (the
// parts of threads that cannot be started are read by the caller).
int64_t read_floats(FILE* fp, int64_t count, float* out)
{
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    constexpr size_t kPart = size_t(8) << 20;
    const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(1, omp_get_max_threads())), bytes / kPart);
    const int fd = threads > 1 ? fileno(fp) : -1;
    // Data written through the stream and not yet flushed must reach the file.
    const off_t pos = fd >= 0 && std::fflush(fp) == 0 ? ftello(fp) : off_t(-1);
    // One thread, or a stream without a file position of its own (a pipe,
    // memory), reads plainly.
    if (pos < 0) return static_cast<int64_t>(std::fread(out, sizeof(float), static_cast<size_t>(count), fp));
    const size_t share = (bytes / threads + 4095) / 4096 * 4096;
    std::vector<size_t> got(threads, 0);
    char* const base = reinterpret_cast<char*>(out);
    auto part = [&](size_t k) {
        const size_t lo = std::min(bytes, k * share), hi = std::min(bytes, lo + share);
        size_t done = 0;
        while (lo + done < hi) {
            const ssize_t r = pread(fd, base + lo + done, hi - lo - done, pos + static_cast<off_t>(lo + done));
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        got[k] = done;
    };
    zk::run_team(threads, part);
    // The values read: up to the first part that came back short.
    size_t total = 0;
    for (size_t k = 0; k < threads; ++k) {
        total += got[k];
        const size_t lo = std::min(bytes, k * share), hi = std::min(bytes, lo + share);
        if (got[k] < hi - lo) break;
    }
    seek64(fp, static_cast<int64_t>(pos) + static_cast<int64_t>(total));
    return static_cast<int64_t>(total / sizeof(float));
}

// Reads up to count voxels of a readable mode from the stream's position into
// out, converting each; returns how many were read.
template <class Out>
int64_t read_voxels(FILE* fp, int mode, int64_t count, Out* out)
{
    // No buffer holds more bytes than 64 bits count.
    if (count <= 0 || zk_checked_mul(count, mrc_get_mode_bytes(mode)) < 0) return 0;
    if constexpr (std::is_same<Out, float>::value)
        if (mode == 2) return read_floats(fp, count, out);
    const int b = mrc_get_mode_bytes(mode);
    const int64_t chunk = 1 << 16;
    std::vector<unsigned char> raw(static_cast<size_t>(chunk) * b);
    int64_t done = 0;
    while (done < count) {
        const int64_t want = count - done < chunk ? count - done : chunk;
        const size_t got = std::fread(raw.data(), b, static_cast<size_t>(want), fp);
        convert_voxels(raw.data(), mode, got, out + done);
        done += static_cast<int64_t>(got);
        if (static_cast<int64_t>(got) < want) break;
    }
    return done;
}

template <class Out>
void zero_fill(Out* out, int64_t from, int64_t to)
{
    if (to > from) std::memset(out + from, 0, static_cast<size_t>(to - from) * sizeof(Out));
}

// Number of values of a slice along a direction (0 for an unknown one).
int64_t slice_count(const MRC_HEAD* h, char d)
{
    const int64_t nx = h->nx, ny = h->ny, nz = h->nz;
    if (d == 'z') return nx * ny;
    if (d == 'y') return nx * nz;
    if (d == 'x') return ny * nz;
    return 0;
}

// Slice n along dir of a readable mode into out; the values not read are
// zero. 0 when every value was read, -1 otherwise; 1 for an unknown direction
// (nothing touched).
template <class Out>
int read_slice_any(FILE* fp, const MRC_HEAD* h, int n, char dir, Out* out, bool (*readable)(int))
{
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(dir)));
    if (d != 'x' && d != 'y' && d != 'z') return 1;
    if (h->nx < 1 || h->ny < 1 || h->nz < 1) return -1;
    const int64_t count = slice_count(h, d);
    const int64_t nx = h->nx, ny = h->ny, nz = h->nz;
    const int64_t limit = d == 'z' ? nz : (d == 'y' ? ny : nx);
    if (!readable(h->mode) || n < 0 || n >= limit) {
        zero_fill(out, 0, count);
        return -1;
    }
    const int b = mrc_get_mode_bytes(h->mode);
    bool complete = true;
    if (d == 'z') {
        const int64_t at = voxel_offset(h, 0, 0, n, b);
        if (at >= 0) seek64(fp, at);
        const int64_t got = at >= 0 ? read_voxels(fp, h->mode, count, out) : 0;
        if (got < count) {
            zero_fill(out, got, count);
            complete = false;
        }
    } else if (d == 'y') {
        for (int64_t z = 0; z < nz; ++z) {
            Out* row = out + z * nx;
            int64_t got = 0;
            const int64_t at = complete ? voxel_offset(h, 0, n, z, b) : -1;
            if (at >= 0) {
                seek64(fp, at);
                got = read_voxels(fp, h->mode, nx, row);
            }
            if (got < nx) {
                zero_fill(row, got, nx);
                complete = false;
            }
        }
    } else {
        const int64_t at = voxel_offset(h, n, 0, 0, b);
        if (at >= 0) seek64(fp, at);
        for (int64_t i = 0; i < count; ++i) {
            if (at < 0 || read_voxels(fp, h->mode, 1, out + i) < 1) {
                zero_fill(out, i, count);
                complete = false;
                break;
            }
            seek64(fp, (nx - 1) * b, SEEK_CUR);
        }
    }
    return complete ? 0 : -1;
}

// Whole volume from the first voxel; the values not read are zero.
int read_all_any(FILE* fp, MRC_HEAD* head, float* out, const char* func)
{
    // Sizes below 1, or more voxels than 64 bits count, describe no data
    // that any buffer holds: nothing is read or touched.
    const int64_t count = zk_checked_product({head->nx, head->ny, head->nz}, INT64_MAX / sizeof(float));
    if (count < 0) {
        zk_warning(func, MODULE, __LINE__, "Reading file failed!\n");
        return -1;
    }
    if (!mode_0126(head->mode)) {
        zero_fill(out, 0, count);
        zk_warning(func, MODULE, __LINE__, "File type unknown!");
        return -1;
    }
    seek64(fp, mrc_get_data_offset(head));
    const int64_t got = read_voxels(fp, head->mode, count, out);
    if (got < count) {
        zero_fill(out, got, count);
        zk_warning(func, MODULE, __LINE__, "Reading file failed!\n");
        return -1;
    }
    return 0;
}

// Fatal "File size error!" unless the file length matches its header.
void require_fsize(FILE* fp, MRC_HEAD* head, const char* func, int line)
{
    if (mrc_check_fsize(fp, head) != 0) zk_fatal(func, MODULE, line, "File size error!");
}

// Ends the run unless the file holds float voxels.
void require_float_mode(const MRC_HEAD* head)
{
    if (head->mode != MRC_MODE_FLOAT) {
        std::printf("File Mode must be MRC_MODE_FLOAT!Exit now!");
        std::fflush(stdout);
        std::exit(1);
    }
}

} // namespace

// Slice n along a direction into floats.
int mrc_read_slice(FILE* fp, MRC_HEAD* head, int n, char dir, float* out)
{
    const int r = read_slice_any(fp, head, n, dir, out, mode_0126);
    if (r == 1) return 0;
    if (r != 0) {
        if (!mode_0126(head->mode)) zk_warning("mrc_read_slice", MODULE, __LINE__, "File type unknown!");
        else zk_warning("mrc_read_slice", MODULE, __LINE__, "Reading file failed");
    }
    return r;
}

// Every voxel, without the size test.
int mrc_read_all_nocheck(FILE* fp, MRC_HEAD* head, float* out)
{
    return read_all_any(fp, head, out, "mrc_read_all_nocheck");
}

// Every voxel after the size test.
int mrc_read_all(FILE* fp, MRC_HEAD* head, float* out)
{
    require_fsize(fp, head, "mrc_read_all", __LINE__);
    return read_all_any(fp, head, out, "mrc_read_all");
}

int mrcf_read_all(const char* path, float* out)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("mrcf_read_all", MODULE, __LINE__, path);
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    mrc_read_all(fp, head, out);
    std::free(head);
    std::fclose(fp);
    return 0;
}

// A new array holding every voxel of the file (the caller frees it).
float* get_mrcf_data_all(const char* path, int* status)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("get_mrcf_data_all", MODULE, __LINE__, path);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    require_fsize(fp, &head, "mrc_read_all", __LINE__);
    const size_t count = static_cast<size_t>(head.nx) * head.ny * head.nz;
    float* data = static_cast<float*>(std::malloc(count * sizeof(float)));
    const int r = data ? read_all_any(fp, &head, data, "mrc_read_all") : -1;
    if (status) *status = r;
    std::fclose(fp);
    return data;
}

// A new array holding section n of the file (the caller frees it).
float* get_mrcf_data_sliceN(const char* path, int n, int* status)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("get_mrcf_data_sliceN", MODULE, __LINE__, path);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    const size_t count = head.nx > 0 && head.ny > 0 ? static_cast<size_t>(head.nx) * head.ny : 0;
    float* data = static_cast<float*>(std::malloc((count ? count : 1) * sizeof(float)));
    const int r = data ? mrc_read_slice(fp, &head, n, 'z', data) : -1;
    if (status) *status = r;
    std::fclose(fp);
    return data;
}

void mrc_require_read(int status, const char* path, const char* func, const char* module)
{
    if (status == 0) return;
    const std::string reason = std::string("reading MRC file ") + path + " failed";
    zk_fatal(func, module, __LINE__, reason.c_str());
}

// Slice into doubles, after the size test; modes 0, 1, 2.
int mrc_read_slice_double(FILE* fp, MRC_HEAD* head, int n, char dir, double* out)
{
    require_fsize(fp, head, "mrc_read_slice_double", __LINE__);
    const int r = read_slice_any(fp, head, n, dir, out, mode_012);
    return r == 1 ? 0 : r;
}

// Slice as display bytes: amax maps to 0, amin to 255.
int mrc_read_slice_byte(FILE* fp, MRC_HEAD* head, int n, char dir, unsigned char* out)
{
    require_fsize(fp, head, "mrc_read_slice_byte", __LINE__);
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(dir)));
    const int64_t count = slice_count(head, d);
    if (count <= 0) return 0;
    // Only byte, short and float voxels are turned into display bytes; any
    // other mode reads nothing and leaves out as it was.
    if (!mode_012(head->mode)) return -1;
    std::vector<float> v(static_cast<size_t>(count));
    const int r = read_slice_any(fp, head, n, dir, v.data(), mode_012);
    const float s = 255.0f / (head->amax - head->amin);
    for (int64_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(static_cast<int>((head->amax - v[i]) * s));
    return r;
}

// One voxel (x, y, z) of modes 0, 1, 2.
int mrc_read_pixel(float* out, FILE* fp, MRC_HEAD* head, int x, int y, int z)
{
    if (!mode_012(head->mode)) return 0;
    const int64_t at = voxel_offset(head, x, y, z, mrc_get_mode_bytes(head->mode));
    if (at >= 0) seek64(fp, at);
    if (at < 0 || read_voxels(fp, head->mode, 1, out) < 1) {
        std::printf("Error with Function 'mrc_read_pixel()'! Reading file failed!");
        return -1;
    }
    return 0;
}

// A w x h x d block of a float file starting at voxel (x0, y0, z0).
int mrc_read_sub_area(FILE* fp, MRC_HEAD* head, float* out, int x0, int y0, int z0, int w, int h, int d)
{
    require_float_mode(head);
    int status = 0;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < h; ++j) {
            float* row = out + (static_cast<int64_t>(i) * h + j) * w;
            const int64_t at = voxel_offset(head, x0, static_cast<int64_t>(y0) + j, static_cast<int64_t>(z0) + i, 4);
            if (at >= 0) seek64(fp, at);
            const int64_t got = at >= 0 ? read_voxels(fp, head->mode, w, row) : 0;
            if (got < w) {
                zero_fill(row, got, w);
                status = -1;
            }
        }
    return status;
}

// A w x h area of section 0 of a float file.
int mrc_2d_read_sub_area(FILE* fp, MRC_HEAD* head, float* out, int x0, int y0, int w, int h)
{
    return mrc_read_sub_area(fp, head, out, x0, y0, 0, w, h, 1);
}

// box x box tiles of section 0 at origins (j*step, i*step), stored whole.
int mrc_2d_read_grids(FILE* fp, MRC_HEAD* head, float* out, int box, int step)
{
    require_float_mode(head);
    if (step < 1 || box < 1 || box > head->nx || box > head->ny) return -1;
    const int64_t nx = head->nx;
    std::vector<float> sec(static_cast<size_t>(nx) * head->ny);
    const int r = mrc_read_slice(fp, head, 0, 'z', sec.data());
    const int mi = (head->ny - box) / step, mj = (head->nx - box) / step;
    const int64_t m = mj + 1;
    for (int i = 0; i <= mi; ++i)
        for (int j = 0; j <= mj; ++j) {
            float* tile = out + (i * m + j) * box * box;
            for (int y = 0; y < box; ++y)
                std::memcpy(tile + static_cast<int64_t>(y) * box,
                            sec.data() + (static_cast<int64_t>(i) * step + y) * nx + static_cast<int64_t>(j) * step,
                            sizeof(float) * box);
        }
    return r;
}

int mrcf_read_sub_area(const char* path, float* out, int x0, int y0, int z0, int w, int h, int d)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) {
        std::printf("Cannot open file %s strike any key exit!\n", path);
        std::fflush(stdout);
        std::exit(1);
    }
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    mrc_read_sub_area(fp, &head, out, x0, y0, z0, w, h, d);
    std::fclose(fp);
    return 0;
}

namespace {

// Statistics from the data, header, then the data; the header must be float.
void write_float_file(FILE* fp, MRC_HEAD* head, const float* data)
{
    const size_t count = static_cast<size_t>(head->nx) * head->ny * head->nz;
    float mx = head->amax, mn = head->amin, mean = head->amean;
    if (count > 0) max_min_mean_value(data, count, mx, mn, mean);
    mrc_set_head_data_stats(*head, mn, mx, mean);
    mrc_write_head(fp, head);
    std::fwrite(data, sizeof(float), count, fp);
}

void require_float_head(const MRC_HEAD* head, const char* func, int line)
{
    if (head->mode != MRC_MODE_FLOAT)
        zk_fatal(func, MODULE, line, "mrc_write_head_alldata() does not support writing float data to other MRC format.");
}

// Host copy of nx*ny*nz floats of device memory (the caller frees it).
float* device_to_host(const float* dev_data, const MRC_HEAD* head)
{
    const size_t count = static_cast<size_t>(head->nx) * head->ny * head->nz;
    float* host = static_cast<float*>(std::malloc((count ? count : 1) * sizeof(float)));
    if (host == nullptr) zk_fatal("device_to_host", MODULE, __LINE__, "host memory allocation failed");
    if (count) cudaMemcpy(host, dev_data, count * sizeof(float), cudaMemcpyDeviceToHost);
    return host;
}

// A named-file writer's output, written whole by write(fp): the earlier file
// stands until the new one is complete. An output that cannot be opened ends
// the run with the open-failure block naming func. Returns 0, or -1 with
// errno set when a write failed (the earlier file is then as it was).
template <class Write>
int write_whole(const char* path, const char* func, Write write)
{
    WholeFile out;
    write(open_whole_output_or_die(out, path, func, MODULE));
    const int err = out.commit();
    if (err == 0) return 0;
    errno = err;
    return -1;
}

} // namespace

// Header with statistics from the data, then the data.
int mrc_write_head_data(FILE* fp, MRC_HEAD* head, const float* data)
{
    require_float_head(head, "mrc_write_head_data", __LINE__);
    write_float_file(fp, head, data);
    return 0;
}

// As above for data in device memory.
int mrc_write_head_ddata(FILE* fp, MRC_HEAD* head, const float* dev_data)
{
    require_float_head(head, "mrc_write_head_ddata", __LINE__);
    float* host = device_to_host(dev_data, head);
    write_float_file(fp, head, host);
    std::free(host);
    return 0;
}

int mrcf_write_head_data(const char* path, MRC_HEAD* head, const float* data)
{
    return write_whole(path, "mrcf_write_head_data", [&](FILE* fp) { mrc_write_head_data(fp, head, data); });
}

int mrcf_write_head_ddata(const char* path, MRC_HEAD* head, const float* dev_data)
{
    return write_whole(path, "mrcf_write_head_ddata", [&](FILE* fp) { mrc_write_head_ddata(fp, head, dev_data); });
}

// A new float file nx x ny x nz holding the data.
int mrcf_write_xyz_data(const char* path, const float* data, int nx, int ny, int nz)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mode(&head, nx, ny, nz, MRC_MODE_FLOAT);
    return write_whole(path, "mrcf_write_xyz_data", [&](FILE* fp) { write_float_file(fp, &head, data); });
}

int mrcf_write_xyz_ddata(const char* path, const float* dev_data, int nx, int ny, int nz)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mode(&head, nx, ny, nz, MRC_MODE_FLOAT);
    return write_whole(path, "mrcf_write_xyz_ddata", [&](FILE* fp) {
        float* host = device_to_host(dev_data, &head);
        write_float_file(fp, &head, host);
        std::free(host);
    });
}

// Appends one nx x ny float section at the end of the file.
int mrc_add_slice(FILE* fp, MRC_HEAD* head, const float* data)
{
    seek64(fp, 0, SEEK_END);
    std::fwrite(data, sizeof(float), static_cast<size_t>(head->nx) * head->ny, fp);
    return 0;
}

// Writes one float section at section index n.
int mrc_add_sliceN(FILE* fp, MRC_HEAD* head, const float* data, int n)
{
    const int64_t at = voxel_offset(head, 0, 0, n, 4);
    if (at < 0) return -1;
    seek64(fp, at);
    std::fwrite(data, sizeof(float), static_cast<size_t>(head->nx) * static_cast<size_t>(head->ny), fp);
    return 0;
}

// Appends one nx x ny byte section at the end of the file.
int mrc_add_slice_byte(FILE* fp, MRC_HEAD* head, const unsigned char* data)
{
    seek64(fp, 0, SEEK_END);
    std::fwrite(data, 1, static_cast<size_t>(head->nx) * head->ny, fp);
    return 0;
}

// Overwrites column x of every row of every section of a float file.
int mrc_update_slcX(FILE* fp, int x, const float* column)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    const int64_t nx = head.nx, count = static_cast<int64_t>(head.ny) * head.nz;
    const int64_t at = voxel_offset(&head, x, 0, 0, 4);
    if (at < 0) return -1;
    seek64(fp, at);
    for (int64_t i = 0; i < count; ++i) {
        std::fwrite(column + i, sizeof(float), 1, fp);
        seek64(fp, (nx - 1) * 4, SEEK_CUR);
    }
    return 0;
}

[[noreturn]] static void flip_open_failed()
{
    std::printf("\nCannot open file strike any key exit!");
    std::fflush(stdout);
    std::exit(1);
}

// Writes a float file with y and z exchanged: section y is the input's y-slice.
// The input is read and checked before the output is opened, so a refused
// input leaves an earlier output as it was. The output's head states its own
// grid (y and z exchange their pixel sizes) and the statistics of its data.
int mrc_flipyz(const char* in_path, const char* out_path)
{
    std::printf("\nBegin flipping:");
    FILE* in = fopen_regular_read(in_path);
    if (!in) flip_open_failed();
    MRC_HEAD head, head_out;
    mrc_init_head(&head);
    mrc_read_head(in, &head);
    mrc_read_head(in, &head_out);
    if (mrc_check_input_file(in, &head, in_path, 1) != 0) {
        const std::string reason = std::string("cannot use MRC file ") + in_path;
        zk_fatal("mrc_flipyz", MODULE, __LINE__, reason.c_str());
    }
    refuse_output_over_input(in_path, out_path, "mrc_flipyz", MODULE);
    const MrcPixelSize p = mrc_pixel_size(head);
    mrc_set_head_grid(head_out, head.nx, head.nz, head.ny, {p.x, p.z, p.y});
    head_out.mode = MRC_MODE_FLOAT;
    std::vector<float> slice(static_cast<size_t>(head.nx) * head.nz);
    WholeFile out;
    if (!out.open(out_path)) flip_open_failed();
    mrc_write_sections(out, out_path, head_out, head.ny, slice.data(),
                       [&](int y, float* section) {
                           mrc_require_read(mrc_read_slice(in, &head, y, 'y', section), in_path, "mrc_flipyz", MODULE);
                       },
                       "mrc_flipyz",
                       MODULE);
    std::fclose(in);
    std::puts("\nflipping finished!");
    return 0;
}
