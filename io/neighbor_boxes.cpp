// Neighbour boxes around a particle: a square grid of boxes cut to a disc,
// each weighted by a Gaussian of its distance from the particle.
#include "io/boxfile.h"

#include "common/messages.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* MODULE = "boxfile";
const float GAUSS_NORM = 0.3989423f;

// A size x size box centred on (cx, cy) with weight and distance from d²; the
// caller has checked that its corners fit the box record.
PTCL_BOX weighted_box(int64_t cx, int64_t cy, int size, float d2, float q, bool with_dist)
{
    PTCL_BOX b = one_new_ptcl_box();
    b.x = static_cast<int32_t>(cx - size / 2);
    b.y = static_cast<int32_t>(cy - size / 2);
    b.w = size;
    b.h = size;
    b.score = GAUSS_NORM * std::exp(-d2 / q);
    b.dist = with_dist ? std::sqrt(d2) : 0.0f;
    return b;
}

// Can a size x size box centred on (cx, cy) be stored, its far corner
// included, in 32-bit coordinates?
bool box_fits(int64_t cx, int64_t cy, int size)
{
    const int64_t x0 = cx - size / 2, y0 = cy - size / 2;
    return x0 >= INT32_MIN && y0 >= INT32_MIN && x0 + size <= INT32_MAX && y0 + size <= INT32_MAX;
}

void warn_capacity(const char* func, int capacity, int line)
{
    std::string reason = "More neighbour boxes than the capacity of " + std::to_string(capacity) +
                         "; the remaining boxes are dropped";
    zk_warning(func, MODULE, line, reason.c_str());
}

void warn_out_of_range(const char* func, long long skipped, int line)
{
    if (skipped <= 0) return;
    std::string reason = std::to_string(skipped) + " neighbour box" + (skipped == 1 ? "" : "es") +
                         " whose coordinates exceed the 32-bit range skipped";
    zk_warning(func, MODULE, line, reason.c_str());
}

} // namespace

namespace {

// Visits every grid offset (±k·step, ±j·step) inside the closed disc of
// radius R in the order of the neighbour list, with its squared distance d²
// (float); stops when visit returns false. Offsets beyond any 32-bit
// coordinate (2^33 pixels) are not visited, so even a huge R ends.
template <class Visit>
void walk_neighbor_grid(float R, int step, Visit visit)
{
    const float R2 = R * R;
    const int64_t far = int64_t(1) << 33;
    for (int64_t j = 0; static_cast<float>(j * step) < R && j * step <= far; ++j) {
        for (int64_t k = 0; static_cast<float>(k * step) < R && k * step <= far; ++k) {
            const float d2 = static_cast<float>((k * k + j * j) * static_cast<int64_t>(step) * step);
            if (!(R2 >= d2)) continue;
            const int64_t dx = k * step, dy = j * step;
            if (!visit(dx, dy, d2)) return;
            if (k != 0 && !visit(-dx, dy, d2)) return;
            if (k != 0 && j != 0 && !visit(-dx, -dy, d2)) return;
            if (j != 0 && !visit(dx, -dy, d2)) return;
        }
    }
}

} // namespace

int count_neighbor_boxes(float R, int step, int limit)
{
    if (step < 1) return 0;
    int count = 0;
    walk_neighbor_grid(R, step, [&](int64_t, int64_t, float) { return ++count <= limit; });
    return count;
}

// Grid points (±k·step, ±j·step) inside the closed disc of radius R around the
// reference centre, the reference's own box first; at most n boxes are
// written. A step below 1 gives no boxes.
int auto_generate_neighbor_boxes(PTCL_BOX* out, int n, const PTCL_BOX& ref, float R, int size, int step)
{
    empty_all_ptcl_boxes(out, n);
    if (step < 1) {
        zk_warning("auto_generate_neighbor_boxes", MODULE, __LINE__, "Neighbour box step must be at least 1");
        return 0;
    }
    // Centres and offsets in 64 bits: a reference near the end of the
    // integer range cannot wrap around into the image.
    const int64_t cx = static_cast<int64_t>(ref.x) + ref.w / 2, cy = static_cast<int64_t>(ref.y) + ref.h / 2;
    const float R2 = R * R;
    const float q = R2 / 4.5f;
    int count = 0;
    long long out_of_range = 0;
    bool full = false;
    auto emit = [&](int64_t x, int64_t y, float d2) {
        if (!box_fits(x, y, size)) {
            out_of_range += 1;
            return;
        }
        if (count >= n) {
            full = true;
            return;
        }
        out[count++] = weighted_box(x, y, size, d2, q, true);
    };
    walk_neighbor_grid(R, step, [&](int64_t dx, int64_t dy, float d2) {
        emit(cx + dx, cy + dy, d2);
        return !full;
    });
    if (full) warn_capacity("auto_generate_neighbor_boxes", n, __LINE__);
    warn_out_of_range("auto_generate_neighbor_boxes", out_of_range, __LINE__);
    return count;
}

// One weighted box on every particle of a coordinate file (no radius cut).
int generate_neighbor_boxes_from_boxf(PTCL_BOX* out, int n, const PTCL_BOX& ref, float R, int size,
                                      const char* path)
{
    const int64_t cx = static_cast<int64_t>(ref.x) + ref.w / 2, cy = static_cast<int64_t>(ref.y) + ref.h / 2;
    const float q = R * R / 4.5f;
    const int cap = n < MAX_PTCL_BOXES ? n : MAX_PTCL_BOXES;
    std::vector<PTCL_BOX> ptcls(MAX_PTCL_BOXES);
    const int nread = read_all_ptcl_boxes(ptcls.data(), cap, path);
    empty_all_ptcl_boxes(out, n);
    int count = 0;
    long long out_of_range = 0;
    for (int i = 0; i < nread; ++i) {
        const int64_t px = static_cast<int64_t>(ptcls[i].x) + ptcls[i].w / 2;
        const int64_t py = static_cast<int64_t>(ptcls[i].y) + ptcls[i].h / 2;
        if (!box_fits(px, py, size)) {
            out_of_range += 1;
            continue;
        }
        const double dx = static_cast<double>(px - cx), dy = static_cast<double>(py - cy);
        const float d2 = static_cast<float>(dx * dx + dy * dy);
        out[count++] = weighted_box(px, py, size, d2, q, false);
    }
    warn_out_of_range("generate_neighbor_boxes_from_boxf", out_of_range, __LINE__);
    return count;
}
