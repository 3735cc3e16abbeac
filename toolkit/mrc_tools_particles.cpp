// Particle tools on MRC files: particles cut out of a micrograph or a movie
// by a box file, into a buffer, a stack file or a new array, and particles
// pasted back into their micrograph, plain or matched to it.
//
// Every tool reads and checks all of its input (the MRC header, the boxes and
// the stack they make) before it allocates by a box size or opens an output,
// and refuses an output that is one of its inputs: a refusal leaves every
// file as it was.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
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
#include "toolkit/particle_stack.h"
#include "toolkit/size_checks.h"
#include "toolkit/tool_checks.h"

namespace {

const char* const kMrcModule = "mrcfile";
const char* const kModule = "process2d_mrc";

// The header of an MRC file whose data the tool can read (checked first).
MRC_HEAD read_checked_head(const char* path, const char* func, const char* module)
{
    toolf_require_readable_input(path, func, module);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrcf_read_head(path, &head);
    return head;
}

// The boxes of a coordinate file and the stack they make from frames
// sections of the source; a stack that cannot be made ends the run.
std::vector<PTCL_BOX> plan_stack(const char* mrc_path, const MRC_HEAD& head, int frames, const char* box_path,
                                 int size, ParticleStackShape& shape, const char* func, const char* module)
{
    std::vector<PTCL_BOX> boxes;
    const std::string reason =
        particle_stack_refusal(mrc_path, head.nx, head.ny, frames, box_path, size, boxes, shape);
    if (!reason.empty()) zk_fatal(func, module, __LINE__, reason.c_str());
    return boxes;
}

// The boxes of a coordinate file for a paste into the micrograph mic: the
// stack file gives the particle size and must hold one particle per box.
std::vector<PTCL_BOX> read_paste_boxes(const char* mic_path, const MRC_HEAD& mic, const MRC_HEAD& stack,
                                       const char* box_path, const char* func)
{
    ParticleStackShape shape;
    std::vector<PTCL_BOX> boxes = plan_stack(mic_path, mic, 1, box_path, 0, shape, func, kModule);
    if (stack.nz != shape.n)
        zk_fatal(func, kModule, __LINE__, "Particle number in the stack file does not equal that in box file");
    return boxes;
}

// The whole volume of a checked file (caller frees).
float* read_whole(const char* path, const char* func)
{
    MRC_HEAD* head = nullptr;
    float* data = tool_read_whole(path, head, func, kModule);
    mrc_delete_head(head);
    return data;
}

// A zeroed buffer for the stack of shape (caller frees); memory that cannot
// be had ends the run, naming the stack.
float* new_stack(const ParticleStackShape& shape, const char* box_path, const char* func, const char* module)
{
    const std::string what = "the particle stack of " + std::to_string(shape.n) + " boxes of " +
                             std::to_string(shape.w) + " x " + std::to_string(shape.h) + " pixels x " +
                             std::to_string(shape.frames) + " frames of " + box_path;
    return toolkit_floats_or_die(shape.floats, what.c_str(), func, module, __LINE__);
}

// Ends the run when out is any of the inputs, by name or by device and inode.
void refuse_output_over_inputs(const char* out, std::initializer_list<const char*> inputs, const char* func,
                               const char* module)
{
    for (const char* in : inputs) refuse_output_over_input(in, out, func, module);
}

// Section 0 of an MRC file with a checked header (caller frees).
float* read_section0(const char* path, const MRC_HEAD& head, const char* func, const char* module)
{
    const int64_t count = toolkit_checked_product({head.nx, head.ny});
    const std::string what = std::string("section 0 of ") + path;
    float* image = toolkit_floats_or_die(count, what.c_str(), func, module, __LINE__);
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed(func, module, __LINE__, path);
    MRC_HEAD h = head;
    if (mrc_read_slice(fp, &h, 0, 'z', image) != 0) {
        const std::string reason = std::string("cannot use MRC file ") + path;
        zk_fatal(func, module, __LINE__, reason.c_str());
    }
    std::fclose(fp);
    return image;
}

// A stack head for sections w x h x nz cut from a source: its own sizes as
// sizes and sampling, the cell of those sizes at the source's pixel size
// (1 where the source states none), float mode. The statistics are set from
// the data by the writer.
void set_cut_out_head(MRC_HEAD& head, const MRC_HEAD& source, int w, int h, int nz)
{
    MrcPixelSize pixel = mrc_pixel_size(source);
    for (double* p : {&pixel.x, &pixel.y, &pixel.z})
        if (!(*p > 0.0)) *p = 1.0;
    mrc_set_head_grid(head, w, h, nz, pixel);
    head.mode = MRC_MODE_FLOAT;
}

// The particles of a file (every frame of a movie, box by box), negated
// when invert is not 0 (caller frees); shape and head describe them.
float* cut_particles(const char* mrc_path, const char* box_path, int size, int invert, ParticleStackShape& shape,
                     MRC_HEAD& head, const char* func)
{
    head = read_checked_head(mrc_path, func, kModule);
    const std::vector<PTCL_BOX> boxes = plan_stack(mrc_path, head, head.nz, box_path, size, shape, func, kModule);
    float* data = read_whole(mrc_path, func);
    float* stack = new_stack(shape, box_path, func, kModule);
    if (shape.frames == 1)
        cpu_x2d_extract_ptcls_from_micrograph(stack, shape.w, shape.h, shape.n, data, head.nx, head.ny, boxes.data());
    else
        cpu_x2d_extract_ptcls_from_movie(stack, shape.w, shape.h, shape.frames, shape.n, data, head.nx, head.ny,
                                         boxes.data());
    if (invert != 0) hm_invert_inplace(stack, (size_t)shape.floats);
    std::free(data);
    return stack;
}

// Writes a micrograph with particles pasted in beside the original, named
// with the suffix; the name was checked against every input before reading.
// The head states its own grid at the micrograph's pixel size.
void write_pasted(const char* name, MRC_HEAD* head, const float* data, const char* func)
{
    head->mode = MRC_MODE_FLOAT;   // the data written are floats, whatever the input's mode
    mrc_set_head_grid(*head, head->nx, head->ny, head->nz, mrc_pixel_size(*head));
    tool_require_written(mrcf_write_head_data(name, head, data), name, func, kModule);
}

} // namespace

