// The checked shape of a particle stack.
#include "toolkit/particle_stack.h"

#include "toolkit/size_checks.h"

namespace {

std::string str(long long v) { return std::to_string(v); }

} // namespace

std::string particle_stack_refusal(const char* mrc_path, int nx, int ny, int frames, const char* box_path, int size,
                                   std::vector<PTCL_BOX>& boxes, ParticleStackShape& shape)
{
    // Outputs are reset first, so every refusal leaves boxes empty and shape all zero.
    shape = ParticleStackShape{};
    boxes.clear();
    if (nx < 1 || ny < 1 || frames < 1) return "Micrograph or movie size error!";
    const std::string box(box_path), source = "the " + str(nx) + " x " + str(ny) + " micrograph " + mrc_path;
    // A size of 0 passes this test and means the boxes keep their own sizes (see the test before
    // resize).
    if (size < 0) return "particle size " + str(size) + " is below 1";
    if (size > nx || size > ny) return "particle size " + str(size) + " is larger than " + source;

    boxes.resize(MAX_PTCL_BOXES);
    const int n = read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, box_path);
    // The buffer is sized for the most boxes, then trimmed to the count read; a negative count
    // trims it to empty.
    boxes.resize(n > 0 ? n : 0);
    if (n < 1) return "no particle boxes in " + box;
    if (size != 0) resize_ptcl_boxes(boxes.data(), n, size);
    const PTCL_BOX& b = boxes[0];
    if (b.w < 1 || b.h < 1)
        return "the boxes of " + box + " have no particle size; give one (a STAR coordinate file holds centres only)";
    // Every particle takes box 0's size, so box 0 is the one at fault.
    const std::string first =
        "box 1 (" + str(b.x) + " " + str(b.y) + " " + str(b.w) + " " + str(b.h) + ") of " + box;
    if (b.w > nx || b.h > ny) return first + " is larger than " + source;

    // The section count is an MRC size field; the floats fill one buffer.
    const std::string stack = "the particle stack of " + first + ", " + str(n) + " boxes x " + str(frames) + " frames,";
    // A negative product marks one past its limit: 1000 boxes x 10 frames gives 10000 sections,
    // well within INT32_MAX.
    const int64_t sections = toolkit_checked_product({frames, n}, INT32_MAX);
    if (sections < 0) return stack + " has more sections than an MRC file holds";
    const int64_t floats = toolkit_checked_product({b.w, b.h, sections});
    if (floats < 0) return stack + " needs more floats than a host buffer may hold";
    shape.w = b.w;
    shape.h = b.h;
    shape.n = n;
    shape.frames = frames;
    shape.floats = floats;
    return "";
}
