// MRC header record: defaults, stamp, reading and writing, checks, the
// mixed-data-set test and the output names derived from micrograph names.
#include "io/mrc_head.h"

#include "common/checked_size.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "common/str_utils.h"

#include <cctype>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace {

const char* MODULE = "mrcfile";

// Stream position as a 64-bit offset.
int64_t tell64(FILE* fp) { return static_cast<int64_t>(ftello(fp)); }

// Rewinds unless the stream already stands at byte 0.
void rewind_if_needed(FILE* fp)
{
    if (tell64(fp) != 0) fseeko(fp, 0, SEEK_SET);
}

bool has_stamp(const MRC_HEAD* head)
{
    return head != nullptr && head->map[0] == 'M' && head->map[1] == 'A' && head->map[2] == 'P';
}

} // namespace

// A fresh header holding every default. When the memory cannot be had the
// run ends with the standard fatal line.
MRC_HEAD* mrc_new_head()
{
    MRC_HEAD* head = static_cast<MRC_HEAD*>(std::malloc(sizeof(MRC_HEAD)));
    if (head == nullptr) zk_fatal("mrc_new_head", MODULE, __LINE__, "host memory allocation failed");
    mrc_init_head(head);
    return head;
}

// Releases a header made by mrc_new_head.
void mrc_delete_head(MRC_HEAD* head) { std::free(head); }

// Writes the default of every field; reserved bytes, rms and labels are zero.
int mrc_init_head(MRC_HEAD* head)
{
    std::memset(head, 0, sizeof(MRC_HEAD));
    head->nx = 1;
    head->ny = 1;
    head->nz = 1;
    head->mode = MRC_MODE_FLOAT;
    head->mx = 1;
    head->my = 1;
    head->mz = 1;
    head->xlen = 1.0f;
    head->ylen = 1.0f;
    head->zlen = 1.0f;
    head->alpha = 90.0f;
    head->beta = 90.0f;
    head->gamma = 90.0f;
    head->mapc = 1;
    head->mapr = 2;
    head->maps = 3;
    head->amin = 0.0f;
    head->amax = 255.0f;
    head->amean = 128.0f;
    head->ispg = 1;
    head->nsymbt = 0;
    head->next = 0;
    head->creatid = 1000;
    mrc_set_head_stmp(head);
    head->rms = 0.0f;
    head->nlabl = 0;
    return 0;
}

// The file-type stamp "MAP " and the machine stamp 0x44 0x41 0 0.
int mrc_set_head_stmp(MRC_HEAD* head)
{
    head->map[0] = 'M';
    head->map[1] = 'A';
    head->map[2] = 'P';
    head->map[3] = ' ';
    head->machst[0] = 0x44;
    head->machst[1] = 0x41;
    head->machst[2] = 0x00;
    head->machst[3] = 0x00;
    return 0;
}

// Reads the 1024-byte header from the start of the stream; an unstamped header
// receives the stamp. A file shorter than a header leaves the missing bytes
// zero (never a previous file's values) and gives -1.
int mrc_read_head(FILE* fp, MRC_HEAD* head)
{
    rewind_if_needed(fp);
    const size_t got = std::fread(head, 1, sizeof(MRC_HEAD), fp);
    int status = 0;
    if (got < sizeof(MRC_HEAD)) {
        std::memset(reinterpret_cast<char*>(head) + got, 0, sizeof(MRC_HEAD) - got);
        status = -1;
    }
    if (!has_stamp(head)) mrc_set_head_stmp(head);
    return status;
}

// Writes the header at byte 0; an unstamped header draws a warning but is
// written all the same, a null header writes nothing. The data written after
// it follow at byte 1024, so the extended-header length is written as 0 (the
// caller's record keeps its value).
int mrc_write_head(FILE* fp, MRC_HEAD* head)
{
    rewind_if_needed(fp);
    if (!has_stamp(head)) zk_warning("mrc_write_head", MODULE, __LINE__, "MRC format problem! Check file format!\n");
    if (head == nullptr) return 0;
    MRC_HEAD stored = *head;
    stored.next = 0;
    std::fwrite(&stored, 1, sizeof(MRC_HEAD), fp);
    return 0;
}

