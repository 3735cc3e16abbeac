// Particle tools on MRC files: particles cut out of a micrograph or a movie
// by a box file, into a buffer, a stack file or a new array, and particles
// pasted back into their micrograph, plain or matched to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "common/str_utils.h"
#include "io/boxfile.h"
#include "io/mrc_data.h"
#include "toolkit/cut_paste.h"
#include "toolkit/mrc_tools.h"
#include "toolkit/tool_checks.h"

namespace {

const char* const kMrcModule = "mrcfile";
const char* const kModule = "process2d_mrc";

// The boxes of a coordinate file, resized to size x size about their centres
// when size is not 0. A file with no boxes, or boxes without a size, gives
// nothing to cut: an error, never an empty stack reported as success.
std::vector<PTCL_BOX> read_boxes(const char* box_path, int size, const char* func, const char* module)
{
    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES);
    empty_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES);
    const int n = read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, box_path);
    if (n < 1) {
        const std::string reason = std::string("no particle boxes in ") + box_path;
        zk_fatal(func, module, __LINE__, reason.c_str());
    }
    boxes.resize(n);
    if (size != 0) resize_ptcl_boxes(boxes.data(), n, size);
    if (boxes[0].w < 1 || boxes[0].h < 1) {
        const std::string reason = std::string("the boxes of ") + box_path +
                                   " have no particle size; give one (a STAR coordinate file holds centres only)";
        zk_fatal(func, module, __LINE__, reason.c_str());
    }
    return boxes;
}

// Section 0 of an open MRC file.
std::vector<float> read_section0(FILE* fp, MRC_HEAD* head, const char* path, const char* func)
{
    tool_require_readable_input(fp, head, path, func, kMrcModule);
    std::vector<float> image((size_t)head->nx * (size_t)head->ny);
    mrc_read_slice(fp, head, 0, 'z', image.data());
    return image;
}

// Writes an edited micrograph beside the original, named with the suffix.
void write_beside(const char* mic_path, const char* suffix, MRC_HEAD* head, const float* data, const char* func)
{
    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, mic_path, suffix);
    refuse_output_over_input(mic_path, name, func, kModule);
    head->mode = MRC_MODE_FLOAT;   // the data written are floats, whatever the input's mode
    tool_require_written(mrcf_write_head_data(name, head, data), name, func, kModule);
}

} // namespace

int mrcf_2d_read_ptcls_to_data_from_boxf(float* out, const char* mrc_path, const char* box_path)
{
    const char* func = "mrcf_2d_read_ptcls_to_data_from_boxf";
    FILE* fp = fopen_regular_read(mrc_path);
    if (!fp) zk_open_read_failed(func, kMrcModule, __LINE__, mrc_path);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    const std::vector<float> image = read_section0(fp, &head, mrc_path, func);
    std::fclose(fp);
    const std::vector<PTCL_BOX> boxes = read_boxes(box_path, 0, func, kMrcModule);
    const int n = (int)boxes.size();
    std::memset(out, 0, sizeof(float) * (size_t)boxes[0].w * (size_t)boxes[0].h * (size_t)n);
    host_2d_read_ptcls_to_2ds_from_boxes(out, boxes.data(), n, image.data(), head.nx, head.ny);
    return 0;
}

int mrcf_2d_read_ptcls_to_mrcf_from_boxf(const char* out_path, const char* mrc_path, const char* box_path)
{
    const char* func = "mrcf_2d_read_ptcls_to_mrcf_from_boxf";
    FILE* in = fopen_regular_read(mrc_path);
    if (!in) zk_open_read_failed(func, kMrcModule, __LINE__, mrc_path);
    refuse_output_over_input(mrc_path, out_path, func, kMrcModule);
    FILE* out = std::fopen(out_path, "w+");
    if (!out) zk_open_write_failed(func, kMrcModule, __LINE__, out_path);
    MRC_HEAD head, head_out;
    mrc_init_head(&head);
    mrc_read_head(in, &head);
    mrc_read_head(in, &head_out);
    const std::vector<float> image = read_section0(in, &head, mrc_path, func);
    std::fclose(in);
    const std::vector<PTCL_BOX> boxes = read_boxes(box_path, 0, func, kMrcModule);
    const int n = (int)boxes.size(), w = boxes[0].w, h = boxes[0].h;
    mrc_set_head_xyz_mode(&head_out, w, h, n, MRC_MODE_FLOAT);
    // Slots of boxes the cut-out refuses stay zero.
    std::vector<float> stack((size_t)w * (size_t)h * (size_t)n, 0.0f);
    host_2d_read_ptcls_to_2ds_from_boxes(stack.data(), boxes.data(), n, image.data(), head.nx, head.ny);
    mrc_write_head(out, &head_out);
    std::fwrite(stack.data(), sizeof(float), stack.size(), out);
    close_output_or_die(out, out_path, func, kMrcModule);
    return 0;
}

