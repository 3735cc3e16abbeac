/*
 * Supplies text and memory helpers. The array allocators place pointer tables and data in one
 * malloc block, so a single free releases everything, and the copy helpers move rows through those
 * pointer tables. Every splitter ends in one strtok_r loop; the copying ones first duplicate the
 * text from its first token, so the caller frees dest[0]. Line search reads whole lines through
 * read_full_line, and helpers that fill a ZK_TEXT_BUFFER buffer stop the run through zk_fatal
 * rather than truncate.
 */
#include "common/str_utils.h"

#include "common/messages.h"
#include "common/startup_checks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The delimiter set of the by-space splitters: the six characters isspace accepts in the C locale.
const char* const kSpaces = " \t\n\r\v\f";

// Byte count of a one-block array of 8-byte pointers and rows. Computed
// wide; callers refuse blocks that the layout's 32-bit signed byte count
// cannot express (2^31 bytes and more) instead of letting it wrap.
long long block_bytes(long long pointers, long long rows, long long row_bytes)
{
    // Example: 3 pointers and 3 rows of 32 bytes give 24 + 96 = 120 bytes.
    return 8 * pointers + rows * row_bytes;
}

// Splits text (already writable) into at most count tokens (count < 0: all).
// As the tokenizer runs, the text is cut after one token beyond the count.
int split_tokens(char* text, const char* delim, char* dest[], int count)
{
    int k = 0;
    char* state = nullptr;
    // strtok_r keeps its position in state rather than in a static, so one split can run inside
    // another; leading delimiters are skipped.
    char* tok = strtok_r(text, delim, &state);
    while (tok != nullptr && (count < 0 || k < count)) {
        dest[k++] = tok;
        tok = strtok_r(nullptr, delim, &state);
    }
    return k;
}

// The copying splitters work on a duplicate that starts at the first token,
// so dest[0] is the block the caller releases; with no token nothing is kept.
int split_copy(const char* text, const char* delim, char* dest[], int count)
{
    // Leading delimiters are skipped before duplicating, so the first token starts the duplicate
    // and dest[0] is the pointer strdup returned. Example: "  a b" split by space duplicates "a
    // b".
    const char* start = text + std::strspn(text, delim);
    if (*start == '\0') return 0;
    char* dup = strdup(start);
    if (dup == nullptr) zk_fatal("split_copy", "str_utils", __LINE__, "host memory allocation failed");
    const int k = split_tokens(dup, delim, dest, count);
    // Only count 0 reaches this: start holds a non-delimiter, so the tokenizer finds a token but
    // stores none, and the duplicate would otherwise be kept with nothing pointing at it.
    if (k == 0) std::free(dup);
    return k;
}

bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

const char* kNoDestSplit = "Error in function strsplit()!Memory for 'dest' not allocated.\n";
const char* kNoDestNSplit = "Error in function strnsplit()!Memory for 'dest' not allocated.\n";
const char* kNoDestSplitSpace = "Error in function strsplit_byspace()!Memory for 'dest' not allocated.\n";

} // namespace

// ---- one-block arrays

void** malloc2d(int n, int a, int b)
{
    // Row pointers take 8 bytes each at the front, and row i starts at 8n + i*a*b. Example: n 3, a
    // 4, b 8 give 120 bytes with rows at offsets 24, 56 and 88.
    const long long bytes = block_bytes(n, n, (long long)a * b);
    // A negative size or one of 2^31 or more is not passed to malloc and takes the out-of-memory
    // path.
    void* block = (bytes >= 0 && bytes < 2147483648LL) ? std::malloc((size_t)bytes) : nullptr;
    // A zero-byte request returns whatever malloc(0) gave, without a message.
    if (block == nullptr && !(bytes == 0)) {
        std::printf("Function 'malloc()' error in 'malloc2d()' ! Not enough memory!\n");
        return nullptr;
    }
    void** rows = static_cast<void**>(block);
    char* data = static_cast<char*>(block) + 8LL * n;
    for (int i = 0; i < n; ++i) rows[i] = data + (long long)i * a * b;
    return rows;
}

char** strmalloc2d(int n, int len)
{
    return reinterpret_cast<char**>(malloc2d(n, len, 1));
}