int mrcf_2d_read_ptcls_to_data_from_boxf(float* out, const char* mrc_path, const char* box_path)
try {
    const char* func = "mrcf_2d_read_ptcls_to_data_from_boxf";
    const MRC_HEAD head = read_checked_head(mrc_path, func, kMrcModule);
    ParticleStackShape shape;
    const std::vector<PTCL_BOX> boxes = plan_stack(mrc_path, head, 1, box_path, 0, shape, func, kMrcModule);
    float* image = read_section0(mrc_path, head, func, kMrcModule);
    // Every slot is written: a particle, or zeros for a refused box.
    host_2d_read_ptcls_to_2ds_from_boxes(out, boxes.data(), shape.n, image, head.nx, head.ny);
    std::free(image);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kMrcModule);
}

int mrcf_2d_read_ptcls_to_mrcf_from_boxf(const char* out_path, const char* mrc_path, const char* box_path)
try {
    const char* func = "mrcf_2d_read_ptcls_to_mrcf_from_boxf";
    refuse_output_over_inputs(out_path, {mrc_path, box_path}, func, kMrcModule);
    const MRC_HEAD head = read_checked_head(mrc_path, func, kMrcModule);
    ParticleStackShape shape;
    const std::vector<PTCL_BOX> boxes = plan_stack(mrc_path, head, 1, box_path, 0, shape, func, kMrcModule);
    float* image = read_section0(mrc_path, head, func, kMrcModule);
    float* stack = new_stack(shape, box_path, func, kMrcModule);
    // Slots of boxes the cut-out refuses stay zero.
    host_2d_read_ptcls_to_2ds_from_boxes(stack, boxes.data(), shape.n, image, head.nx, head.ny);
    std::free(image);
    MRC_HEAD head_out = head;
    set_cut_out_head(head_out, head, shape.w, shape.h, shape.n);
    WholeFile out;
    mrc_write_head_data(open_whole_output_or_die(out, out_path, func, kMrcModule), &head_out, stack);
    commit_whole_output_or_die(out, out_path, func, kMrcModule);
    std::free(stack);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kMrcModule);
}

