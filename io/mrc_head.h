// The MRC header: the 1024-byte record as it lies on disk, its defaults,
// reading, writing and checking it, and the names derived from MRC files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The 1024-byte MRC header, read and written as one raw block in the host's
// byte order. Natural alignment gives exactly the on-disk offsets.
//
// Bytes 88-95 hold the older layout (ispg and nsymbt as 16-bit fields, then
// the 32-bit extended-header length). MRC2014 calls the 32-bit word at 92
// NSYMBT; in both layouts it is the length of the extended header that lies
// between the 1024-byte header and the voxels, so the record keeps the stored
// bytes as they are and `next` is the one field that places the data.
struct MRC_HEAD {
    int32_t nx;          //   0 columns (fast axis)
    int32_t ny;          //   4 rows
    int32_t nz;          //   8 sections: frames of a movie, images of a stack
    int32_t mode;        //  12 voxel type
    int32_t nxstart;     //  16
    int32_t nystart;     //  20
    int32_t nzstart;     //  24
    int32_t mx;          //  28
    int32_t my;          //  32
    int32_t mz;          //  36
    float xlen;          //  40 cell dimensions
    float ylen;          //  44
    float zlen;          //  48
    float alpha;         //  52 cell angles
    float beta;          //  56
    float gamma;         //  60
    int32_t mapc;        //  64
    int32_t mapr;        //  68
    int32_t maps;        //  72
    float amin;          //  76
    float amax;          //  80
    float amean;         //  84
    int16_t ispg;        //  88
    int16_t nsymbt;      //  90 older layout: symmetry bytes (the high half of a 32-bit ispg in MRC2014)
    int32_t next;        //  92 extended-header bytes (MRC2014 NSYMBT); written 0
    int16_t creatid;     //  96
    char extra[30];      //  98 reserved
    char extra2[80];     // 128 reserved (an origin may sit at 196-207)
    char map[4];         // 208 "MAP "
    unsigned char machst[4]; // 212 machine stamp
    float rms;           // 216
    int32_t nlabl;       // 220
    char label[10][80];  // 224
};
static_assert(sizeof(MRC_HEAD) == 1024, "the MRC header record must be exactly 1024 bytes");

// Voxel types
enum {
    MRC_MODE_BYTE = 0,
    MRC_MODE_SHORT = 1,
    MRC_MODE_FLOAT = 2,
    MRC_MODE_SHORT_COMPLEX = 3,
    MRC_MODE_FLOAT_COMPLEX = 4,
    MRC_MODE_USHORT = 6,
    MRC_MODE_RGB = 16,
};

// Record and stamp
MRC_HEAD* mrc_new_head();                 // fresh record holding the defaults
void mrc_delete_head(MRC_HEAD* head);     // frees a record
int mrc_init_head(MRC_HEAD* head);        // every byte of the record to its default
int mrc_set_head_stmp(MRC_HEAD* head);    // "MAP " and the machine stamp

// Reading and writing on an open stream
int mrc_read_head(FILE* fp, MRC_HEAD* head);
int mrc_write_head(FILE* fp, MRC_HEAD* head);

// Setters
int mrc_set_head_xyz(MRC_HEAD* head, int nx, int ny, int nz);
int mrc_set_head_mode(MRC_HEAD* head, int mode);
int mrc_set_head_xyz_mode(MRC_HEAD* head, int nx, int ny, int nz, int mode);
int mrc_set_head_xyz_mmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean);
int mrc_set_head_xyz_mmmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean, int mode);
int mrc_set_head_mmm_from_data(MRC_HEAD* head, const float* data, unsigned n);
// The statistics of the data a head goes out with: amin, amax and amean as
// given, and rms 0 (the spread is never computed, so no head carries an
// earlier file's value beside data it does not describe). Every writer and
// tool stores its statistics through here.
void mrc_set_head_data_stats(MRC_HEAD& head, float min, float max, float mean);