void*** malloc3d(int n, int m, int a, int b)
{
    const long long nm = (long long)n * m;
    // n pointers into the second table, n*m pointers to rows, then the rows. Example: n 2, m 3, a
    // 1, b 4 give 16 + 48 + 24 = 88 bytes; first[1] is second + 3 and second[r] is data + 4r.
    const long long bytes = 8LL * n + 8LL * nm + nm * a * b;
    void* block = (bytes >= 0 && bytes < 2147483648LL) ? std::malloc((size_t)bytes) : nullptr;
    if (block == nullptr && !(bytes == 0)) {
        std::printf("\nFunction 'malloc()' error in 'malloc3d()' ! Not enough memory!");
        return nullptr;
    }
    char* base = static_cast<char*>(block);
    void*** first = reinterpret_cast<void***>(base);
    void** second = reinterpret_cast<void**>(base + 8LL * n);
    char* data = base + 8LL * n + 8LL * nm;
    for (int i = 0; i < n; ++i) first[i] = second + (long long)i * m;
    for (long long r = 0; r < nm; ++r) second[r] = data + r * a * b;
    return first;
}

void empty2d_array(void* rows, int n, int a, int b)
{
    char** r = static_cast<char**>(rows);
    // Goes through the row pointers, so the rows need not be contiguous.
    for (int i = 0; i < n; ++i) std::memset(r[i], 0, (size_t)a * b);
}

void free2d(void* block) { std::free(block); }
void free3d(void* block) { std::free(block); }

void memcpy_1d_to_2d(void* rows, const void* src, int n, int a, int b)
{
    char** r = static_cast<char**>(rows);
    const char* s = static_cast<const char*>(src);
    const size_t row = (size_t)a * b;
    // The source must be n contiguous rows of a*b bytes, while the destination rows are reached
    // through their pointers and may lie anywhere.
    for (int i = 0; i < n; ++i) std::memcpy(r[i], s + i * row, row);
}

void memcpy_2d_to_1d(void* dst, const void* rows, int n, int a, int b)
{
    char* const* r = static_cast<char* const*>(rows);
    char* d = static_cast<char*>(dst);
    const size_t row = (size_t)a * b;
    for (int i = 0; i < n; ++i) std::memcpy(d + i * row, r[i], row);
}

void memcpy_1d_to_3d(void* arr3d, const void* src, int n, int m, int a, int b)
{
    char*** r = static_cast<char***>(arr3d);
    const char* s = static_cast<const char*>(src);
    const size_t row = (size_t)a * b;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) std::memcpy(r[i][j], s + ((size_t)i * m + j) * row, row);
}

void memcpy_3d_to_1d(void* dst, const void* arr3d, int n, int m, int a, int b)
{
    char* const* const* r = static_cast<char* const* const*>(arr3d);
    char* d = static_cast<char*>(dst);
    const size_t row = (size_t)a * b;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) std::memcpy(d + ((size_t)i * m + j) * row, r[i][j], row);
}

// ---- token splitting

int strsplit(const char* text, const char* delim, char* dest[])
{
    // A null or empty text or delimiter set yields no tokens and allocates nothing.
    if (empty_text(text) || empty_text(delim)) return 0;
    if (dest == nullptr) { std::printf("%s", kNoDestSplit); return 0; }
    return split_copy(text, delim, dest, -1);
}

int strnsplit(const char* text, const char* delim, char* dest[], int count)
{
    if (empty_text(text) || empty_text(delim)) return 0;
    if (dest == nullptr) { std::printf("%s", kNoDestNSplit); return 0; }
    return split_copy(text, delim, dest, count);
}

int strsplit_inplace(char* text, const char* delim, char* dest[])
{
    if (empty_text(text) || empty_text(delim)) return 0;
    if (dest == nullptr) { std::printf("%s", kNoDestNSplit); return 0; }
    return split_tokens(text, delim, dest, -1);
}

int strnsplit_inplace(char* text, const char* delim, char* dest[], int count)
{
    if (empty_text(text) || empty_text(delim)) return 0;
    if (dest == nullptr) { std::printf("%s", kNoDestNSplit); return 0; }
    return split_tokens(text, delim, dest, count);
}

int strsplit_byspace(const char* text, char* dest[])
{
    if (empty_text(text)) return 0;
    if (dest == nullptr) { std::printf("%s", kNoDestSplitSpace); return 0; }
    return split_copy(text, kSpaces, dest, -1);
}

int strnsplit_byspace(const char* text, char* dest[], int count)
{
    if (empty_text(text)) return 0;
    if (dest == nullptr) {
        std::printf("%s", kNoDestNSplit);
        std::fflush(stdout);
        // Unlike the other splitters, a null dest here ends the process with status 1 after
        // flushing the message.
        std::exit(1);
    }
    return split_copy(text, kSpaces, dest, count);
}

