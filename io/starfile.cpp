// STAR table reader: header labels and column numbers, the known-label index,
// data-line positioning and counting, and the micrograph-name column.
#include "io/starfile.h"

#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/boxfile.h"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <vector>

namespace {

const char* MODULE = "starfile";
const char* HEAD_DELIMS = " \t\n\r";

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A label line: "label #N" (split into at most two words).
bool is_label_words(char** words, int n)
{
    return n == 2 && words[0][0] == '_' && words[1][0] == '#';
}

enum LineKind { LINE_SKIP, LINE_LABEL, LINE_OTHER };

// Classifies a header-split line: skipped (blank, comment, data_, loop_),
// a label line with "#N", or anything else.
LineKind head_line_kind(char** words, int n)
{
    if (n == 0) return LINE_SKIP;
    if (words[0][0] == '#') return LINE_SKIP;
    if (starts_with(words[0], "data_") || starts_with(words[0], "loop_")) return LINE_SKIP;
    if (is_label_words(words, n)) return LINE_LABEL;
    return LINE_OTHER;
}

// Kind of a whole line split as the header reader splits it.
LineKind classify_line(const std::string& line)
{
    std::string copy(line);
    char* words[2] = {nullptr, nullptr};
    const int n = strnsplit_inplace(&copy[0], HEAD_DELIMS, words, 2);
    return head_line_kind(words, n);
}

// Does the line open a data block ("data_..." as its first word)?
bool is_block_line(const std::string& line)
{
    const size_t at = line.find_first_not_of(HEAD_DELIMS);
    return at != std::string::npos && line.compare(at, 5, "data_") == 0;
}

// First word of a line (empty when it has none).
std::string first_word(const std::string& line)
{
    const size_t a = line.find_first_not_of(HEAD_DELIMS);
    if (a == std::string::npos) return std::string();
    const size_t b = line.find_first_of(HEAD_DELIMS, a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Start of the table that the readers use. RELION 3.1 and later put an optics
// block before the micrograph or particle table, so the table is the first
// data block that holds _rlnMicrographName; when that is the first block, or
// no block holds the label, the file is read from its start as a single table.
off_t table_start(FILE* fp)
{
    std::rewind(fp);
    std::string line;
    off_t block = 0;
    int blocks = 0;
    for (off_t at = ftello(fp); read_full_line(fp, line); at = ftello(fp)) {
        if (is_block_line(line)) {
            block = at;
            blocks += 1;
        } else if (first_word(line) == "_rlnMicrographName") {
            return blocks <= 1 ? 0 : block;
        }
    }
    return 0;
}

// Number of words of a data line split on white space (at most count).
int split_row(char* line, std::vector<char*>& words, int count)
{
    if (count <= 0) return 0;
    if (static_cast<int>(words.size()) < count + 1) words.resize(count + 1);
    return strnsplit_inplace_byspace(line, words.data(), count);
}

} // namespace

// A cleared header record (the caller frees it). When the memory cannot be
// had the run ends with the standard fatal line.
StarHead* star_head_new()
{
    StarHead* head = static_cast<StarHead*>(std::malloc(sizeof(StarHead)));
    if (head == nullptr) zk_fatal("star_head_new", MODULE, __LINE__, "host memory allocation failed");
    star_head_empty(head);
    return head;
}

int star_head_empty(StarHead* head)
{
    std::memset(head, 0, sizeof(StarHead));
    return 0;
}

// 1 when the label is one of the known labels (exact, case-sensitive).
int is_star_head_keyword(const char* label)
{
    if (label == nullptr) return 0;
    for (int i = 0; STAR_HEAD_KEYWORDS[i][0] != '\0'; ++i)
        if (std::strcmp(STAR_HEAD_KEYWORDS[i], label) == 0) return 1;
    return 0;
}

// Reads the label lines of the table's header with their column numbers; a
// data block that opens after the labels ends them.
int star_read_head(FILE* fp, StarHead* head)
{
    star_head_empty(head);
    fseeko(fp, table_start(fp), SEEK_SET);
    std::string line;
    for (int lines = 0; lines < STAR_HEAD_MAX_LINES && read_full_line(fp, line); ++lines) {
        if (head->count > 0 && is_block_line(line)) break;
        char* words[2] = {nullptr, nullptr};
        const int n = strnsplit_inplace(&line[0], HEAD_DELIMS, words, 2);
        const LineKind kind = head_line_kind(words, n);
        if (kind == LINE_SKIP) continue;
        if (kind != LINE_LABEL) break;
        if (head->count >= STAR_HEAD_MAX_COLUMNS) break;
        std::strncpy(head->keyword[head->count], words[0], STAR_KEYWORD_LEN - 1);
        head->keyword[head->count][STAR_KEYWORD_LEN - 1] = '\0';
        head->number[head->count] = std::atoi(words[1] + 1);
        head->count += 1;
    }
    return 0;
}

int starf_read_head(const char* path, StarHead* head)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("starf_read_head", MODULE, __LINE__, path);
    star_read_head(fp, head);
    std::fclose(fp);
    return 0;
}

// A zeroed label index (the caller frees it). When the memory cannot be had
// the run ends with the standard fatal line.
ParticleInfoIndex* particle_info_index_new()
{
    ParticleInfoIndex* index = static_cast<ParticleInfoIndex*>(std::malloc(sizeof(ParticleInfoIndex)));
    if (index == nullptr) zk_fatal("particle_info_index_new", MODULE, __LINE__, "host memory allocation failed");
    particle_info_index_init(index);
    return index;
}

int particle_info_index_init(ParticleInfoIndex* index)
{
    std::memset(index, 0, sizeof(ParticleInfoIndex));
    return 0;
}

namespace {

// The field of the index that holds a known particle label, or null.
int32_t* index_field(const char* label, ParticleInfoIndex* ix)
{
    if (label == nullptr || !starts_with(label, "_rln")) return nullptr;
    const char* k = label + 4;
    struct Entry {
        const char* name;
        int32_t ParticleInfoIndex::*field;
    };
    static const Entry table[] = {
        {"Bfactor", &ParticleInfoIndex::Bfactor},
        {"MicrographName", &ParticleInfoIndex::MicrographName},
        {"ImageName", &ParticleInfoIndex::ImageName},
        {"CoordinateX", &ParticleInfoIndex::CoordinateX},
        {"CoordinateY", &ParticleInfoIndex::CoordinateY},
        {"Voltage", &ParticleInfoIndex::Voltage},
        {"PhaseShift", &ParticleInfoIndex::PhaseShift},
        {"DefocusU", &ParticleInfoIndex::DefocusU},
        {"DefocusV", &ParticleInfoIndex::DefocusV},
        {"DefocusAngle", &ParticleInfoIndex::DefocusAngle},
        {"SphericalAberration", &ParticleInfoIndex::SphericalAberration},
        {"DetectorPixelSize", &ParticleInfoIndex::DetectorPixelSize},
        {"Magnification", &ParticleInfoIndex::Magnification},
        {"AmplitudeContrast", &ParticleInfoIndex::AmplitudeContrast},
        {"CtfFigureOfMerit", &ParticleInfoIndex::CtfFigureOfMerit},
        {"CtfMaxResolution", &ParticleInfoIndex::CtfMaxResolution},
        {"ClassNumber", &ParticleInfoIndex::ClassNumber},
        {"GroupNumber", &ParticleInfoIndex::GroupNumber},
        {"RandomSubset", &ParticleInfoIndex::RandomSubset},
        {"NormCorrection", &ParticleInfoIndex::NormCorrection},
        {"OriginX", &ParticleInfoIndex::OriginX},
        {"OriginY", &ParticleInfoIndex::OriginY},
        {"AngleRot", &ParticleInfoIndex::AngleRot},
        {"AngleTilt", &ParticleInfoIndex::AngleTilt},
        {"AnglePsi", &ParticleInfoIndex::AnglePsi},
        {"LogLikeliContribution", &ParticleInfoIndex::LogLikeliContribution},
        {"NrOfSignificantSamples", &ParticleInfoIndex::NrOfSignificantSamples},
        {"MaxValueProbDistribution", &ParticleInfoIndex::MaxValueProbDistribution},
        {"AutopickFigureOfMerit", &ParticleInfoIndex::AutopickFigureOfMerit},
    };
    for (const Entry& e : table)
        if (std::strcmp(k, e.name) == 0) return &(ix->*(e.field));
    return nullptr;
}

} // namespace

// Stores the column number of one of the 29 particle labels; a number below 1
// means the column is absent.
int set_info_index_from_keyword_number(const char* label, int n, ParticleInfoIndex* index)
{
    int32_t* f = index_field(label, index);
    if (f) *f = n >= 1 ? n : 0;
    return 0;
}

// The index of every particle label of a header; later lines overwrite earlier.
int set_info_index_from_star_head(const StarHead* head, ParticleInfoIndex* index)
{
    particle_info_index_init(index);
    for (int i = 0; i < head->count; ++i) set_info_index_from_keyword_number(head->keyword[i], head->number[i], index);
    return 0;
}

int get_info_index_from_keyword(const char* label, const ParticleInfoIndex* index)
{
    const int32_t* f = index_field(label, const_cast<ParticleInfoIndex*>(index));
    return f ? *f : 0;
}

int set_info_index_from_starf(const char* path, ParticleInfoIndex* index)
{
    StarHead* head = star_head_new();
    starf_read_head(path, head);
    set_info_index_from_star_head(head, index);
    std::free(head);
    return 0;
}

int starf_read_head_info_index(const char* path, StarHead* head, ParticleInfoIndex* index)
{
    starf_read_head(path, head);
    set_info_index_from_star_head(head, index);
    return 0;
}

// Defaults of one particle's values.
int particle_info_init(ParticleInfo* info)
{
    std::memset(info->MicrographName, 0, sizeof(info->MicrographName));
    std::memset(info->ImageName, 0, sizeof(info->ImageName));
    info->Bfactor = 200.0f;
    info->CoordinateX = 0.0f;
    info->CoordinateY = 0.0f;
    info->Voltage = 300.0f;
    info->PhaseShift = 0.0f;
    info->DefocusU = 20000.0f;
    info->DefocusV = 20000.0f;
    info->DefocusAngle = 0.0f;
    info->SphericalAberration = 2.7f;
    info->DetectorPixelSize = 14.0f;
    info->Magnification = 78652.0f;
    info->AmplitudeContrast = 0.1f;
    info->CtfFigureOfMerit = 0.15f;
    info->CtfMaxResolution = 20.0f;
    info->ClassNumber = 1;
    info->GroupNumber = 1;
    info->RandomSubset = 1;
    info->NormCorrection = 0.1f;
    info->OriginX = 0.0f;
    info->OriginY = 0.0f;
    info->AngleRot = 0.0f;
    info->AngleTilt = 0.0f;
    info->AnglePsi = 0.0f;
    info->LogLikeliContribution = 10000.0f;
    info->NrOfSignificantSamples = 100;
    info->MaxValueProbDistribution = 0.1f;
    info->AutopickFigureOfMerit = 0.3f;
    return 0;
}

// Leaves the stream at the start of data line n (0-based) of the table: lines
// that are not blank, comments, data_/loop_ or label lines. When the table has
// n or fewer data lines the stream stands at its end (the end of the file, or
// the next data block).
int star_set_pointer(FILE* fp, long n)
{
    fseeko(fp, table_start(fp), SEEK_SET);
    std::string line;
    long seen = 0;
    bool in_body = false;
    off_t start = ftello(fp);
    while (seen <= n) {
        start = ftello(fp);
        if (!read_full_line(fp, line)) break;
        if (in_body && is_block_line(line)) break;
        const LineKind kind = classify_line(line);
        if (kind != LINE_SKIP) in_body = true;
        if (kind == LINE_OTHER) seen += 1;
    }
    fseeko(fp, start, SEEK_SET);
    return 0;
}

bool star_next_table_line(FILE* fp, std::string& line)
{
    const off_t start = ftello(fp);
    if (!read_full_line(fp, line)) return false;
    if (is_block_line(line)) {
        fseeko(fp, start, SEEK_SET);
        return false;
    }
    return true;
}

int star_is_data_line(const std::string& line) { return classify_line(line) == LINE_OTHER ? 1 : 0; }

// Number of data rows of an open table: data lines (see star_set_pointer)
// from the first one on; in a one-column table not the "NULL"/"NONE" lines.
int get_lineN_from_star(FILE* fp)
{
    StarHead* head = star_head_new();
    star_read_head(fp, head);
    const int count = head->count;
    std::free(head);
    star_set_pointer(fp, 0);
    if (count <= 0) return 0;
    std::string line;
    int rows = 0;
    while (star_next_table_line(fp, line)) {
        if (classify_line(line) != LINE_OTHER) continue;
        if (count == 1 && is_str_null(line.c_str())) continue;
        if (rows < INT_MAX) rows += 1;
    }
    return rows;
}

int get_lineN_from_starf(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed_errno("get_lineN_from_starf", MODULE, __LINE__, path, errno);
    const int rows = get_lineN_from_star(fp);
    std::fclose(fp);
    return rows;
}

// 1 for a header-like split line: empty, a known label alone or with its
// column, a label line with "#N", a comment, or data_/loop_.
int is_words_starhead(char** words, int n)
{
    if (n <= 0) return 1;
    if (n <= 2 && is_star_head_keyword(words[0])) return 1;
    if (n >= 2 && words[0][0] == '_' && words[1][0] == '#') return 1;
    if (words[0][0] == '#') return 1;
    if (starts_with(words[0], "data_") || starts_with(words[0], "loop_")) return 1;
    return 0;
}

// 1 when the first word of the line begins with '#'.
int is_star_comment_line(const char* line)
{
    if (line == nullptr) return 0;
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    return *p == '#' ? 1 : 0;
}

// Reads and discards one line.
int star_set_next_line(FILE* fp)
{
    std::string line;
    read_full_line(fp, line);
    return 0;
}

namespace {

// The calling thread's line buffer for read_words_from_star_line, kept under
// a thread-specific key that deletes it when the thread ends. (A C++
// thread-local object with a destructor would make the C library record the
// destructor for every thread in memory of its own, and that ends the
// process when memory has run out; a key records nothing per thread.)
std::string& thread_line_buffer()
{
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, [](void* p) { delete static_cast<std::string*>(p); }) == 0;
    if (!made) zk_fatal("read_words_from_star_line", MODULE, __LINE__, "no thread-specific key for the line buffer");
    std::string* line = static_cast<std::string*>(pthread_getspecific(key));
    if (line == nullptr) {
        line = new (std::nothrow) std::string;
        if (line == nullptr || pthread_setspecific(key, line) != 0) {
            delete line;
            zk_fatal("read_words_from_star_line", MODULE, __LINE__, "host memory allocation failed");
        }
    }
    return *line;
}

} // namespace

