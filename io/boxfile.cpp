// Particle coordinate files: EMAN ".box" lines and STAR coordinate tables read
// into PTCL_BOX arrays, box list printers and the coordinate STAR head.
#include "io/boxfile.h"

#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/starfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* MODULE = "boxfile";

// Decimal integer prefix of a word (0 without digits), clamped to int.
int parse_int(const char* s)
{
    const long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Double-precision decimal prefix of a word, stored as float.
float parse_float(const char* s) { return static_cast<float>(std::strtod(s, nullptr)); }

bool ends_with(const char* name, const char* suffix)
{
    const size_t n = std::strlen(name), m = std::strlen(suffix);
    return n >= m && std::strcmp(name + n - m, suffix) == 0;
}

// Lines of a coordinate file that give no box, counted so that one warning
// can say how many were skipped and why.
struct SkippedLines {
    long long count = 0;
    long long first = 0;   // line or row number of the first one
    void add(long long no)
    {
        if (count++ == 0) first = no;
    }
};

void warn_skipped(const SkippedLines& s, const char* why, const char* unit, const char* path)
{
    if (s.count == 0) return;
    std::string reason = std::to_string(s.count) + " " + unit + (s.count == 1 ? "" : "s") + " of " + path + " " +
                         why + ", skipped (first: " + unit + " " + std::to_string(s.first) + ")";
    zk_warning("read_all_ptcl_boxes", MODULE, __LINE__, reason.c_str());
}

// Boxes beyond the caller's capacity are not read; the warning says how many.
void warn_beyond_capacity(long long dropped, int max, const char* path)
{
    if (dropped <= 0) return;
    std::string reason = std::to_string(dropped) + " particle box" + (dropped == 1 ? "" : "es") + " of " + path +
                         " beyond the capacity of " + std::to_string(max) + " boxes dropped";
    zk_warning("read_all_ptcl_boxes", MODULE, __LINE__, reason.c_str());
}

// EMAN ".box" lines; lines of one to three words, or with a field that is
// not a number, are skipped with a warning.
int read_eman_boxes(FILE* fp, PTCL_BOX* boxes, int max, const char* path)
{
    std::string line;
    char* words[8];
    int count = 0;
    long long line_no = 0, dropped = 0;
    SkippedLines bad_lines;
    while (read_full_line(fp, line)) {
        line_no += 1;
        const int n = strnsplit_inplace_byspace(&line[0], words, 7);
        if (n == 0) continue;
        if (n < 4 || !all_number_words(words, n)) {
            bad_lines.add(line_no);
            continue;
        }
        if (count < max) boxes[count++] = ptcl_box_from_words(words, n);
        else dropped += 1;
    }
    warn_skipped(bad_lines, "with fewer than 4 fields or a field that is not a number (unrecognized box format)",
                 "line", path);
    warn_beyond_capacity(dropped, max, path);
    return count;
}

// Particle centres of a STAR coordinate table.
int read_star_boxes(FILE* fp, PTCL_BOX* boxes, int max, const char* path)
{
    StarHead* head = star_head_new();
    star_read_head(fp, head);
    ParticleInfoIndex* index = particle_info_index_new();
    set_info_index_from_star_head(head, index);
    const int ncol = head->count;
    const int cx = index->CoordinateX, cy = index->CoordinateY;
    const int cscore = index->AutopickFigureOfMerit, ccls = index->ClassNumber, cpsi = index->AnglePsi;
    std::free(head);
    std::free(index);
    if (cx < 1 || cy < 1 || cx > ncol || cy > ncol) {
        std::string reason = std::string("no _rlnCoordinateX and _rlnCoordinateY columns with \"#N\" numbers in ") +
                             path + ", no particles read";
        zk_warning("read_all_ptcl_boxes", MODULE, __LINE__, reason.c_str());
        return 0;
    }
    std::vector<char*> words(static_cast<size_t>(ncol) + 1, nullptr);
    star_set_pointer(fp, 0);
    std::string line;
    int count = 0;
    long long row = 0, dropped = 0;
    SkippedLines bad_rows;
    // The columns read: the coordinates, then score, class and angle when
    // the table has them. Each must hold a number.
    int read_columns[5] = {cx, cy, 0, 0, 0};
    int nread = 2;
    for (int c : {cscore, ccls, cpsi})
        if (c >= 1 && c <= ncol) read_columns[nread++] = c;
    while (star_next_table_line(fp, line)) {
        if (!star_is_data_line(line) || is_str_null(line.c_str())) continue;
        const int n = strnsplit_inplace_byspace(&line[0], words.data(), ncol);
        if (n == 0 || is_words_starhead(words.data(), n)) continue;
        row += 1;
        bool usable = n >= ncol;
        for (int k = 0; usable && k < nread; ++k) usable = is_number_word(words[read_columns[k] - 1]);
        if (!usable) {
            bad_rows.add(row);
            continue;
        }
        if (count >= max) {
            dropped += 1;
            continue;
        }
        PTCL_BOX b = one_new_ptcl_box();
        b.x = parse_int(words[cx - 1]);
        b.y = parse_int(words[cy - 1]);
        if (cscore >= 1 && cscore <= n) b.score = parse_float(words[cscore - 1]);
        if (ccls >= 1 && ccls <= n) b.cls = parse_int(words[ccls - 1]);
        if (cpsi >= 1 && cpsi <= n) b.angle = static_cast<float>(parse_int(words[cpsi - 1]));
        boxes[count++] = b;
    }
    const std::string why = "with fewer than " + std::to_string(ncol) + " columns or a coordinate, score, class or "
                            "angle that is not a number";
    warn_skipped(bad_rows, why.c_str(), "row", path);
    warn_beyond_capacity(dropped, max, path);
    return count;
}

// One printed box line.
void print_box(FILE* out, const PTCL_BOX& b)
{
    std::fprintf(out, "%-8d%-8d%-8d%-8d%-8.6f        %-8d%-8.6f\n", b.x, b.y, b.w, b.h, b.score, b.cls, b.angle);
}

} // namespace

