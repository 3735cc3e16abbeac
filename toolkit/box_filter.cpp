// The particle box filter.
#include "toolkit/box_filter.h"

#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/boxfile.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* MODULE = "boxfile";
const char* FUNC = "box_filter";

[[noreturn]] void refuse(int line, const std::string& reason) { zk_fatal(FUNC, MODULE, line, reason.c_str()); }

void warn(int line, const std::string& reason) { zk_warning(FUNC, MODULE, line, reason.c_str()); }

// The best pick of each grid cell: its centre as cy * nx + cx (0: none or
// removed), class (-1: the cell never received a pick), score and angle.
struct Grid {
    int64_t* pos = nullptr;
    int32_t* cls = nullptr;
    float* best = nullptr;
    float* ang = nullptr;
    ~Grid()
    {
        std::free(pos);
        std::free(cls);
        std::free(best);
        std::free(ang);
    }
};

template <class T> T* alloc_cells(int64_t n)
{
    T* p = static_cast<uint64_t>(n) <= SIZE_MAX / sizeof(T) ? static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(n)))
                                                            : nullptr;
    if (p == nullptr) refuse(__LINE__, "memory allocation failed for the grid of " + std::to_string(n) + " cells");
    return p;
}

// Number of lines of a text file (an upper bound of the boxes it holds).
int64_t count_lines(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (fp == nullptr) return 0;
    int64_t n = 1;
    for (int c; (c = std::fgetc(fp)) != EOF;)
        if (c == '\n') n += 1;
    std::fclose(fp);
    return n;
}

} // namespace

int box_filter(int nx, int ny, float d, float threshold, float s, int bw, int bh, int2 offset, const char* in,
               const char* exclusion, const char* out, int type)
