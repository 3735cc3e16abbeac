// Text and array helpers: one-block arrays, splitting, keywords, text tests,
// bounded copies, line search and file-name suffixes.
#include "common/str_utils.h"

#include "../test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs fn under gtest's stdout capture and returns what it printed. The fflush pushes out C stdio
// buffers before the capture is read.
std::string captured_stdout_of(void (*fn)(void*), void* ctx)
{
    testing::internal::CaptureStdout();
    fn(ctx);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Makes a temporary text file with the given content; removed by the fixture.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content)
    {
        // mkstemp rewrites the six X's in place, so the template goes into the writable string
        // first.
        path = test_files::scratch_root() + "/zk_str_utils_XXXXXX";
        const int fd = mkstemp(&path[0]);
        // The descriptor is wrapped in a FILE so the content can be written and closed through
        // stdio.
        FILE* f = fdopen(fd, "w");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // The file is deleted here, so a TempFile must outlive every use of its path.
    ~TempFile() { unlink(path.c_str()); }
};

// Death-test body: the run's messages go to stdout, so send them to stderr
// where the death test can match them.
void stdout_to_stderr()
{
    // Flushing first keeps output already buffered from landing on stderr. dup2 then makes fd 1 a
    // copy of fd 2, so everything printed afterwards reaches stderr.
    std::fflush(stdout);
    dup2(2, 1);
}

} // namespace

// ---------------------------------------------------------------- keywords