// Clears a 1024-byte line buffer.
int empty_line(char* line)
{
    std::memset(line, 0, ZK_TEXT_BUFFER);
    return 0;
}

// Reads one line of at most 1023 characters with its line break.
int read_one_line(char* line, FILE* fp)
{
    if (std::fgets(line, ZK_TEXT_BUFFER, fp) == nullptr) return 0;
    return 0;
}

// Does the word begin with a decimal number: an optional sign, then a digit
// or a point and a digit? The readers take such a prefix and ignore the rest
// of the word; a word without one ("sixty", "nan", "-") is no number.
bool is_number_word(const char* s)
{
    if (*s == '+' || *s == '-') ++s;
    if (*s == '.') ++s;
    return *s >= '0' && *s <= '9';
}

bool all_number_words(char* const words[], int n)
{
    for (int i = 0; i < n; ++i)
        if (!is_number_word(words[i])) return false;
    return true;
}

// Box line of 4 to 7 words: x, y, w, h, then score, class and angle if given.
PTCL_BOX ptcl_box_from_words(char** w, int n)
{
    PTCL_BOX b = one_new_ptcl_box();
    b.x = parse_int(w[0]);
    b.y = parse_int(w[1]);
    b.w = parse_int(w[2]);
    b.h = parse_int(w[3]);
    if (n >= 5) b.score = parse_float(w[4]);
    if (n >= 6) b.cls = parse_int(w[5]);
    if (n >= 7) b.angle = parse_float(w[6]);
    return b;
}

// A box with every field zero.
PTCL_BOX one_new_ptcl_box()
{
    PTCL_BOX b;
    std::memset(&b, 0, sizeof(b));
    return b;
}

// Zeroes the first min(n, 10240) boxes; more than 10240 draws a warning.
int empty_all_ptcl_boxes(PTCL_BOX* boxes, int n)
{
    if (n > MAX_PTCL_BOXES) zk_warning("empty_all_ptcl_boxes", MODULE, __LINE__, "Too many particle numbers!");
    const int m = n < MAX_PTCL_BOXES ? n : MAX_PTCL_BOXES;
    for (int i = 0; i < m; ++i) boxes[i] = one_new_ptcl_box();
    return 0;
}

void empty_all_ptcl_distances(float* dist)
{
    std::memset(dist, 0, sizeof(float) * MAX_PTCL_BOXES);
}