// Reads the next line and splits it on white space into at most n words; the
// words stay valid until the calling thread's next call (they lie in a line
// buffer of that thread).
int read_words_from_star_line(char** words, int n, FILE* fp)
{
    std::string& line = thread_line_buffer();
    read_full_line(fp, line);
    if (n <= 0) return 0;
    return strnsplit_inplace_byspace(&line[0], words, n);
}

// 5 when a name longer than 4 characters ends in ".star", else 0.
int get_starf_suffixn(const char* name)
{
    if (name == nullptr) return 0;
    const size_t len = std::strlen(name);
    if (len >= 5 && std::strcmp(name + len - 5, ".star") == 0) return 5;
    return 0;
}

// The _rlnMicrographName word of every accepted data row: N + 1 buffers of
// 1024 bytes in one block, N the row count; unnamed buffers are empty.
char** get_all_micrographs_from_ctfstar(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (!fp) zk_open_read_failed("get_all_micrographs_from_ctfstar", MODULE, __LINE__, path);
    StarHead* head = star_head_new();
    ParticleInfoIndex* index = particle_info_index_new();
    star_read_head(fp, head);
    set_info_index_from_star_head(head, index);
    const int count = head->count;
    const int c = index->MicrographName;
    const int N = get_lineN_from_star(fp);
    char** names = strmalloc2d(N + 1, ZK_TEXT_BUFFER);
    if (names == nullptr) {
        std::free(head);
        std::free(index);
        std::fclose(fp);
        return nullptr;
    }
    for (int k = 0; k <= N; ++k) std::memset(names[k], 0, ZK_TEXT_BUFFER);
    star_set_pointer(fp, 0);
    std::string line;
    std::vector<char*> words(static_cast<size_t>(count) + 1, nullptr);
    int k = 0;
    while (k < N && star_next_table_line(fp, line)) {
        if (!star_is_data_line(line)) continue;
        if (count == 1 && is_str_null(line.c_str())) continue;
        const int n = split_row(&line[0], words, count);
        if (n != count || is_words_starhead(words.data(), n)) continue;
        if (c > 0 && c <= n) strlcpy(names[k], words[c - 1]);
        k += 1;
    }
    std::free(head);
    std::free(index);
    std::fclose(fp);
    return names;
}

int star_read_one_image() { return 0; }
int starf_read_one_image() { return 0; }
int starf_read_some_image() { return 0; }
int starf_read_all_images() { return 0; }
int starf_read_one_info() { return 0; }
int starf_read_some_info() { return 0; }
int starf_read_all_info() { return 0; }
int star_particle_split() { return 0; }