int mrc_set_head_xyz(MRC_HEAD* head, int nx, int ny, int nz)
{
    head->nx = nx;
    head->ny = ny;
    head->nz = nz;
    return 0;
}

int mrc_set_head_mode(MRC_HEAD* head, int mode)
{
    head->mode = mode;
    return 0;
}

int mrc_set_head_xyz_mode(MRC_HEAD* head, int nx, int ny, int nz, int mode)
{
    mrc_set_head_xyz(head, nx, ny, nz);
    head->mode = mode;
    return 0;
}

// Sizes and statistics; min and max are exchanged when given the wrong way.
int mrc_set_head_xyz_mmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean)
{
    if (min > max) {
        const float t = min;
        min = max;
        max = t;
    }
    mrc_set_head_xyz(head, nx, ny, nz);
    head->amin = min;
    head->amax = max;
    head->amean = mean;
    return 0;
}

int mrc_set_head_xyz_mmmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean, int mode)
{
    mrc_set_head_xyz_mmm(head, nx, ny, nz, min, max, mean);
    head->mode = mode;
    return 0;
}

// amax, amin and amean from the n values that will be stored.
int mrc_set_head_mmm_from_data(MRC_HEAD* head, const float* data, unsigned n)
{
    float mx = 0.f, mn = 0.f, mean = 0.f;
    if (n > 0) max_min_mean_value(data, n, mx, mn, mean);
    mrc_set_head_data_stats(*head, mn, mx, mean);
    return 0;
}

void mrc_set_head_data_stats(MRC_HEAD& head, float min, float max, float mean)
{
    head.amin = min;
    head.amax = max;
    head.amean = mean;
    head.rms = 0.0f;
}

namespace {

double axis_pixel_size(float length, int32_t sampling)
{
    if (sampling < 1 || !std::isfinite(length)) return 0.0;
    return (double)length / sampling;
}

} // namespace

MrcPixelSize mrc_pixel_size(const MRC_HEAD& head)
{
    return {axis_pixel_size(head.xlen, head.mx), axis_pixel_size(head.ylen, head.my),
            axis_pixel_size(head.zlen, head.mz)};
}

void mrc_set_head_grid(MRC_HEAD& head, int nx, int ny, int nz, MrcPixelSize pixel)
{
    mrc_set_head_xyz(&head, nx, ny, nz);
    head.mx = nx;
    head.my = ny;
    head.mz = nz;
    head.xlen = (float)(nx * pixel.x);
    head.ylen = (float)(ny * pixel.y);
    head.zlen = (float)(nz * pixel.z);
}

void MrcDataStats::add(const float* v, size_t n)
{
    if (n == 0) return;
    float mx, mn;
    size_t imax, imin;
    max_min_value_and_index(v, n, mx, mn, imax, imin);
    if (count == 0 || mx > max) max = mx;
    if (count == 0 || mn < min) min = mn;
    sum += hm_sum(v, n);
    count += n;
}

void MrcDataStats::store(MRC_HEAD& head) const
{
    mrc_set_head_data_stats(head, min, max, count > 0 ? (float)(sum / (double)count) : 0.0f);
}

// Name of a voxel type.
const char* mrc_get_head_mode(const MRC_HEAD* head)
{
    switch (head->mode) {
    case 0: return "Byte";
    case 1: return "Short";
    case 2: return "Float";
    case 3: return "Complex Short";
    case 4: return "Complex Float";
    case 6: return "Unsigned Short";
    case 16: return "RGB";
    case 20: return "Complex Float (Real, Imag)";
    case 21: return "Complex Float (Amp, Rad)";
    case 22: return "Complex Float (Amp, Deg)";
    default: return "Unknown";
    }
}

// Name of the voxel type of the file at path.
const char* mrcf_get_head_mode(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("mrcf_get_head_mode", MODULE, __LINE__, path);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    std::fclose(fp);
    return mrc_get_head_mode(&head);
}