float* get_mrcf_data_ptcls(const char* mrc_path, const char* box_path, int size, int invert)
{
    const char* func = "get_mrcf_data_ptcls";
    MRC_HEAD* head = nullptr;
    float* data = tool_read_whole(mrc_path, head, func, kModule);
    std::vector<PTCL_BOX> boxes = read_boxes(box_path, size, func, kModule);
    const int n = (int)boxes.size(), w = boxes[0].w, h = boxes[0].h, nz = head->nz;
    if (nz < 1) zk_fatal(func, kModule, __LINE__, "Micrograph or movie size error!");
    const size_t count = (size_t)w * (size_t)h * (size_t)nz * (size_t)n;
    float* stack = static_cast<float*>(std::calloc(count, sizeof(float)));
    if (stack == nullptr) zk_fatal(func, kModule, __LINE__, "host memory allocation failed");
    if (nz == 1)
        cpu_x2d_extract_ptcls_from_micrograph(stack, w, h, n, data, head->nx, head->ny, boxes.data());
    else
        cpu_x2d_extract_ptcls_from_movie(stack, w, h, nz, n, data, head->nx, head->ny, boxes.data());
    if (invert != 0) hm_invert_inplace(stack, count);
    std::free(data);
    mrc_delete_head(head);
    return stack;
}

int mrcf_x2d_extract_ptcls_from_micrograph(const char* mrc_path, const char* box_path, int size, int invert)
{
    const char* func = "mrcf_x2d_extract_ptcls_from_micrograph";
    const std::vector<PTCL_BOX> boxes = read_boxes(box_path, size, func, kModule);
    const int n = (int)boxes.size(), w = boxes[0].w, h = boxes[0].h;
    const int64_t nz = get_mrcf_dim_size(mrc_path, "z");
    if (nz < 1 || nz * n > INT32_MAX) zk_fatal(func, kModule, __LINE__, "Micrograph or movie size error!");
    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, mrc_path, "_particles.mrcs");
    float* stack = get_mrcf_data_ptcls(mrc_path, box_path, size, invert);
    tool_require_written(mrcf_write_xyz_data(name, stack, w, h, (int)(nz * n)), name, func, kModule);
    std::free(stack);
    return 0;
}

int mrcf_x2d_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* box_path)
{
    const char* func = "mrcf_x2d_cp_ptcls_to_micrograph";
    MRC_HEAD *hm = nullptr, *hs = nullptr;
    float* mic = tool_read_whole(mic_path, hm, func, kModule);
    float* stack = tool_read_whole(stack_path, hs, func, kModule);
    const std::vector<PTCL_BOX> boxes = read_boxes(box_path, 0, func, kModule);
    if (hs->nz != (int)boxes.size())
        zk_fatal(func, kModule, __LINE__, "Particle number in the stack file does not equal that in box file");
    cpu_x2d_cp_ptcls_to_micrograph(mic, stack, hm->nx, hm->ny, hs->nx, hs->ny, hs->nz,
                                   const_cast<PTCL_BOX*>(boxes.data()));
    write_beside(mic_path, "_prp.mrc", hm, mic, func);
    std::free(mic);
    std::free(stack);
    mrc_delete_head(hm);
    mrc_delete_head(hs);
    return 0;
}

int mrcf_x2d_norm_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* ref_path,
                                         const char* box_path)
{
    const char* func = "mrcf_x2d_norm_cp_ptcls_to_micrograph";
    MRC_HEAD *hm = nullptr, *hs = nullptr, *hr = nullptr;
    float* mic = tool_read_whole(mic_path, hm, func, kModule);
    float* stack = tool_read_whole(stack_path, hs, func, kModule);
    float* ref = tool_read_whole(ref_path, hr, func, kModule);
    check_mrc_head_sizes_two(stack_path, ref_path, hs, hr);
    const std::vector<PTCL_BOX> boxes = read_boxes(box_path, 0, func, kModule);
    if (hs->nz != (int)boxes.size())
        zk_fatal(func, kModule, __LINE__, "Particle number in the stack file does not equal that in box file");
    cpu_x2d_norm_cp_ptcls_to_micrograph(mic, stack, ref, hm->nx, hm->ny, hs->nx, hs->ny, hs->nz,
                                        const_cast<PTCL_BOX*>(boxes.data()));
    write_beside(mic_path, "_prp.mrc", hm, mic, func);
    std::free(mic);
    std::free(stack);
    std::free(ref);
    mrc_delete_head(hm);
    mrc_delete_head(hs);
    mrc_delete_head(hr);
    return 0;
}