try {
    // ---- arguments, before anything is opened
    if (nx < 1 || ny < 1)
        refuse(__LINE__, "frame size " + std::to_string(nx) + " x " + std::to_string(ny) + " must be at least 1 x 1");
    // The cell side is d / sqrt(2), so a cell's diagonal equals the particle diameter. For d = 100
    // this gives 70.71, and the grid then uses A = 70. Writing the test as !(cellf >= 1) also
    // rejects a NaN diameter.
    const float cellf = 1.4142135f * d / 2.0f;
    if (!(cellf >= 1.0f)) {
        char reason[256];
        std::snprintf(reason, sizeof(reason),
                      "particle diameter %g gives a grid cell below 1 pixel; it must be at least 1.4143", (double)d);
        refuse(__LINE__, reason);
    }
    // The scale must be positive and finite. Both nx * s and ny * s must stay below 2^31, so the
    // scaled centres written later fit the coordinate range.
    if (!(s > 0.f) || !std::isfinite(s) || (double)nx * s >= 2147483648.0 || (double)ny * s >= 2147483648.0) {
        char reason[256];
        std::snprintf(reason, sizeof(reason),
                      "scale %g must be a positive finite number that keeps the scaled frame below 2^31 pixels",
                      (double)s);
        refuse(__LINE__, reason);
    }
    const bool use_exclusion = !is_str_null(exclusion);
    // The output path must not name an input file.
    if (same_file(out, in) || (use_exclusion && same_file(out, exclusion)))
        refuse(__LINE__, std::string("output file ") + out + " names an input file; writing it would destroy the input");

    // Cells larger than the frame all make one cell, whose picks are removed.
    const int frame = nx > ny ? nx : ny;
    // For a 4096 x 4096 frame with d = 100: A = 70, ncx = ncy = 59, ncells = 3481 and D = 9800.
    // Two picks therefore count as neighbours closer than about 99 pixels.
    const int64_t A = cellf >= (float)frame ? frame : static_cast<int64_t>(cellf);
    const int64_t ncx = (nx + A - 1) / A, ncy = (ny + A - 1) / A, ncells = ncx * ncy;
    const int64_t D = 2 * A * A;

    FILE* fin = fopen_regular_read(in);
    if (fin == nullptr) zk_open_read_failed(FUNC, MODULE, __LINE__, in);
    // The survivors go to a file put in place only once complete: the earlier
    // output stands until then.
    WholeFile whole;
    // Output goes through WholeFile and only reaches the target path at commit.
    FILE* fout = whole.open(out);
    if (fout == nullptr) {
        std::fclose(fin);
        zk_open_write_failed(FUNC, MODULE, __LINE__, out);
    }

    Grid g;
    g.pos = alloc_cells<int64_t>(ncells);
    g.cls = alloc_cells<int32_t>(ncells);
    g.best = alloc_cells<float>(ncells);
    g.ang = alloc_cells<float>(ncells);
    // Each cell starts empty: position 0, class -1 (never picked) and best score 0.
    for (int64_t c = 0; c < ncells; ++c) {
        g.pos[c] = 0;
        g.cls[c] = -1;
        g.best[c] = 0.f;
        g.ang[c] = 0.f;
    }

    // ---- the best pick of each cell
    std::string line;
    char* words[8];
    int line_no = 0;
    while (read_full_line(fin, line)) {
        line_no += 1;
        const std::string where = "line " + std::to_string(line_no) + " of " + in;
        // The line is split into at most 7 words, so any extra fields are ignored. A blank line
        // yields 0 words and is skipped without a warning.
        const int n = strnsplit_inplace_byspace(&line[0], words, 7);
        if (n == 0) continue;
        if (n < 7) {
            warn(__LINE__, where + " has " + std::to_string(n) + " of the 7 fields x y w h score class angle, skipped");
            continue;
        }
        if (!all_number_words(words, 7)) {
            warn(__LINE__, where + " has a field that is not a number, skipped");
            continue;
        }
        const PTCL_BOX b = ptcl_box_from_words(words, 7);
        // The pick's centre is the box corner plus half its size, using integer halves. For
        // example, x = 100 and w = 51 give xc = 125.
        const int64_t xc = (int64_t)b.x + b.w / 2, yc = (int64_t)b.y + b.h / 2;
        if (xc < 0 || xc >= nx || yc < 0 || yc >= ny) {
            warn(__LINE__, where + ": the pick at (" + std::to_string(xc) + ", " + std::to_string(yc) +
                               ") lies outside the frame, skipped");
            continue;
        }
        // The cell index is taken row by row. With A = 70, the centre (125, 300) falls in cell 4 *
        // ncx + 1.
        const int64_t c = (yc / A) * ncx + xc / A;
        // A pick replaces the cell's holder only if its score is strictly greater than the best so
        // far. Scores of 0 or below therefore never claim a cell, and on a tie the earlier pick
        // stays.
        if (b.score > g.best[c]) {
            g.pos[c] = yc * nx + xc;
            g.best[c] = b.score;
            g.cls[c] = b.cls;
            g.ang[c] = b.angle;
        }
    }
    std::fclose(fin);

    // ---- neighbour suppression and threshold, in place, row by row
    for (int64_t c = 0; c < ncells; ++c) {
        const int64_t row = c / ncx, col = c % ncx;
        // Neighbour indices are clamped at the grid border. For a border cell some neighbours are
        // the cell itself: distance 0 and an equal score remove its pick, so picks in the outer
        // ring of cells never survive. The same happens with a single cell.
        const int64_t down = row == ncy - 1 ? row : row + 1, up = row == 0 ? row : row - 1;
        const int64_t left = col == 0 ? col : col - 1, right = col == ncx - 1 ? col : col + 1;
        const int64_t nb[8] = {down * ncx + col,  up * ncx + col,    row * ncx + left, row * ncx + right,
                               down * ncx + left, down * ncx + right, up * ncx + left,  up * ncx + right};
        // Earlier cells have already been processed in place. A removed neighbour therefore has
        // position 0 and is compared as if it lay at (0, 0).
        const int64_t px = g.pos[c] % nx, py = g.pos[c] / nx;
        bool removed = false;
        for (int64_t N : nb) {
            const int64_t dx = px - g.pos[N] % nx, dy = py - g.pos[N] / nx;
            // A pick is removed when a neighbouring cell's pick lies within sqrt(D) and scores at
            // least as high.
            if (dx * dx + dy * dy < D && g.best[N] >= g.best[c]) {
                g.pos[c] = 0;
                removed = true;
                break;
            }
        }
        // The threshold applies only to picks that survived suppression.
        if (!removed && g.best[c] < threshold) g.pos[c] = 0;
    }

    // ---- exclusion boxes
    PTCL_BOX* ex = nullptr;
    int nex = 0;
    // The exclusion file is read only if it is accessible. Its line count, capped by the cell
    // count and by INT_MAX, bounds the number of boxes read. At least one slot is allocated even
    // when the count is 0.
    if (use_exclusion && check_file_access(exclusion, "FR") == 0) {
        const int64_t lines = count_lines(exclusion);
        const int64_t cap = ncells < lines ? ncells : lines;
        const int max = cap < 2147483647 ? (int)cap : 2147483647;
        ex = alloc_cells<PTCL_BOX>(max > 0 ? max : 1);
        nex = read_all_ptcl_boxes(ex, max, exclusion);
    }

    // ---- survivors
    if (type == 1) output_starbox_head(fout);
    // The half box sizes use integer division, so a box of 51 gives 25.
    const float half_w = (float)(bw / 2), half_h = (float)(bh / 2);
    for (int64_t c = 0; c < ncells; ++c) {
        // Skipped here: cells that never got a pick, and picks removed by suppression or the
        // threshold.
        if (g.cls[c] == -1 || g.pos[c] == 0) continue;
        const int64_t px = g.pos[c] % nx, py = g.pos[c] / nx;
        const float sx = (float)px * s, sy = (float)py * s;
        const int64_t X = (int64_t)sx, Y = (int64_t)sy;
        bool excluded = false;
        for (int k = 0; k < nex && !excluded; ++k) {
            const double dx = (double)offset.x + (double)X - ((double)ex[k].x + ex[k].w / 2);
            const double dy = (double)offset.y + (double)Y - ((double)ex[k].y + ex[k].h / 2);
            // The distance is measured in scaled, offset output coordinates, from the truncated
            // scaled centre to the exclusion box's centre. It is compared against D * s^2, which
            // scales the neighbour radius by s.
            excluded = (float)D * s * s > (float)(dx * dx + dy * dy);
        }
        if (excluded) continue;
        // A pick is kept only when its scaled centre lies more than half a box from every edge of
        // the scaled frame, so the output box fits inside.
        if (!((float)nx * s - half_w > sx && (float)ny * s - half_h > sy && sx > half_w && sy > half_h)) continue;
        // The STAR line holds the centre, angle, class and score. The .box line holds the corner
        // (centre minus half box), the box size, score, class and angle.
        if (type == 1)
            std::fprintf(fout, "%-8lld%-8lld%-8.6f\t%-8d%-8.6f\n", (long long)(X + offset.x), (long long)(Y + offset.y),
                         g.ang[c], g.cls[c], g.best[c]);
        else
            std::fprintf(fout, "%-8lld%-8lld%-8d%-8d%-8.6f\t%-8d%-8.6f\n", (long long)((int64_t)(sx - half_w) + offset.x),
                         (long long)((int64_t)(sy - half_h) + offset.y), bw, bh, g.best[c], g.cls[c], g.ang[c]);
    }
    std::free(ex);
    // Commit puts the finished output in place. If it fails, the run ends through refuse.
    if (whole.commit() != 0)
        refuse(__LINE__, std::string("writing ") + out + " failed. Permission denied or no space left");
    return 0;
} catch (...) {
    // Any exception thrown in the body ends the run through the memory-exception handler.
    zk_end_on_memory_exception(FUNC, MODULE);
}