int strsplit_inplace_byspace(char* text, char* dest[])
{
    if (empty_text(text)) return 0;
    return split_tokens(text, kSpaces, dest, -1);
}

int strnsplit_inplace_byspace(char* text, char* dest[], int count)
{
    if (empty_text(text)) return 0;
    return split_tokens(text, kSpaces, dest, count);
}

// ---- keywords and text tests

int keywd_cmp(const char* arg, const char* name)
{
    // A word that does not start with '-' is never an option word.
    if (arg == nullptr || name == nullptr || arg[0] != '-') return 0;
    // "-name" or "--name"; compared without building the spellings, so no
    // length of arg or name can overflow a buffer.
    if (strcasecmp(arg + 1, name) == 0) return 1;
    // Example: "--box" against "box": arg+1 is "-box" and fails, then the second dash is skipped
    // and "box" matches.
    if (arg[1] == '-' && strcasecmp(arg + 2, name) == 0) return 1;
    return 0;
}

int is_keywd_help(const char* arg)
{
    if (arg == nullptr) return 0;
    return (strcasecmp(arg, "-h") == 0 || strcasecmp(arg, "--h") == 0 || strcasecmp(arg, "-help") == 0 ||
            strcasecmp(arg, "--help") == 0) ? 1 : 0;
}

int is_str_null(const char* s)
{
    // A text that starts with a newline counts as empty, as a line read with its break would.
    if (s == nullptr || s[0] == '\0' || s[0] == '\n') return 1;
    return (strcasecmp(s, "NULL") == 0 || strcasecmp(s, "NONE") == 0) ? 1 : 0;
}

int is_float_number(const char* s)
{
    if (s == nullptr) return 0;
    // No exponent is accepted, so "1e3" gives 0, while "3.14" and "-2" give 1.
    if (*s == '+' || *s == '-') ++s;
    int dots = 0;
    for (; *s; ++s) {
        if (*s == '.') {
            if (++dots > 1) return 0;
        } else if (*s < '0' || *s > '9') {
            return 0;
        }
    }
    return 1;
}

bool is_number_text(const char* word, bool decimal)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* p = word;
    if (*p == '+' || *p == '-') p++;
    int digits = 0;
    // digits counts integer and fraction digits together, so "-.5" and "5." pass while "." alone
    // does not.
    for (; digit(*p); p++) digits++;
    if (decimal && *p == '.')
        for (p++; digit(*p); p++) digits++;
    if (digits == 0) return false;
    if (decimal && (*p == 'e' || *p == 'E')) {
        p++;
        if (*p == '+' || *p == '-') p++;
        // An exponent needs at least one digit: "2e" and "2e+" fail.
        if (!digit(*p)) return false;
        while (digit(*p)) p++;
    }
    // Any byte left over, such as a trailing space or a unit, means the word is not a number.
    return *p == '\0';
}

size_t strlcpy(char* dst, const char* src)
{
    const size_t len = std::strlen(src);
    // A length equal to ZK_TEXT_BUFFER would leave no room for the terminating zero, hence >=.
    if (len >= (size_t)ZK_TEXT_BUFFER) {
        char reason[160];
        std::snprintf(reason, sizeof reason, "a text of %zu characters does not fit a name buffer of %d bytes", len,
                      ZK_TEXT_BUFFER);
        zk_fatal("strlcpy", "str_utils", __LINE__, reason);
    }
    // The whole buffer is cleared, so bytes after the text are zero too; dst must hold
    // ZK_TEXT_BUFFER bytes.
    std::memset(dst, 0, ZK_TEXT_BUFFER);
    std::memcpy(dst, src, len + 1);
    return len;
}

// ---- reading lines and searching text files

