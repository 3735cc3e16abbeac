// MRC voxel data: slices, stacks and movies read into float arrays, and float
// arrays written as mode-2 MRC files. Offsets and counts are 64-bit.
#pragma once

#include "../common/output_file.h"
#include "mrc_head.h"

#include <cstdio>

// Slice n along 'x', 'y' or 'z' (either case) of modes 0, 1, 2, 6 into out
// (nx*ny values for 'z', nx*nz for 'y', ny*nz for 'x'). Returns 0; -1 when the
// mode is not readable, n lies outside the volume or the file ends early, and
// then the values not read are zero. An unknown direction reads nothing.
int mrc_read_slice(FILE* fp, MRC_HEAD* head, int n, char dir, float* out);

// All nx*ny*nz voxels from the first voxel (1024 plus the extended header),
// without the size test. Returns 0, or -1
// (with a warning, the values not read set to zero) when the file ends early
// or the mode is not readable.
int mrc_read_all_nocheck(FILE* fp, MRC_HEAD* head, float* out);
// The size test first (a mismatch ends the run), then as above.
int mrc_read_all(FILE* fp, MRC_HEAD* head, float* out);
int mrcf_read_all(const char* path, float* out);
// New arrays of the whole file and of section n (the caller frees them);
// status, when given, receives the reader's result (0, or -1 when a value
// could not be read) or -1 when no memory could be had.
float* get_mrcf_data_all(const char* path, int* status = nullptr);
float* get_mrcf_data_sliceN(const char* path, int n, int* status = nullptr);

// For the file tools: unless status (a reader's result) is 0, ends the run
// with the standard fatal line "reading MRC file <path> failed", so a tool
// whose read fails writes nothing more.
void mrc_require_read(int status, const char* path, const char* func, const char* module);

// Image-toolkit readers
int mrc_read_slice_double(FILE* fp, MRC_HEAD* head, int n, char dir, double* out);
int mrc_read_slice_byte(FILE* fp, MRC_HEAD* head, int n, char dir, unsigned char* out);
int mrc_read_pixel(float* out, FILE* fp, MRC_HEAD* head, int x, int y, int z);
int mrc_read_sub_area(FILE* fp, MRC_HEAD* head, float* out, int x0, int y0, int z0, int w, int h, int d);
int mrc_2d_read_sub_area(FILE* fp, MRC_HEAD* head, float* out, int x0, int y0, int w, int h);
int mrc_2d_read_grids(FILE* fp, MRC_HEAD* head, float* out, int box, int step);
int mrcf_read_sub_area(const char* path, float* out, int x0, int y0, int z0, int w, int h, int d);

// Writers: mode 2 only, header (with statistics from the data) then data
// (the named-file forms return -1 when a write to the file failed)
int mrc_write_head_data(FILE* fp, MRC_HEAD* head, const float* data);
int mrc_write_head_ddata(FILE* fp, MRC_HEAD* head, const float* dev_data);
int mrcf_write_head_data(const char* path, MRC_HEAD* head, const float* data);
int mrcf_write_head_ddata(const char* path, MRC_HEAD* head, const float* dev_data);
int mrcf_write_xyz_data(const char* path, const float* data, int nx, int ny, int nz);
int mrcf_write_xyz_ddata(const char* path, const float* dev_data, int nx, int ny, int nz);

// Appending and patching (the header is not updated)
int mrc_add_slice(FILE* fp, MRC_HEAD* head, const float* data);
int mrc_add_sliceN(FILE* fp, MRC_HEAD* head, const float* data, int n);
int mrc_add_slice_byte(FILE* fp, MRC_HEAD* head, const unsigned char* data);
int mrc_update_slcX(FILE* fp, int x, const float* column);
int mrc_flipyz(const char* in_path, const char* out_path);

// Writes count sections to out, an output just opened whole: section i is
// what make(i, section) leaves in section (the head's nx x ny values); the
// head, with the statistics of all sections written, goes before them. Puts
// out in place, ending the run when any write failed (the earlier file then
// stands).
template <class Make>
void mrc_write_sections(WholeFile& out, const char* path, MRC_HEAD& head, int count, float* section, Make make,
                        const char* func, const char* module)
{
    FILE* fp = out.stream();
    MrcDataStats stats;
    const size_t n = (size_t)head.nx * (size_t)head.ny;
    mrc_write_head(fp, &head);
    for (int i = 0; i < count; ++i) {
        make(i, section);
        stats.add(section, n);
        mrc_add_slice(fp, &head, section);
    }
    stats.store(head);
    mrc_write_head(fp, &head);
    commit_whole_output_or_die(out, path, func, module);
}