float* get_mrcf_data_ptcls(const char* mrc_path, const char* box_path, int size, int invert)
try {
    ParticleStackShape shape;
    MRC_HEAD head;
    return cut_particles(mrc_path, box_path, size, invert, shape, head, "get_mrcf_data_ptcls");
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_x2d_extract_ptcls_from_micrograph(const char* mrc_path, const char* box_path, int size, int invert)
try {
    const char* func = "mrcf_x2d_extract_ptcls_from_micrograph";
    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, mrc_path, "_particles.mrcs");
    refuse_output_over_inputs(name, {mrc_path, box_path}, func, kModule);
    ParticleStackShape shape;
    MRC_HEAD source;
    float* stack = cut_particles(mrc_path, box_path, size, invert, shape, source, func);
    // A new file: the default head with the stack's sizes at the source's pixel size.
    MRC_HEAD head;
    mrc_init_head(&head);
    set_cut_out_head(head, source, shape.w, shape.h, shape.frames * shape.n);
    tool_require_written(mrcf_write_head_data(name, &head, stack), name, func, kModule);
    std::free(stack);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_x2d_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* box_path)
try {
    const char* func = "mrcf_x2d_cp_ptcls_to_micrograph";
    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, mic_path, "_prp.mrc");
    refuse_output_over_inputs(name, {mic_path, stack_path, box_path}, func, kModule);
    MRC_HEAD hm = read_checked_head(mic_path, func, kModule);
    const MRC_HEAD hs = read_checked_head(stack_path, func, kModule);
    const std::vector<PTCL_BOX> boxes = read_paste_boxes(mic_path, hm, hs, box_path, func);
    float* mic = read_whole(mic_path, func);
    float* stack = read_whole(stack_path, func);
    cpu_x2d_cp_ptcls_to_micrograph(mic, stack, hm.nx, hm.ny, hs.nx, hs.ny, hs.nz, boxes.data());
    write_pasted(name, &hm, mic, func);
    std::free(mic);
    std::free(stack);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_x2d_norm_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* ref_path,
                                         const char* box_path)
try {
    const char* func = "mrcf_x2d_norm_cp_ptcls_to_micrograph";
    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, mic_path, "_prp.mrc");
    refuse_output_over_inputs(name, {mic_path, stack_path, ref_path, box_path}, func, kModule);
    MRC_HEAD hm = read_checked_head(mic_path, func, kModule);
    const MRC_HEAD hs = read_checked_head(stack_path, func, kModule);
    const MRC_HEAD hr = read_checked_head(ref_path, func, kModule);
    check_mrc_head_sizes_two(stack_path, ref_path, &hs, &hr);
    const std::vector<PTCL_BOX> boxes = read_paste_boxes(mic_path, hm, hs, box_path, func);
    float* mic = read_whole(mic_path, func);
    float* stack = read_whole(stack_path, func);
    float* ref = read_whole(ref_path, func);
    cpu_x2d_norm_cp_ptcls_to_micrograph(mic, stack, ref, hm.nx, hm.ny, hs.nx, hs.ny, hs.nz, boxes.data());
    write_pasted(name, &hm, mic, func);
    std::free(mic);
    std::free(stack);
    std::free(ref);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}