TEST(StrUtils, KeywordComparison)
{
    const std::string long_name(3000, 'q');
    const std::string long_arg = "--" + long_name;
    // One or two leading dashes, then the whole name compared without regard to case. No dash,
    // three dashes, a space, a prefix, a longer word or '-' for '_' all fail. A bare '-' or '--'
    // matches an empty name, but an empty argument does not. A 3000-character name must still
    // match in full.
    struct Case { const char* arg; const char* name; int want; } cases[] = {
        {"--GID", "gid", 1}, {"-gid", "gid", 1}, {"-Gid", "gid", 1}, {"--gid", "GID", 1},
        {"gid", "gid", 0}, {"---gid", "gid", 0}, {"--gi", "gid", 0}, {"--gidx", "gid", 0},
        {"- gid", "gid", 0}, {"--help", "help", 1}, {"-", "", 1}, {"--", "", 1}, {"", "", 0},
        {"---", "", 0}, {"--box_size", "box_size", 1}, {"--box-size", "box_size", 0},
        {long_arg.c_str(), long_name.c_str(), 1}, {long_arg.c_str(), "q", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(keywd_cmp(c.arg, c.name), c.want) << c.arg << " vs " << c.name;
}

TEST(StrUtils, HelpKeyword)
{
    // Accepted: 'h' or 'help' in any case after one or two dashes, with nothing more.
    struct Case { const char* arg; int want; } cases[] = {
        {"-h", 1}, {"--h", 1}, {"-help", 1}, {"--help", 1}, {"-H", 1}, {"--HELP", 1}, {"-HeLp", 1},
        {"h", 0}, {"help", 0}, {"---help", 0}, {"-he", 0}, {"--helpme", 0}, {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_keywd_help(c.arg), c.want) << c.arg;
}

TEST(StrUtils, NullOrNoneText)
{
    // Null pointers, empty text, text starting with a line break, and the whole words NULL or none
    // in any case count as null. A single space does not.
    struct Case { const char* s; int want; } cases[] = {
        {nullptr, 1}, {"NULL", 1}, {"null", 1}, {"NoNe", 1}, {"none", 1}, {"", 1}, {"\n", 1},
        {"\nanything", 1}, {" ", 0}, {"NULL.star", 0}, {"NONEX", 0}, {"nul", 0}, {"a.star", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_str_null(c.s), c.want) << (c.s ? c.s : "(null)");
}

TEST(StrUtils, FloatNumberText)
{
    // Only the characters are checked: an optional leading sign, digits and at most one point. So
    // an empty text, a lone sign and a lone point pass, while exponents, spaces, repeated signs
    // and trailing signs do not.
    struct Case { const char* s; int want; } cases[] = {
        {"-.5", 1}, {"3.", 1}, {"+", 1}, {"-", 1}, {"", 1}, {"12", 1}, {"+0.25", 1}, {".", 1},
        {"1e5", 0}, {"1.2.3", 0}, {" 1", 0}, {"1 ", 0}, {"+-1", 0}, {"--1", 0}, {"1-", 0}, {"abc", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_float_number(c.s), c.want) << "'" << c.s << "'";
}

TEST(StrUtils, NumberText)
{
    // At least one digit is needed, and spaces, hex, inf, nan and incomplete exponents are
    // rejected. With the second argument false only signed integers pass. With true, decimals and
    // exponents pass too.
    struct Case { const char* s; bool whole, decimal; } cases[] = {
        {"0", true, true},       {"+1", true, true},     {"-12", true, true},     {"0001", true, true},
        {"1.06", false, true},   {"-.5", false, true},   {"2e4", false, true},    {"1.5E-3", false, true},
        {"3.", false, true},     {"", false, false},     {"+", false, false},     {".", false, false},
        {"1,06", false, false},  {"300kV", false, false}, {"0x1A", false, false}, {"inf", false, false},
        {"nan", false, false},   {" 3", false, false},   {"3 ", false, false},    {"1e", false, false},
        {"1e+", false, false},   {"0001.mrc", false, false}, {"./a.mrc", false, false}, {"--1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_number_text(c.s, false), c.whole) << "'" << c.s << "'";
        EXPECT_EQ(is_number_text(c.s, true), c.decimal) << "'" << c.s << "'";
    }
}

// ---------------------------------------------------------------- splitting

TEST(StrUtils, CountedInplaceSplitCutsOneTokenBeyondTheCount)
{
    char text[] = "a  b c d";
    char* tok[4] = {};
    // With count 2 the text is still cut one token further: the delimiter after 'c' becomes a
    // zero, although 'c' is not stored.
    ASSERT_EQ(strnsplit_inplace(text, " ", tok, 2), 2);
    EXPECT_STREQ(tok[0], "a");
    EXPECT_STREQ(tok[1], "b");
    // Tokens point into the text itself, not into copies.
    EXPECT_EQ(tok[0], text);
    EXPECT_EQ(tok[1], text + 3);
    // Only count slots are written, so tok[2] keeps its null.
    EXPECT_EQ(tok[2], nullptr);
    const char expect[] = {'a', 0, ' ', 'b', 0, 'c', 0, 'd', 0};
    // Of the two spaces after 'a', only the first is overwritten. Repeated delimiters act as one
    // and produce no empty token.
    EXPECT_EQ(std::memcmp(text, expect, sizeof expect), 0);
}

TEST(StrUtils, SplittersOnTypicalLines)
{
    // All splitters, with the whitespace set where they use it.
    struct Case { const char* text; const char* delim; int count; std::vector<std::string> want; } cases[] = {
        {"  mic_001.mrc\t12000.5 \r\n", " \t\n\r", -1, {"mic_001.mrc", "12000.5"}},
        {"_rlnDefocusU #3\n", " \t\n\r", 2, {"_rlnDefocusU", "#3"}},
        {"x,,y,z,", ",", -1, {"x", "y", "z"}},
        {"x,,y,z,", ",", 2, {"x", "y"}},
        {"one", " ", -1, {"one"}},
        {"one two", " ", 0, {}},
    };
    for (const Case& c : cases) {
        // A writable copy including the terminator, since the in-place forms change their input.
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        char* tok[16] = {};
        const int got = c.count < 0 ? strsplit_inplace(buf.data(), c.delim, tok)
                                    : strnsplit_inplace(buf.data(), c.delim, tok, c.count);
        ASSERT_EQ(got, (int)c.want.size()) << c.text;
        for (int i = 0; i < got; ++i) EXPECT_EQ(tok[i], c.want[i]) << c.text;

        // The copying forms give the same tokens and leave the text alone.
        char* ctok[16] = {};
        // Only ctok[0] is freed when tokens exist, so the copying forms must keep all tokens in
        // one allocation starting there.
        const int cgot = c.count < 0 ? strsplit(c.text, c.delim, ctok) : strnsplit(c.text, c.delim, ctok, c.count);
        ASSERT_EQ(cgot, (int)c.want.size()) << c.text;
        for (int i = 0; i < cgot; ++i) EXPECT_EQ(ctok[i], c.want[i]) << c.text;
        if (cgot > 0) std::free(ctok[0]);
    }
}

TEST(StrUtils, WhitespaceSplittersUseAllSixSpaceCharacters)
{
    // Space, tab, newline, carriage return, vertical tab and form feed each separate tokens, at
    // the ends as well.
    const char text[] = " a\tb\nc\rd\ve\ff ";
    const std::vector<std::string> want = {"a", "b", "c", "d", "e", "f"};
    {
        std::vector<char> buf(text, text + sizeof text);
        char* tok[8] = {};
        ASSERT_EQ(strsplit_inplace_byspace(buf.data(), tok), 6);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(tok[i], want[i]);
    }
    {
        std::vector<char> buf(text, text + sizeof text);
        char* tok[8] = {};
        // The counted whitespace form stops at 4 tokens.
        ASSERT_EQ(strnsplit_inplace_byspace(buf.data(), tok, 4), 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(tok[i], want[i]);
    }
    {
        char* tok[8] = {};
        ASSERT_EQ(strsplit_byspace(text, tok), 6);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(tok[i], want[i]);
        std::free(tok[0]);
    }
    {
        char* tok[8] = {};
        ASSERT_EQ(strnsplit_byspace(text, tok, 3), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tok[i], want[i]);
        std::free(tok[0]);
    }
}

TEST(StrUtils, CopyingSplitLeavesInputAndKeepsTokensValid)
{
    const char original[] = "  alpha beta  gamma";
    char text[sizeof original];
    std::memcpy(text, original, sizeof original);
    char* tok[4] = {};
    // With count 1 only 'alpha' is returned, after the leading spaces are skipped, and the text
    // must be unchanged byte for byte.
    ASSERT_EQ(strnsplit(text, " ", tok, 1), 1);
    EXPECT_EQ(std::memcmp(text, original, sizeof original), 0);
    std::memset(text, 'z', sizeof text - 1); // the tokens do not point into the input
    EXPECT_STREQ(tok[0], "alpha");
    std::free(tok[0]);
}

TEST(StrUtils, NothingToSplit)
{
    // Texts of delimiters only, empty texts and null texts give 0 and store nothing.
    char* const sentinel = reinterpret_cast<char*>(0x1);
    const char* texts[] = {"   ", " \t\r\n\v\f", "", nullptr};
    for (const char* t : texts) {
        char* tok[2] = {sentinel, sentinel};
        std::vector<char> buf;
        if (t) buf.assign(t, t + std::strlen(t) + 1);
        // Null text stays null for the in-place forms; otherwise they get a writable copy.
        char* w = t ? buf.data() : nullptr;
        EXPECT_EQ(strsplit(t, " \t\r\n\v\f", tok), 0);
        EXPECT_EQ(strnsplit(t, " \t\r\n\v\f", tok, 2), 0);
        EXPECT_EQ(strsplit_inplace(w, " \t\r\n\v\f", tok), 0);
        EXPECT_EQ(strnsplit_inplace(w, " \t\r\n\v\f", tok, 2), 0);
        EXPECT_EQ(strsplit_byspace(t, tok), 0);
        EXPECT_EQ(strnsplit_byspace(t, tok, 2), 0);
        EXPECT_EQ(strsplit_inplace_byspace(w, tok), 0);
        EXPECT_EQ(strnsplit_inplace_byspace(w, tok, 2), 0);
        EXPECT_EQ(tok[0], sentinel);
        EXPECT_EQ(tok[1], sentinel);
    }
    // A null or empty delimiter set splits nothing either.
    char text[] = "a b";
    char* tok[2] = {sentinel, sentinel};
    EXPECT_EQ(strsplit(text, "", tok), 0);
    // A null delimiter set given to the counted in-place form must leave the text unsplit.
    EXPECT_EQ(strnsplit_inplace(text, nullptr, tok, 2), 0);
    EXPECT_EQ(tok[0], sentinel);
    EXPECT_STREQ(text, "a b");
}

TEST(StrUtils, MissingTokenArrayIsReported)
{
    // Each case passes a null token array. The call must return 0 and print the given message on
    // stdout. Both in-place forms print a message naming strnsplit().
    struct Case { void (*call)(void*); const char* want; } cases[] = {
        {[](void*) { EXPECT_EQ(strsplit("a b", " ", nullptr), 0); },
         "Error in function strsplit()!Memory for 'dest' not allocated.\n"},
        {[](void*) { EXPECT_EQ(strnsplit("a b", " ", nullptr, 1), 0); },
         "Error in function strnsplit()!Memory for 'dest' not allocated.\n"},
        {[](void*) { char t[] = "a b"; EXPECT_EQ(strsplit_inplace(t, " ", nullptr), 0); },
         "Error in function strnsplit()!Memory for 'dest' not allocated.\n"},
        {[](void*) { char t[] = "a b"; EXPECT_EQ(strnsplit_inplace(t, " ", nullptr, 1), 0); },
         "Error in function strnsplit()!Memory for 'dest' not allocated.\n"},
        {[](void*) { EXPECT_EQ(strsplit_byspace("a b", nullptr), 0); },
         "Error in function strsplit_byspace()!Memory for 'dest' not allocated.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(captured_stdout_of(c.call, nullptr), c.want);
}

TEST(StrUtilsDeathTest, CountedWhitespaceSplitWithoutArrayEndsTheRun)
{
    // Unlike the other splitters, the counted whitespace form ends the run with status 1 on a null
    // array. Its message, also naming strnsplit(), is sent to stderr so the regex can match it
    // whole.
    EXPECT_EXIT((stdout_to_stderr(), strnsplit_byspace("a b", nullptr, 2)), testing::ExitedWithCode(1),
                "^Error in function strnsplit\\(\\)!Memory for 'dest' not allocated\\.\n$");
}

// ---------------------------------------------------------------- one-block arrays

TEST(StrUtils, TwoDimensionalBlockLayout)
{
    struct Case { int n, a, b; } cases[] = {{3, 5, 4}, {4, 7, 1}, {1, 1, 8}, {6, 3, 2}};
    for (const Case& c : cases) {
        // One block: n pointers of 8 bytes, then the rows of a*b bytes each. For n = 3, a*b = 20,
        // row 2 starts at 24 + 40 = 64 bytes from the block start.
        void** rows = malloc2d(c.n, c.a, c.b);
        ASSERT_NE(rows, nullptr);
        const char* base = reinterpret_cast<const char*>(rows);
        for (int i = 0; i < c.n; ++i)
            EXPECT_EQ(static_cast<char*>(rows[i]), base + 8 * c.n + i * c.a * c.b) << c.n << " " << i;

        // Round trip through a flat array, and clearing.
        const int row = c.a * c.b;
        std::vector<unsigned char> flat(size_t(c.n) * row), back(flat.size(), 0xEE);
        // The pattern varies with position, so a row copied to the wrong place is caught.
        for (size_t k = 0; k < flat.size(); ++k) flat[k] = (unsigned char)(k * 7 + 3);
        memcpy_1d_to_2d(rows, flat.data(), c.n, c.a, c.b);
        for (int i = 0; i < c.n; ++i)
            EXPECT_EQ(std::memcmp(rows[i], flat.data() + size_t(i) * row, row), 0);
        memcpy_2d_to_1d(back.data(), rows, c.n, c.a, c.b);
        EXPECT_EQ(back, flat);
        // empty2d_array zeroes the row data, as the all-zero copy back shows.
        empty2d_array(rows, c.n, c.a, c.b);
        memcpy_2d_to_1d(back.data(), rows, c.n, c.a, c.b);
        EXPECT_EQ(back, std::vector<unsigned char>(flat.size(), 0));
        // free2d takes the block pointer alone; rows are never freed separately.
        free2d(rows);
    }
}

TEST(StrUtils, TextListLayout)
{
    // Three 1024-byte texts after a 24-byte table of three pointers.
    char** list = strmalloc2d(3, 1024);
    ASSERT_NE(list, nullptr);
    const char* base = reinterpret_cast<const char*>(list);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i], base + 24 + i * 1024);
    strlcpy(list[2], "last.mrc");
    // strlcpy clears the whole 1024-byte destination, so writing row 0 after row 2 checks that
    // this clearing stays inside row 0.
    strlcpy(list[0], "first.mrc");
    EXPECT_STREQ(list[0], "first.mrc");
    EXPECT_STREQ(list[2], "last.mrc");
    free2d(list);
}

TEST(StrUtils, ThreeDimensionalBlockLayout)
{
    const int n = 3, m = 4, a = 5, b = 2;
    // One block: n first-level pointers, then n*m second-level pointers, then the data. For n = 3
    // and m = 4 the data starts at 24 + 96 = 120 bytes, and cell (i, j) of a*b = 10 bytes starts
    // (i*m + j)*10 bytes later.
    void*** arr = malloc3d(n, m, a, b);
    ASSERT_NE(arr, nullptr);
    const char* base = reinterpret_cast<const char*>(arr);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(reinterpret_cast<const char*>(arr[i]), base + 8 * n + 8 * i * m);
        for (int j = 0; j < m; ++j)
            EXPECT_EQ(static_cast<const char*>(arr[i][j]), base + 8 * n + 8 * n * m + (i * m + j) * a * b);
    }
    std::vector<unsigned char> flat(n * m * a * b), back(flat.size(), 0);
    for (size_t k = 0; k < flat.size(); ++k) flat[k] = (unsigned char)(k * 13 + 1);
    memcpy_1d_to_3d(arr, flat.data(), n, m, a, b);
    // Byte 3 of cell (2, 1) must match flat offset (2*4 + 1)*10 + 3 = 93.
    EXPECT_EQ(static_cast<unsigned char*>(arr[2][1])[3], flat[(2 * m + 1) * a * b + 3]);
    memcpy_3d_to_1d(back.data(), arr, n, m, a, b);
    EXPECT_EQ(back, flat);
    free3d(arr);
}

TEST(StrUtils, BlocksBeyondTwoGigabytesAreRefused)
{
    // Data of 2^31 bytes is refused with nullptr and a message: 2·2^15·2^15, 2^21·1024 and
    // 2^11·2^10·2^10 each make 2^31. Text lists report under malloc2d(), and the three-level
    // message starts with its line break instead of ending with it.
    struct Case { void (*call)(void*); const char* want; } cases[] = {
        {[](void*) { EXPECT_EQ(malloc2d(2, 1 << 15, 1 << 15), nullptr); },
         "Function 'malloc()' error in 'malloc2d()' ! Not enough memory!\n"},
        {[](void*) { EXPECT_EQ(strmalloc2d(1 << 21, 1024), nullptr); },
         "Function 'malloc()' error in 'malloc2d()' ! Not enough memory!\n"},
        {[](void*) { EXPECT_EQ(malloc3d(1 << 11, 1 << 10, 1 << 10, 1), nullptr); },
         "\nFunction 'malloc()' error in 'malloc3d()' ! Not enough memory!"},
    };
    for (const Case& c : cases) EXPECT_EQ(captured_stdout_of(c.call, nullptr), c.want);
}

// ---------------------------------------------------------------- bounded copies

TEST(StrUtils, CopyIntoNameBufferClearsItAndStaysInside)
{
    // 1023 characters plus the terminator fill a 1024-byte name buffer exactly.
    const std::string fits(1023, 'n');
    struct Case { std::string src; } cases[] = {{""}, {"micrograph_0001.mrc"}, {fits}};
    for (const Case& c : cases) {
        std::vector<char> buf(1100, 'x');
        // No size is passed: the fixed 1024-byte destination is zero-filled after the text. The
        // 'x' bytes from 1024 on show nothing beyond it is written. The copied length is returned.
        EXPECT_EQ(strlcpy(buf.data(), c.src.c_str()), c.src.size());
        EXPECT_EQ(std::string(buf.data()), c.src);
        for (size_t k = c.src.size(); k < 1024; ++k) ASSERT_EQ(buf[k], 0) << k;
        for (size_t k = 1024; k < buf.size(); ++k) ASSERT_EQ(buf[k], 'x') << k;
    }
}

TEST(StrUtilsDeathTest, CopyOfTooLongTextIsRefused)
{
    const std::string too_long(1024, 'n');
    static char buf[1024];
    // 1024 characters leave no room for the terminator, so the run ends with status 1 and a
    // message containing the limit.
    EXPECT_EXIT((stdout_to_stderr(), strlcpy(buf, too_long.c_str())), testing::ExitedWithCode(1),
                "^Error in function strlcpy\\(\\), file str_utils on line [0-9]+: .*1024.*! Exit now!\n$");
}

// ---------------------------------------------------------------- file-name suffixes

TEST(StrUtils, SuffixLength)
{
    // Returns the suffix length when the name ends with it, with exact case, and has something
    // before it; otherwise 0. So a name that is only the suffix gives 0, and so does an empty
    // suffix.
    struct Case { const char* name; const char* suffix; int want; } cases[] = {
        {"a.mrc", ".mrc", 4}, {".mrc", ".mrc", 0}, {"a.mrcs", ".mrc", 0}, {"a.MRC", ".mrc", 0},
        {"a.mrcs", ".mrcs", 5}, {"x", "", 0}, {"", "", 0}, {"b.tif", ".mrc", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(get_file_suffixn(c.name, c.suffix), c.want) << c.name << " " << c.suffix;
}

TEST(StrUtils, SuffixReplacement)
{
    // When the name ends with old_suffix and has something before it, that suffix is replaced by
    // new_suffix. Otherwise new_suffix is appended to the whole name. Only the end counts, so
    // 'dir.mrc/' keeps its '.mrc'.
    struct Case { const char* name; const char* new_suffix; const char* old_suffix; const char* want; } cases[] = {
        {"a.mrc", "_EPA.log", ".mrc", "a_EPA.log"},
        {"b.tif", "_EPA.log", ".mrc", "b.tif_EPA.log"},
        {".mrc", "_EPA.log", ".mrc", ".mrc_EPA.log"},
        {"dir.mrc/stack.mrcs", "_EPA.log", ".mrc", "dir.mrc/stack.mrcs_EPA.log"},
        {"run/mics/m1.mrcs", ".ctf", ".mrcs", "run/mics/m1.ctf"},
        {"out.star", ".star", ".star", "out.star"},
        {"out", ".star", ".star", "out.star"},
    };
    for (const Case& c : cases) {
        std::vector<char> dst(1100, 'x');
        // Returns 0. The result is zero-padded to 1024 bytes, and byte 1024 is left alone.
        EXPECT_EQ(replace_file_suffix(dst.data(), c.new_suffix, c.name, c.old_suffix), 0);
        EXPECT_STREQ(dst.data(), c.want);
        for (size_t k = std::strlen(c.want); k < 1024; ++k) ASSERT_EQ(dst[k], 0);
        EXPECT_EQ(dst[1024], 'x');

        // The name buffer itself as destination.
        char same[1024];
        strlcpy(same, c.name);
        // The destination may be the same buffer as the name.
        replace_file_suffix(same, c.new_suffix, same, c.old_suffix);
        EXPECT_STREQ(same, c.want);
    }
}

TEST(StrUtils, SuffixReplacementOfLongNames)
{
    // A result of 1023 characters fits exactly.
    const std::string name = std::string(1019, 'm') + ".mrc";
    std::vector<char> dst(1100, 'x');
    // 1019 + 4 = 1023 characters, the longest result a 1024-byte buffer holds.
    replace_file_suffix(dst.data(), std::string(1023 - 1019, 's').c_str(), name.c_str(), ".mrc");
    EXPECT_EQ(std::string(dst.data()), std::string(1019, 'm') + "ssss");
    EXPECT_EQ(dst[1023], 0);
    EXPECT_EQ(dst[1024], 'x');
}

TEST(StrUtilsDeathTest, SuffixReplacementThatDoesNotFitIsRefused)
{
    const std::string name = std::string(1020, 'm') + ".mrc";
    static char dst[1024];
    // 1020 characters plus '_EPA.log' make 1028, more than fits, so the run ends with status 1.
    EXPECT_EXIT((stdout_to_stderr(), replace_file_suffix(dst, "_EPA.log", name.c_str(), ".mrc")),
                testing::ExitedWithCode(1),
                "^Error in function replace_file_suffix\\(\\), file str_utils on line [0-9]+: .*! Exit now!\n$");
}

// ---------------------------------------------------------------- line search

TEST(StrUtils, FindLineInOpenFile)
{
    const std::string content = "first line\n# header\nProcessing done successfully.\nlast\n";
    TempFile tf(content);
    FILE* f = std::fopen(tf.path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // 'Processing' starts at byte 20: 'first line\n' is 11 bytes and '# header\n' is 9.
    const int64_t at = (int64_t)content.find("Processing");
    // Matching is case-sensitive and within one line, so a pattern spanning a line break is not
    // found. The result is the byte offset where the matching line starts.
    struct Case { const char* pattern; int64_t want; } cases[] = {
        {"Processing done successfully", at}, {"first", 0}, {"last", (int64_t)content.find("last")},
        {"processing done", -1}, {"line\n#", -1},
    };
    for (const Case& c : cases) {
        std::fseek(f, 5, SEEK_SET); // not at the start: the search rewinds
        EXPECT_EQ(FILE_find_str_line(f, c.pattern), c.want) << c.pattern;
        if (c.want >= 0) {
            // On a match the file is left at the start of that line, so the next read returns it.
            EXPECT_EQ(std::ftell(f), c.want);
        } else {
            EXPECT_EQ(std::fgetc(f), EOF); // left at its end
        }
    }
    // Limited to N + 1 lines.
    EXPECT_EQ(FILE_Nfind_str_line(f, "Processing", 1), -1);
    // 'Processing' is on the third line, so N = 2 is the smallest limit that reaches it. N = 0
    // still searches the first line.
    EXPECT_EQ(FILE_Nfind_str_line(f, "Processing", 2), at);
    EXPECT_EQ(FILE_Nfind_str_line(f, "first", 0), 0);
    std::fclose(f);
}

TEST(StrUtils, LongLinesAreSearchedWhole)
{
    // A 2000-character line is one line, and a pattern across its 1024th
    // byte is found in it.
    const std::string content = std::string(2000, 'a') + "\nneedle\n" + std::string(1020, 'b') + "pin\n";
    TempFile tf(content);
    // The named-file form returns a line number counting from 1, not an offset.
    EXPECT_EQ(f_Nfind_str_line(tf.path.c_str(), "needle", 0), -1);
    EXPECT_EQ(f_Nfind_str_line(tf.path.c_str(), "needle", 1), 2);
    EXPECT_EQ(f_Nfind_str_line(tf.path.c_str(), "bbpin", 2), 3);
    FILE* f = std::fopen(tf.path.c_str(), "r");
    // 2000 'a' bytes and a break put 'needle' at 2001. 'needle\n' adds 7 more, so the next line
    // starts at 2008.
    EXPECT_EQ(FILE_find_str_line(f, "needle"), 2001);
    EXPECT_EQ(FILE_find_str_line(f, "bbpin"), 2008);
    std::fclose(f);
}

TEST(StrUtils, ReadFullLineKeepsEveryByte)
{
    const std::string long_line = std::string(5000, 'x') + "\n";
    TempFile tf(long_line + "short\nno newline at the end");
    FILE* f = std::fopen(tf.path.c_str(), "r");
    std::string line;
    // The whole line is returned with its break, however long. A last line without a break is
    // returned as it is.
    ASSERT_TRUE(read_full_line(f, line));
    EXPECT_EQ(line, long_line);
    ASSERT_TRUE(read_full_line(f, line));
    EXPECT_EQ(line, "short\n");
    ASSERT_TRUE(read_full_line(f, line));
    EXPECT_EQ(line, "no newline at the end");
    // At end of file the result is false and the line is cleared.
    EXPECT_FALSE(read_full_line(f, line));
    EXPECT_EQ(line, "");
    std::fclose(f);
}

// Lines are read with at most keep bytes kept: a longer line is read past
// (zero bytes and all, across many pieces) and marked cut, and the next line
// starts right after its line break.
TEST(StrUtils, ReadLineHeadKeepsTheBeginningOnly)
{
    const std::string huge = std::string(300000, '\0') + "z";
    TempFile tf("short\n" + std::string(8, 'k') + "\n" + std::string(9, 'n') + "\n" + huge + "\n\nlast" +
                std::string(20, 'x'));
    FILE* f = std::fopen(tf.path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    struct Want { std::string head; bool cut; } wants[] = {
        {"short", false},
        {std::string(8, 'k'), false},          // exactly keep bytes
        {std::string(8, 'n'), true},           // one more
        {std::string(8, '\0'), true},          // 300001 bytes, zero bytes among them
        {"", false},                           // an empty line
        {"last" + std::string(4, 'x'), true},  // no line break at the end
    };
    // head and cut start stale, so each call must overwrite both. keep is 8 throughout.
    std::string head = "stale";
    bool cut = true;
    for (const Want& w : wants) {
        ASSERT_TRUE(read_line_head(f, head, 8, cut)) << w.head;
        EXPECT_EQ(head, w.head);
        EXPECT_EQ(cut, w.cut) << w.head;
    }
    // After the last line: false and an empty head.
    EXPECT_FALSE(read_line_head(f, head, 8, cut));
    EXPECT_EQ(head, "");
    std::fclose(f);
    // A final line of exactly keep bytes with no break is not marked cut, and no empty line
    // follows it.
    TempFile exact("12345678");
    f = std::fopen(exact.path.c_str(), "r");
    ASSERT_TRUE(read_line_head(f, head, 8, cut));
    EXPECT_EQ(head, "12345678");
    EXPECT_FALSE(cut);
    EXPECT_FALSE(read_line_head(f, head, 8, cut));
    std::fclose(f);
}

TEST(StrUtils, FindLineNumberInNamedFile)
{
    TempFile tf("data_\nloop_\n_rlnMicrographName #1\n_rlnPhaseShift #2\n");
    struct Case { const char* pattern; int N; int want; } cases[] = {
        {"_rlnPhaseShift", 100, 4}, {"_rlnPhaseShift", 3, 4}, {"_rlnPhaseShift", 2, -1},
        {"data_", 0, 1}, {"loop_", 0, -1}, {"_rlnCtfFigureOfMerit", 100, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(f_Nfind_str_line(tf.path.c_str(), c.pattern, c.N), c.want) << c.pattern;
}

TEST(StrUtilsDeathTest, FindLineInMissingFileEndsTheRun)
{
    // A file that cannot be opened ends the run with status 1 after two messages, both sent to
    // stderr for matching.
    EXPECT_EXIT((stdout_to_stderr(), f_Nfind_str_line("/nonexistent/zk/in.star", "x", 100)),
                testing::ExitedWithCode(1),
                "^Cannot open file /nonexistent/zk/in.star\\. Permission denied or wrong file name\\.\n"
                "Error in function f_Nfind_str_line\\(\\), file str_utils on line [0-9]+: open file failed\\.! "
                "Exit now!\n$");
}