bool read_full_line(FILE* fp, std::string& line)
{
    line.clear();
    int c;
    while ((c = std::getc(fp)) != EOF) {
        // The break is kept in line, so a caller can tell a last line that has none.
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    // A last line without a break still returns true; false comes only when no byte was read.
    return !line.empty();
}

bool read_line_head(FILE* fp, std::string& head, size_t keep, bool& cut)
{
    head.clear();
    cut = false;
    int c = 0;
    bool any = false;
    // Example: keep 4 on "abcdef\n" gives head "abcd"; the next byte 'e' sets cut and the rest
    // "f\n" is read past. On "abcd\n" the break follows at once and cut stays false.
    while (head.size() < keep && (c = getc_unlocked(fp)) != EOF) {
        any = true;
        if (c == '\n') return true;
        head.push_back(static_cast<char>(c));
    }
    // The end came before keep bytes; any tells whether the line had any bytes at all.
    if (c == EOF) return any;
    // The kept part is full: a line break or the end may follow at once.
    c = getc_unlocked(fp);
    if (c == EOF) return any;
    if (c == '\n') return true;
    cut = true;
    // The rest is read in pieces; a piece is cleared first, so a line break
    // in it is the one that ended the line (a line may hold zero bytes).
    char piece[1 << 16];
    for (;;) {
        std::memset(piece, 0, sizeof piece);
        // An end of file inside a long last line still counts as that line read.
        if (std::fgets(piece, sizeof piece, fp) == nullptr) return true;
        if (std::memchr(piece, '\n', sizeof piece - 1) != nullptr) return true;
    }
}

namespace {

// Searches at most max_lines lines (all when negative) from the file's start.
int64_t find_line_from_start(FILE* fp, const char* pattern, long long max_lines)
{
    // The search starts at offset 0 wherever the caller left the file.
    if (ftello(fp) != 0) std::rewind(fp);
    std::string line;
    for (long long read = 0; max_lines < 0 || read < max_lines; ++read) {
        // The offset is taken before the read, so a match can seek back to the start of its line
        // and the next read returns that line.
        const off_t at = ftello(fp);
        if (!read_full_line(fp, line)) break;
        if (std::strstr(line.c_str(), pattern) != nullptr) {
            fseeko(fp, at, SEEK_SET);
            return (int64_t)at;
        }
    }
    return -1;
}

} // namespace

int64_t FILE_find_str_line(FILE* fp, const char* pattern) { return find_line_from_start(fp, pattern, -1); }

int64_t FILE_Nfind_str_line(FILE* fp, const char* pattern, int N)
{
    // A negative N searches nothing and leaves the file where it was; otherwise N + 1 lines are
    // read, so N 0 checks only the first.
    return N < 0 ? -1 : find_line_from_start(fp, pattern, (long long)N + 1);
}

int f_Nfind_str_line(const char* path, const char* pattern, int N)
{
    FILE* fp = fopen_regular_read(path);
    // zk_open_read_failed ends the run, so fp is usable below.
    if (fp == nullptr) zk_open_read_failed("f_Nfind_str_line", "str_utils", __LINE__, path);
    std::string line;
    int found = -1;
    // k runs from 0 to N, which covers N + 1 lines, and a match on line k is reported as k + 1.
    for (int k = 0; k <= N; ++k) {
        if (!read_full_line(fp, line)) break;
        if (std::strstr(line.c_str(), pattern) != nullptr) {
            found = k + 1;
            break;
        }
    }
    std::fclose(fp);
    return found;
}

// ---- file-name suffixes

int get_file_suffixn(const char* name, const char* suffix)
{
    const size_t ln = std::strlen(name), ls = std::strlen(suffix);
    // A name equal to the suffix does not count: ".mrc" against ".mrc" gives 0, while "a.mrc"
    // gives 4.
    if (ln <= ls) return 0;
    return std::strcmp(name + (ln - ls), suffix) == 0 ? (int)ls : 0;
}

int replace_file_suffix(char* dst, const char* new_suffix, const char* name, const char* old_suffix)
{
    // Built apart from dst, so dst may be name itself.
    std::string out(name, std::strlen(name) - (size_t)get_file_suffixn(name, old_suffix));
    // Example: "mic.mrc" with old ".mrc" and new ".box" gives "mic.box"; "mic.tif" keeps its
    // ending and gives "mic.tif.box".
    out += new_suffix;
    if (out.size() >= (size_t)ZK_TEXT_BUFFER) {
        char reason[160];
        std::snprintf(reason, sizeof reason, "the file name of %zu characters does not fit a name buffer of %d bytes",
                      out.size(), ZK_TEXT_BUFFER);
        zk_fatal("replace_file_suffix", "str_utils", __LINE__, reason);
    }
    // The copy comes only after the size check, so a name that does not fit leaves dst as it was.
    std::memset(dst, 0, ZK_TEXT_BUFFER);
    std::memcpy(dst, out.c_str(), out.size() + 1);
    return 0;
}