// Bytes per voxel of a mode; 0 when the mode has no known width.
int mrc_get_mode_bytes(int mode)
{
    switch (mode) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 4;
    case 4: return 8;
    case 6: return 2;
    case 20: return 8;
    case 21: return 8;
    case 22: return 8;
    default: return 0;
    }
}

// 0 for a stamped header, else a warning and -1.
int mrc_check_head(const MRC_HEAD* head)
{
    if (has_stamp(head)) return 0;
    std::printf("Warning: in function 'mrc_check_head()'! Not a valid mrc file head!\n");
    return -1;
}

int mrcf_check_head(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("mrcf_check_head", MODULE, __LINE__, path);
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    std::fclose(fp);
    const int ok = has_stamp(head);
    std::free(head);
    if (ok) return 0;
    std::printf("Warning: in function 'mrcf_check_head()'! '%s' is not a valid mrc file !\n", path);
    return -1;
}

// -1 when nx or ny is odd.
int mrc_check_even_size(const MRC_HEAD* head)
{
    return (head->nx % 2 != 0 || head->ny % 2 != 0) ? -1 : 0;
}

int is_mrc_square(const MRC_HEAD* head) { return head->nx == head->ny ? 1 : 0; }

int is_mrc_cube(const MRC_HEAD* head) { return (head->nx == head->ny && head->ny == head->nz) ? 1 : 0; }

// A new header read from the file at path (the caller frees it).
MRC_HEAD* get_mrcf_head(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("get_mrcf_head", MODULE, __LINE__, path);
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    std::fclose(fp);
    return head;
}

int mrcf_read_head(const char* path, MRC_HEAD* head)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("mrcf_read_head", MODULE, __LINE__, path);
    mrc_read_head(fp, head);
    std::fclose(fp);
    return 0;
}

// One size or product of sizes of a file's header, chosen by a key.
int64_t get_mrcf_dim_size(const char* path, const char* key)
{
    std::string k(key ? key : "");
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int line = __LINE__;
    if (k != "x" && k != "y" && k != "z" && k != "xy" && k != "yx" && k != "xz" && k != "zx" && k != "yz" &&
        k != "zy" && k != "xyz") {
        std::printf("Error in function %s(), file %s on line %d: unrecognized dimension keywords %s !\n",
                    "get_mrcf_dim_size", MODULE, line, key ? key : "");
        std::puts("valid dimension keywords: x, y, z, xy, yx, xz, zx, yz, zy, xyz; not case sensitive");
        return 0;
    }
    MRC_HEAD head;
    mrc_init_head(&head);
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("get_mrcf_dim_size", MODULE, __LINE__, path);
    mrc_read_head(fp, &head);
    std::fclose(fp);
    const int64_t nx = head.nx, ny = head.ny, nz = head.nz;
    if (k == "x") return nx;
    if (k == "y") return ny;
    if (k == "z") return nz;
    if (k == "xy" || k == "yx") return nx * ny;
    if (k == "xz" || k == "zx") return nx * nz;
    if (k == "yz" || k == "zy") return ny * nz;
    // Three 32-bit sizes need not have a 64-bit product: -1 then.
    int64_t xyz = 0;
    return __builtin_mul_overflow(nx * ny, nz, &xyz) ? -1 : xyz;
}

// Length of the file in bytes; the stream is left at its end.
int64_t get_file_size(FILE* fp)
{
    fseeko(fp, 0, SEEK_END);
    return tell64(fp);
}

// Data bytes the header declares, or -1 (unknown width, size below 1, or a
// count beyond 64 bits).
int64_t mrc_get_data_bytes(const MRC_HEAD* head)
{
    const int b = mrc_get_mode_bytes(head->mode);
    if (b == 0) return -1;
    return zk_checked_product({head->nx, head->ny, head->nz, b});
}

int64_t mrc_get_data_offset(const MRC_HEAD* head) { return 1024 + (head->next > 0 ? static_cast<int64_t>(head->next) : 0); }