// Queries
const char* mrc_get_head_mode(const MRC_HEAD* head);
const char* mrcf_get_head_mode(const char* path);
int mrc_get_mode_bytes(int mode);          // bytes per voxel, 0 when the size is unknown
int mrc_check_head(const MRC_HEAD* head);
int mrcf_check_head(const char* path);
int mrc_check_even_size(const MRC_HEAD* head);
int is_mrc_square(const MRC_HEAD* head);
int is_mrc_cube(const MRC_HEAD* head);
MRC_HEAD* get_mrcf_head(const char* path);
int mrcf_read_head(const char* path, MRC_HEAD* head);
// A size or product of sizes of a file's header chosen by a key; the product
// of all three is -1 when it does not fit 64 bits.
int64_t get_mrcf_dim_size(const char* path, const char* key);
int64_t get_file_size(FILE* fp);
// Bytes of voxel data the header declares (1024 excluded); -1 when the mode
// has no byte width, a size is below 1 or the count does not fit 64 bits.
int64_t mrc_get_data_bytes(const MRC_HEAD* head);
// Byte offset of the first voxel: 1024 plus the extended header (`next`; a
// negative length counts as none).
int64_t mrc_get_data_offset(const MRC_HEAD* head);
int mrc_check_fsize(FILE* fp, MRC_HEAD* head);

// Input test of one micrograph, movie or stack before its data are read:
// sizes at least 1, a readable mode (0, 1, 2, 6), an extended-header length
// that is not negative, and a file that holds the header, the extended header
// and the data its header declares (longer only when allow_longer is
// non-zero).
// Returns 0 when the file may be read; otherwise prints a warning naming the
// file and returns -1, and the caller skips the file.
int mrc_check_input_file(FILE* fp, const MRC_HEAD* head, const char* path, int allow_longer);

// Grid and statistics of a file being written

// Pixel size in Angstrom along x, y and z: the cell length over the sampling
// of each axis; 0 (unknown) when the sampling is below 1 or the length is
// not a finite number.
struct MrcPixelSize {
    double x, y, z;
};
MrcPixelSize mrc_pixel_size(const MRC_HEAD& head);

// The sizes of the data a writer stores, with the sampling equal to them and a
// cell of sizes times pixel size, so that readers find the pixel size of the
// data written (the input's times the resampling factor).
void mrc_set_head_grid(MRC_HEAD& head, int nx, int ny, int nz, MrcPixelSize pixel);

// amin, amax and amean of the data a writer stores, gathered section by
// section.
struct MrcDataStats {
    double sum = 0.0;
    size_t count = 0;
    float min = 0.0f, max = 0.0f;
    void add(const float* v, size_t n);
    // Into the head; all three 0 when no value was added.
    void store(MRC_HEAD& head) const;
};

// Mixed data set: 0 when nx, ny, nz and mode agree; otherwise prints the
// report naming both files with a table of their sizes and modes, and -1
int mrc_report_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1, const MRC_HEAD* head2);
// Mixed data set: ends the run (after the report) unless nx, ny, nz and mode
// agree
int check_mrc_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1, const MRC_HEAD* head2);

// Pairs of files (image toolkit)
int mrcf_i_open_io_read_head(const char* path, FILE*& in, MRC_HEAD* head, MRC_HEAD* head_out);
int mrcf_io_open_io_read_head(const char* in_path, const char* out_path, FILE*& in, FILE*& out, MRC_HEAD* head, MRC_HEAD* head_out);
int mrcf_io_open_io_read_write_head(const char* in_path, const char* out_path, FILE*& in, FILE*& out, MRC_HEAD* head, MRC_HEAD* head_out);
int mrc_io_close_io_free_head(FILE* in, FILE* out, MRC_HEAD* head1, MRC_HEAD* head2);
int mrc_io_close_io_free_head_data(FILE* in, FILE* out, MRC_HEAD* head1, MRC_HEAD* head2, void* data);
int mrc_replace_head(const char* path, MRC_HEAD* head);
int mrc_new_file(const char* path, MRC_HEAD* head);
// Recomputes the statistics of an existing file; -1 (the file left as it
// was) when it ends before its last section.
int mrcf_update_head(const char* path);
// As mrcf_update_head on a file open for reading and writing (left open).
int mrc_update_head(FILE* fp);

// Output names
int get_micrograph_suffixn(const char* name);
int set_outname_by_suffix(char* dst, const char* src, const char* suffix);
