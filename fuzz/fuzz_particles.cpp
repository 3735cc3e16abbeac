// The particle file tools: a small generated micrograph or movie, fuzzed
// ".box" or STAR coordinates and a fuzzed size argument. A stack the tools
// refuse ends the run by design (status 1), so the target asks the check the
// tools themselves make and drives them with what it accepts: an accepted
// stack is bounded by the micrograph, every buffer and file holds exactly
// the stack's floats, and the micrograph is never written over.
#include "fuzz_common.h"

#include "io/boxfile.h"
#include "io/mrc_data.h"
#include "toolkit/mrc_tools.h"
#include "toolkit/particle_stack.h"

#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int64_t bytes_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The stack a check accepted: within the micrograph, its counts consistent.
void require_bounded(const ParticleStackShape& s, const std::vector<PTCL_BOX>& boxes, int nx, int ny, int frames)
{
    zkfuzz::require(s.w >= 1 && s.w <= nx && s.h >= 1 && s.h <= ny && s.frames == frames);
    zkfuzz::require(s.n >= 1 && s.n <= MAX_PTCL_BOXES && static_cast<size_t>(s.n) == boxes.size());
    zkfuzz::require(s.floats == static_cast<int64_t>(s.w) * s.h * frames * s.n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    // Bytes 0-7: coordinate kind (bit 0) and frame count, micrograph width and
    // height, how the size argument is made, and its raw value.
    static const std::string mic = zkfuzz::scratch(".mrc"), out = zkfuzz::scratch("_out.mrcs"),
                             prp = zkfuzz::scratch("_prp.mrc"), particles = zkfuzz::scratch("_particles.mrcs"),
                             box_names[2] = {zkfuzz::scratch(".box"), zkfuzz::scratch(".star")};
    const std::string& box = box_names[data[0] & 1];
    const int frames = 1 + (data[0] >> 1) % 3, nx = 4 + data[1] % 45, ny = 4 + data[2] % 45;
    int32_t raw;
    std::memcpy(&raw, data + 4, sizeof raw);
    const int size_arg = data[3] % 4 == 0 ? 0 : data[3] % 4 == 1 ? data[4] % 64 : data[3] % 4 == 2 ? raw : -data[4];

    std::vector<float> image(static_cast<size_t>(nx) * ny * frames);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 97) - 48.0f;
    zkfuzz::require(mrcf_write_xyz_data(mic.c_str(), image.data(), nx, ny, frames) == 0);
    const int64_t mic_bytes = 1024 + 4 * static_cast<int64_t>(image.size());
    zkfuzz::write_file(box, data + 8, size - 8);

    std::vector<PTCL_BOX> boxes;
    ParticleStackShape s;
    // Section 0 by the boxes as they are: buffer, stack file, and pasted back.
    if (particle_stack_refusal(mic.c_str(), nx, ny, 1, box.c_str(), 0, boxes, s).empty()) {
        require_bounded(s, boxes, nx, ny, 1);
        std::vector<float> buf(static_cast<size_t>(s.floats));
        zkfuzz::require(mrcf_2d_read_ptcls_to_data_from_boxf(buf.data(), mic.c_str(), box.c_str()) == 0);
        zkfuzz::require(mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), mic.c_str(), box.c_str()) == 0);
        zkfuzz::require(bytes_of(out) == 1024 + 4 * s.floats);
        zkfuzz::require(mrcf_x2d_cp_ptcls_to_micrograph(mic.c_str(), out.c_str(), box.c_str()) == 0);
        zkfuzz::require(bytes_of(prp) == mic_bytes);
        zkfuzz::require(mrcf_x2d_norm_cp_ptcls_to_micrograph(mic.c_str(), out.c_str(), out.c_str(), box.c_str()) == 0);
        zkfuzz::require(bytes_of(prp) == mic_bytes);
    }
    // Every frame, the boxes made size x size: an array and a stack file.
    if (particle_stack_refusal(mic.c_str(), nx, ny, frames, box.c_str(), size_arg, boxes, s).empty()) {
        require_bounded(s, boxes, nx, ny, frames);
        float* stack = get_mrcf_data_ptcls(mic.c_str(), box.c_str(), size_arg, 1);
        zkfuzz::require(stack != nullptr);
        for (int64_t i = 0; i < s.floats; ++i) zkfuzz::require(std::isfinite(stack[i]));
        std::free(stack);
        zkfuzz::require(mrcf_x2d_extract_ptcls_from_micrograph(mic.c_str(), box.c_str(), size_arg, 0) == 0);
        zkfuzz::require(bytes_of(particles) == 1024 + 4 * s.floats);
    }
    zkfuzz::require(bytes_of(mic) == mic_bytes);
    return 0;
}