// Makes the first n boxes size x size about their centres.
int resize_ptcl_boxes(PTCL_BOX* boxes, int n, int size)
{
    // In 64 bits, clamped to the record's range: no corner wraps around.
    auto shifted = [size](int32_t v, int32_t extent) {
        const int64_t r = static_cast<int64_t>(v) + (static_cast<int64_t>(extent) - size) / 2;
        return static_cast<int32_t>(r < INT32_MIN ? INT32_MIN : (r > INT32_MAX ? INT32_MAX : r));
    };
    for (int i = 0; i < n; ++i) {
        boxes[i].x = shifted(boxes[i].x, boxes[i].w);
        boxes[i].y = shifted(boxes[i].y, boxes[i].h);
        boxes[i].w = size;
        boxes[i].h = size;
    }
    return 0;
}

// Coordinate-file kind by the name's ending: 1 ".star", 2 ".box", else 0.
int get_boxf_suffixf(const char* name)
{
    if (name == nullptr) return 0;
    if (ends_with(name, ".star")) return 1;
    if (ends_with(name, ".box")) return 2;
    return 0;
}

// Number of lines that split into seven words.
int get_ptcl_number_from_boxf(const char* name)
{
    FILE* fp = fopen_regular_read(name);
    if (!fp) {
        std::printf("Cannot open file %s!\n", name);
        zk_fatal("get_ptcl_number_from_boxf", MODULE, __LINE__, "open file failed.");
    }
    std::string line;
    char* words[8];
    int count = 0;
    while (read_full_line(fp, line)) {
        if (strnsplit_inplace_byspace(&line[0], words, 7) == 7 && count < INT_MAX) count += 1;
    }
    std::fclose(fp);
    return count;
}

// Fills boxes (capacity max) from an EMAN ".box" or STAR coordinate file and
// returns how many were read.
int read_all_ptcl_boxes(PTCL_BOX* boxes, int max, const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("read_all_ptcl_boxes", MODULE, __LINE__, path);
    empty_all_ptcl_boxes(boxes, max);
    int count = 0;
    const int kind = get_boxf_suffixf(path);
    if (max > 0 && kind == 2) {
        count = read_eman_boxes(fp, boxes, max, path);
    } else if (max > 0 && kind == 1) {
        count = read_star_boxes(fp, boxes, max, path);
    } else if (kind == 0) {
        zk_warning("read_all_ptcl_boxes", MODULE, __LINE__,
                   "unrecognized box file format, only EMAN .box and Relion .star file are supported now.");
    }
    std::fclose(fp);
    return count;
}

// Prints every non-empty box of a 10240-box array.
int print_all_ptcl_boxes(const PTCL_BOX* boxes)
{
    for (int i = 0; i < MAX_PTCL_BOXES; ++i)
        if (boxes[i].w != 0 && boxes[i].h != 0) print_box(stdout, boxes[i]);
    return 0;
}

// Writes every non-empty box of a 10240-box array to a new file, put in
// place once complete; a failed write ends the run and leaves the earlier file.
int fprint_all_ptcl_boxes(const char* path, const PTCL_BOX* boxes)
{
    WholeFile out;
    FILE* fp = out.open(path);
    if (!fp) {
        std::printf("Cannot open file %s. strike any key exit!\n", path);
        zk_fatal("fprint_all_ptcl_boxes", MODULE, __LINE__, "open file failed.");
    }
    for (int i = 0; i < MAX_PTCL_BOXES; ++i)
        if (boxes[i].w != 0 && boxes[i].h != 0) print_box(fp, boxes[i]);
    commit_whole_output_or_die(out, path, "fprint_all_ptcl_boxes", MODULE);
    return 0;
}

// Head of a coordinate STAR file with five columns.
int output_starbox_head(FILE* fp)
{
    std::rewind(fp);
    std::fputs("\ndata_\n", fp);
    std::fputs("\nloop_\n", fp);
    std::fputs("_rlnCoordinateX #1\n", fp);
    std::fputs("_rlnCoordinateY #2\n", fp);
    std::fputs("_rlnAnglePsi #3\n", fp);
    std::fputs("_rlnClassNumber #4\n", fp);
    std::fputs("_rlnAutopickFigureOfMerit #5\n", fp);
    return 0;
}

// Head of a coordinate STAR file with the two coordinate columns only.
int output_starbox_head_XYonly(FILE* fp)
{
    std::rewind(fp);
    std::fputs("\ndata_\n", fp);
    std::fputs("\nloop_\n", fp);
    std::fputs("_rlnCoordinateX #1\n", fp);
    std::fputs("_rlnCoordinateY #2\n", fp);
    return 0;
}