// 0 when the file is exactly the header, the extended header and the data its
// header declares.
int mrc_check_fsize(FILE* fp, MRC_HEAD* head)
{
    const int b = mrc_get_mode_bytes(head->mode);
    if (b == 0) {
        zk_warning("mrc_check_fsize", MODULE, __LINE__, "File type unknown!");
        return -1;
    }
    const int64_t fsize = get_file_size(fp);
    // The length the header declares, in checked 64-bit steps: sizes below 1,
    // or a length past 64 bits, never match.
    const int64_t want = zk_checked_add(mrc_get_data_offset(head), mrc_get_data_bytes(head));
    if (want >= 0 && fsize == want) return 0;
    // The data bytes the header implies, as far as 64 bits hold them.
    int64_t xyz = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(head->nx) * head->ny, static_cast<int64_t>(head->nz) * b, &xyz))
        xyz = INT64_MAX;
    std::printf("File size %ld  %d xyz %ld", static_cast<long>(fsize), b, static_cast<long>(xyz));
    zk_warning("mrc_check_fsize", MODULE, __LINE__, "File size error!");
    return -1;
}

// Refuses, with a warning naming the file, a micrograph whose header cannot
// describe readable data or whose file does not hold them.
int mrc_check_input_file(FILE* fp, const MRC_HEAD* head, const char* path, int allow_longer)
{
    char reason[ZK_TEXT_BUFFER + 256];
    const char* name = path ? path : "";
    if (head->nx < 1 || head->ny < 1 || head->nz < 1) {
        std::snprintf(reason, sizeof(reason), "MRC file %s has invalid sizes %d x %d x %d; skipped", name,
                      head->nx, head->ny, head->nz);
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    const int m = head->mode;
    if (m != MRC_MODE_BYTE && m != MRC_MODE_SHORT && m != MRC_MODE_FLOAT && m != MRC_MODE_USHORT) {
        std::snprintf(reason, sizeof(reason), "MRC file %s has unsupported data mode %d (%s); skipped", name, m,
                      mrc_get_head_mode(head));
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    if (head->next < 0) {
        std::snprintf(reason, sizeof(reason), "MRC file %s has an invalid extended header length %d; skipped", name,
                      head->next);
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    const int64_t data = mrc_get_data_bytes(head);
    if (data < 0) {
        std::snprintf(reason, sizeof(reason), "MRC file %s declares too much data (%d x %d x %d); skipped", name,
                      head->nx, head->ny, head->nz);
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    const int64_t pos = tell64(fp);
    const int64_t fsize = get_file_size(fp);
    fseeko(fp, static_cast<off_t>(pos), SEEK_SET);
    // The whole length in a checked sum: one past 64 bits is more than any
    // file holds. Both terms are below 2^63, so their exact sum fits the
    // unsigned 64 bits of the message.
    const int64_t offset = mrc_get_data_offset(head);
    const int64_t want = zk_checked_add(offset, data);
    if (want < 0 || fsize < want) {
        std::snprintf(reason, sizeof(reason),
                      "MRC file %s is truncated: %lld bytes, its header declares %llu; skipped", name,
                      static_cast<long long>(fsize),
                      static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(data));
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    if (fsize > want && !allow_longer) {
        std::snprintf(reason, sizeof(reason),
                      "MRC file %s is longer than its header declares: %lld bytes, expected %lld "
                      "(--skip_check_mrc accepts it); skipped",
                      name, static_cast<long long>(fsize), static_cast<long long>(want));
        zk_warning("mrc_check_input_file", MODULE, __LINE__, reason);
        return -1;
    }
    return 0;
}

// The mixed-data-set report, unless both headers agree in nx, ny, nz and
// mode.
int mrc_report_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1, const MRC_HEAD* head2)
{
    if (head1->nx == head2->nx && head1->ny == head2->ny && head1->nz == head2->nz && head1->mode == head2->mode)
        return 0;
    std::printf("Micrograph \033[1m%s\033[m has a different size or format from  \033[1m%s\033[m.\n"
                "Check if all the micrographs are the same sizes and format? \n"
                " Currently the concept of Zenk/Ombrel is to process an entire dataset with the same sizes and "
                "formats, which strongly disagrees with the idea to mix different sizes, formats, types of "
                "micrographs.\n"
                "If you really have to process these mixture of datasets, it's suggested to split them, "
                "pre-process and then combine the particles.\n"
                "That will eliminate the potential conflicts, not only Zenk or Ombrel but also other programs.\n",
                name1, name2);
    std::puts("      Nx      Ny      Nz      Mode             File:");
    std::printf("      %-8d%-8d%-8d%-18s  %s\n", head1->nx, head1->ny, head1->nz, mrc_get_head_mode(head1), name1);
    std::printf("      %-8d%-8d%-8d%-18s  %s\n", head2->nx, head2->ny, head2->nz, mrc_get_head_mode(head2), name2);
    std::fflush(stdout);
    return -1;
}

// Ends the run with the mixed-data-set report unless both headers agree in
// nx, ny, nz and mode.
int check_mrc_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1, const MRC_HEAD* head2)
{
    if (mrc_report_head_sizes_two(name1, name2, head1, head2) != 0) std::exit(1);
    return 0;
}

// Opens path for reading and reads its header into both records; the output
// record is set to float data.
int mrcf_i_open_io_read_head(const char* path, FILE*& in, MRC_HEAD* head, MRC_HEAD* head_out)
{
    in = fopen_regular_read(path);
    if (!in) zk_open_read_failed("mrcf_i_open_io_read_head", MODULE, __LINE__, path);
    mrc_read_head(in, head);
    mrc_read_head(in, head_out);
    head_out->mode = MRC_MODE_FLOAT;
    return 0;
}

// Opens the output (created or emptied) first, then the input with its header.
int mrcf_io_open_io_read_head(const char* in_path, const char* out_path, FILE*& in, FILE*& out, MRC_HEAD* head,
                              MRC_HEAD* head_out)
{
    out = std::fopen(out_path, "w+");
    if (!out) zk_open_write_failed("mrcf_io_open_io_read_head", MODULE, __LINE__, out_path);
    if (head == nullptr || head_out == nullptr) return -1;
    mrcf_i_open_io_read_head(in_path, in, head, head_out);
    return 0;
}

// As above, and writes the output header to the output file.
int mrcf_io_open_io_read_write_head(const char* in_path, const char* out_path, FILE*& in, FILE*& out,
                                    MRC_HEAD* head, MRC_HEAD* head_out)
{
    const int r = mrcf_io_open_io_read_head(in_path, out_path, in, out, head, head_out);
    if (r != 0) return r;
    mrc_write_head(out, head_out);
    return 0;
}

int mrc_io_close_io_free_head(FILE* in, FILE* out, MRC_HEAD* head1, MRC_HEAD* head2)
{
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    std::free(head1);
    std::free(head2);
    return 0;
}

int mrc_io_close_io_free_head_data(FILE* in, FILE* out, MRC_HEAD* head1, MRC_HEAD* head2, void* data)
{
    mrc_io_close_io_free_head(in, out, head1, head2);
    std::free(data);
    return 0;
}

// Overwrites the header of an existing file; the file's extended header stays
// where it is, so the record's extended-header length is kept.
int mrc_replace_head(const char* path, MRC_HEAD* head)
{
    FILE* fp = std::fopen(path, "r+");
    if (!fp) zk_open_read_failed("mrc_replace_head", MODULE, __LINE__, path);
    if (!has_stamp(head)) zk_warning("mrc_write_head", MODULE, __LINE__, "MRC format problem! Check file format!\n");
    if (head != nullptr) std::fwrite(head, 1, sizeof(MRC_HEAD), fp);
    std::fclose(fp);
    return 0;
}

// Creates a file holding only the header, put in place once written (0), or
// leaves the earlier file when the writing failed (-1).
int mrc_new_file(const char* path, MRC_HEAD* head)
{
    WholeFile out;
    FILE* fp = out.open(path);
    if (!fp) {
        std::printf("\nCannot open file strike any key exit!");
        std::fflush(stdout);
        std::exit(1);
    }
    mrc_write_head(fp, head);
    return out.commit() == 0 ? 0 : -1;
}

namespace {

// Folds nvox voxels of one section into the running min, max and sum.
template <class T>
void fold_section(const T* v, size_t nvox, bool first, float& mn, float& mx, double& sum)
{
    size_t i = 0;
    if (first && nvox > 0) {
        mn = mx = static_cast<float>(v[0]);
    }
    for (; i < nvox; ++i) {
        const float x = static_cast<float>(v[i]);
        if (x > mx) mx = x;
        if (x < mn) mn = x;
        sum += x;
    }
}

} // namespace

// Recomputes amin, amax and amean of an existing file from its data. A file
// that ends before its last section is left as it was: a warning, and -1.
int mrcf_update_head(const char* path)
{
    FILE* fp = std::fopen(path, "r+");
    if (!fp) {
        std::printf("Cannot open file strike any key exit!");
        std::fflush(stdout);
        std::exit(1);
    }
    const int status = mrc_update_head(fp);
    std::fclose(fp);
    return status;
}

// The same on a file open for reading and writing; its header is rewritten
// at byte 0 as it lies (the extended-header length kept).
int mrc_update_head(FILE* fp)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    fseeko(fp, static_cast<off_t>(mrc_get_data_offset(&head)), SEEK_SET);
    float mn = 0.f, mx = 0.f, mean = 0.f;
    const int mode = head.mode;
    if ((mode == 0 || mode == 1 || mode == 2) && head.nx > 0 && head.ny > 0 && head.nz > 0) {
        const int b = mrc_get_mode_bytes(mode);
        const size_t nvox = static_cast<size_t>(head.nx) * static_cast<size_t>(head.ny);
        void* sec = std::malloc(nvox * b);
        if (!sec) {
            std::printf("Function 'malloc' erro, while updating head!");
            std::fflush(stdout);
            std::exit(1);
        }
        std::printf("updating head!\n");
        double sum = 0.0;
        for (int z = 0; z < head.nz; ++z) {
            if (std::fread(sec, b, nvox, fp) < nvox) {
                zk_warning("mrcf_update_head", MODULE, __LINE__, "Reading file failed!");
                std::free(sec);
                return -1;
            }
            if (mode == 0) fold_section(static_cast<const unsigned char*>(sec), nvox, z == 0, mn, mx, sum);
            else if (mode == 1) fold_section(static_cast<const int16_t*>(sec), nvox, z == 0, mn, mx, sum);
            else fold_section(static_cast<const float*>(sec), nvox, z == 0, mn, mx, sum);
        }
        std::free(sec);
        mean = static_cast<float>(sum / (static_cast<double>(nvox) * head.nz));
    }
    mrc_set_head_data_stats(head, mn, mx, mean);
    fseeko(fp, 0, SEEK_SET);
    std::fwrite(&head, 1, sizeof(MRC_HEAD), fp);
    std::printf("updating head finished!\n");
    return 0;
}

// 4 for a name ending in ".mrc", 5 for ".mrcs", else 0 (case-sensitive).
int get_micrograph_suffixn(const char* name)
{
    if (name == nullptr) return 0;
    const size_t n = std::strlen(name);
    if (n <= 3) return 0;
    if (std::strcmp(name + n - 4, ".mrc") == 0) return 4;
    if (n >= 5 && std::strcmp(name + n - 5, ".mrcs") == 0) return 5;
    return 0;
}

// dst (a 1024-byte buffer) = src without a final ".mrc" or ".mrcs", then
// suffix. A name that would not fit the buffer ends the run with an error.
int set_outname_by_suffix(char* dst, const char* src, const char* suffix)
{
    const size_t keep = std::strlen(src) - static_cast<size_t>(get_micrograph_suffixn(src));
    const size_t slen = std::strlen(suffix);
    if (keep + slen >= static_cast<size_t>(ZK_TEXT_BUFFER)) {
        std::string reason = "output name from " + std::string(src) + " and " + suffix +
                             " is longer than 1023 characters";
        zk_fatal("set_outname_by_suffix", MODULE, __LINE__, reason.c_str());
    }
    // src may live in dst: build the name aside before clearing dst.
    std::string out(src, keep);
    out += suffix;
    std::memset(dst, 0, ZK_TEXT_BUFFER);
    std::memcpy(dst, out.data(), out.size());
    return 0;
}
