// STAR tables: header labels and "#N" column numbers, the known-label index,
// comments, unknown labels, data-line positioning and counting, the
// micrograph-name column, the particle STAR writer, and real files.
#include "io/starfile.h"

#include "io_test_util.h"
#include "../tls_destructors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace iotest;

namespace {

// Writes the given text into a file named name inside a fresh temporary directory, so each case
// gets its own file; path is only usable while this object, and with it dir, is alive.
struct Table {
    TempDir dir;
    std::string path;
    explicit Table(const std::string& text, const char* name = "t.star")
    {
        path = dir.file(name);
        write_text(path, text);
    }
};

// Allocates an empty StarHead and fills it from the file's header; callers release it with
// std::free once they have checked count, keyword and number.
StarHead* head_of(const std::string& path)
{
    StarHead* h = star_head_new();
    starf_read_head(path.c_str(), h);
    return h;
}

ParticleInfoIndex index_of(const std::string& path)
{
    ParticleInfoIndex ix;
    set_info_index_from_starf(path.c_str(), &ix);
    return ix;
}

// Returns the first n micrograph names, where n is the row count from get_lineN_from_starf, and
// optionally passes n out. The block is expected to hold n entries followed by an empty string,
// and to be released with a single std::free; with three rows, block[0..2] are names and block[3]
// is "".
std::vector<std::string> names_of(const std::string& path, int* n_rows = nullptr)
{
    const int n = get_lineN_from_starf(path.c_str());
    if (n_rows) *n_rows = n;
    char** block = get_all_micrographs_from_ctfstar(path.c_str());
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(block[i]);
    EXPECT_STREQ(block[n], "");
    std::free(block);
    return out;
}

// Rest of the stream from its position.
std::string rest_of(FILE* f)
{
    // Reads byte by byte to EOF, so the result shows exactly where star_set_pointer left the
    // stream, including any blank lines and comments after that point.
    std::string s;
    int c;
    while ((c = std::fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    return s;
}

} // namespace

// The known-label table holds 228 entries, indexed 0 to 227, and ends with an empty string. Every
// entry starts with "_rln", and _rlnDataDimensionality appears twice. Lookup must match exactly: a
// different case or a trailing blank gives 0, and so do labels absent from the table, such as
// _rlnCtfBfactor and _rlnOpticsGroup.
TEST(StarKeywords, TableOfKnownLabels)
{
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[0], "_rlnComment");
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[227], "_rlnSpectralIndex");
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[228], "");
    int twice = 0;
    for (int i = 0; i < 228; ++i) {
        EXPECT_EQ(std::strncmp(STAR_HEAD_KEYWORDS[i], "_rln", 4), 0) << i;
        twice += std::strcmp(STAR_HEAD_KEYWORDS[i], "_rlnDataDimensionality") == 0;
    }
    EXPECT_EQ(twice, 2);
    const struct { const char* label; int known; } cases[] = {
        {"_rlnMicrographName", 1}, {"_rlnmicrographname", 0}, {"_rlnCtfBfactor", 0}, {"_rlnAutopickFigureOfMerit", 1},
        {"_rlnKullbackLeibnerDivergence", 1}, {"", 0}, {"_rlnMicrographName ", 0}, {"_rlnOpticsGroup", 0}};
    for (const auto& c : cases) EXPECT_EQ(is_star_head_keyword(c.label), c.known) << c.label;
}

TEST(StarHeader, LabelsAndColumnNumbers)
{
    // Each case gives header text, the number of label lines expected in StarHead, and the
    // expected micrograph and defocus columns. The column comes from "#N", not from the label's
    // position. A label without "#N" ends the header, so the following _rlnDefocusV is never read.
    // An unknown label is still counted but sets no field. "#0" and "#x" are counted but leave
    // their fields at 0. For a repeated label, the later number wins. A data line before any label
    // gives an empty header.
    const struct { const char* what; const char* text; int count; int mic; int defu; int defv; } cases[] = {
        {"plain", "data_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\na.mrc 1\n", 2, 1, 2, 0},
        {"column from #N", "data_\nloop_\n_rlnDefocusU #2\n_rlnMicrographName #1\na.mrc 1\n", 2, 1, 2, 0},
        {"data_ with a name, trailing blanks", "data_images  \nloop_ \n_rlnMicrographName #1 \n_rlnDefocusU #2 x\n",
         2, 1, 2, 0},
        {"TAB separated", "data_\nloop_\n_rlnMicrographName\t#1\n_rlnDefocusV\t#2\n", 2, 1, 0, 2},
        {"label without #N ends the header",
         "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU\n_rlnDefocusV #3\n", 1, 1, 0, 0},
        {"no #N at all", "data_\nloop_\n_rlnMicrographName\n_rlnDefocusU\na.mrc 1\n", 0, 0, 0, 0},
        {"unknown label is passed over", "data_\nloop_\n_rlnMicrographName #1\n_rlnFooBar #2\n_rlnDefocusV #3\n", 3,
         1, 0, 3},
        {"comments anywhere", "# version 30001\n\ndata_\n# a note\nloop_\n_rlnMicrographName #1\n  # between\n"
                              "_rlnDefocusU #2\na.mrc 1\n", 2, 1, 2, 0},
        {"#0 is absent", "data_\nloop_\n_rlnMicrographName #0\n_rlnDefocusU #x\n", 2, 0, 0, 0},
        {"later label overwrites", "loop_\n_rlnDefocusU #1\n_rlnDefocusU #2\n", 2, 0, 2, 0},
        {"data line first", "a.mrc 1\n_rlnDefocusU #2\n", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.text);
        StarHead* h = head_of(t.path);
        EXPECT_EQ(h->count, c.count);
        const ParticleInfoIndex ix = index_of(t.path);
        EXPECT_EQ(ix.MicrographName, c.mic);
        EXPECT_EQ(ix.DefocusU, c.defu);
        EXPECT_EQ(ix.DefocusV, c.defv);
        // None of these four labels appears in any case, so all of them must stay at 0; summing
        // them checks all four at once.
        EXPECT_EQ(ix.CoordinateX + ix.ImageName + ix.Voltage + ix.AutopickFigureOfMerit, 0);
        std::free(h);
    }
}

// keyword[] and number[] keep the order of the lines, not the order of the column numbers. The
// header scan stops after 512 lines. With data_ and loop_ using two of those lines, 510 label
// lines are kept, and the last kept one carries #510.
TEST(StarHeader, RecordsNumbersInLineOrderAndStopsAt512Lines)
{
    Table t("data_\nloop_\n_rlnDefocusU #2\n_rlnMicrographName #1\n_rlnCtfBfactor #3\n");
    StarHead* h = head_of(t.path);
    ASSERT_EQ(h->count, 3);
    EXPECT_STREQ(h->keyword[0], "_rlnDefocusU");
    EXPECT_EQ(h->number[0], 2);
    EXPECT_STREQ(h->keyword[1], "_rlnMicrographName");
    EXPECT_EQ(h->number[1], 1);
    EXPECT_STREQ(h->keyword[2], "_rlnCtfBfactor");
    EXPECT_EQ(h->number[2], 3);
    std::free(h);

    std::string big = "data_\nloop_\n";
    for (int i = 1; i <= 600; ++i) big += "_rlnVoltage #" + std::to_string(i) + "\n";
    Table b(big);
    h = head_of(b.path);
    EXPECT_EQ(h->count, 510);  // 512 lines scanned, two of them data_ and loop_
    EXPECT_EQ(h->number[509], 510);
    std::free(h);
}

TEST(StarIndex, KnownParticleLabels)
{
    ParticleInfoIndex* ix = particle_info_index_new();
    const char* labels[] = {"_rlnBfactor", "_rlnMicrographName", "_rlnImageName", "_rlnCoordinateX",
                            "_rlnCoordinateY", "_rlnVoltage", "_rlnPhaseShift", "_rlnDefocusU", "_rlnDefocusV",
                            "_rlnDefocusAngle", "_rlnSphericalAberration", "_rlnDetectorPixelSize",
                            "_rlnMagnification", "_rlnAmplitudeContrast", "_rlnCtfFigureOfMerit",
                            "_rlnCtfMaxResolution", "_rlnClassNumber", "_rlnGroupNumber", "_rlnRandomSubset",
                            "_rlnNormCorrection", "_rlnOriginX", "_rlnOriginY", "_rlnAngleRot", "_rlnAngleTilt",
                            "_rlnAnglePsi", "_rlnLogLikeliContribution", "_rlnNrOfSignificantSamples",
                            "_rlnMaxValueProbDistribution", "_rlnAutopickFigureOfMerit"};
    // Pins the index to 29 four-byte fields laid out in the order of labels[], so fields[i] can be
    // read as the field that labels[i] sets.
    static_assert(sizeof(ParticleInfoIndex) == 29 * 4, "29 label fields");
    // Label i is given column i+1, so a label routed to the wrong field shows up as a mismatched
    // value in the loop below.
    for (int i = 0; i < 29; ++i) set_info_index_from_keyword_number(labels[i], i + 1, ix);
    // _rlnCtfBfactor is not one of the 29 labels, so its 99 must change no field, and a lookup for
    // it returns 0.
    set_info_index_from_keyword_number("_rlnCtfBfactor", 99, ix);
    const int32_t* fields = reinterpret_cast<const int32_t*>(ix);
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(fields[i], i + 1) << labels[i];
        EXPECT_EQ(get_info_index_from_keyword(labels[i], ix), i + 1);
    }
    EXPECT_EQ(get_info_index_from_keyword("_rlnCtfBfactor", ix), 0);
    // Re-initialising the index must reset all 29 fields to 0.
    particle_info_index_init(ix);
    for (int i = 0; i < 29; ++i) EXPECT_EQ(fields[i], 0);
    std::free(ix);

    ParticleInfo info;
    // Fixes the defaults that particle_info_init gives to a particle before any column is read,
    // including an empty micrograph name.
    particle_info_init(&info);
    EXPECT_EQ(info.DefocusU, 20000.f);
    EXPECT_EQ(info.Magnification, 78652.f);
    EXPECT_EQ(info.RandomSubset, 1);
    EXPECT_EQ(info.NrOfSignificantSamples, 100);
    EXPECT_EQ(info.AutopickFigureOfMerit, 0.3f);
    EXPECT_STREQ(info.MicrographName, "");
}

TEST(StarRows, PositioningAndCounting)
{
    // Three rows, r0, r1 and r2, are separated by a comment line and a blank line; neither is
    // counted as a row. r1 has fewer words than the three labels and r2 has more.
    Table t("# version 30001\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
            "r0 1 2\n# comment between rows\nr1 1\n\nr2 1 2 3\n");
    FILE* f = std::fopen(t.path.c_str(), "r");
    // Row index k leaves the stream at the start of the k-th data line. An index equal to the row
    // count (3 here) leaves it at EOF, so nothing is left to read.
    star_set_pointer(f, 0);
    EXPECT_EQ(rest_of(f).rfind("r0 1 2\n", 0), 0u);
    star_set_pointer(f, 1);
    EXPECT_EQ(rest_of(f), "r1 1\n\nr2 1 2 3\n");
    star_set_pointer(f, 2);
    EXPECT_EQ(rest_of(f), "r2 1 2 3\n");
    star_set_pointer(f, 3);
    EXPECT_EQ(rest_of(f), "");
    // The count is 3 even though the stream is at EOF, so get_lineN_from_star does not count from
    // the stream's current position.
    EXPECT_EQ(get_lineN_from_star(f), 3);
    std::fclose(f);
    int n = 0;
    const std::vector<std::string> names = names_of(t.path, &n);
    EXPECT_EQ(n, 3);
    // the two-word row is skipped, the four-word row is read from its first three words
    EXPECT_EQ(names, (std::vector<std::string>{"r0", "r2", ""}));
}

TEST(StarRows, OneColumnTables)
{
    // In a one-column table, a trailing blank line is not a row. CRLF endings must not stay on the
    // names, and "#" lines are skipped. A final "NONE" with no newline is not counted. Without a
    // name column, or with a column number beyond the row's words, each row's name is "".
    const struct { const char* what; const char* text; std::vector<std::string> names; } cases[] = {
        {"final empty line", "data_\nloop_\n_rlnMicrographName #1\na.mrc\nb.mrc\n\n", {"a.mrc", "b.mrc"}},
        {"comments, CRLF", "data_\nloop_\n_rlnMicrographName #1\r\na.mrc\r\n# c.mrc\nb.mrc\n", {"a.mrc", "b.mrc"}},
        {"NONE as the last line without a newline", "data_\nloop_\n_rlnMicrographName #1\nb.mrc\nNONE", {"b.mrc"}},
        {"no name column", "data_\nloop_\n_rlnDefocusU #1\n1\n2\n", {"", ""}},
        {"column number beyond the row", "data_\nloop_\n_rlnMicrographName #2\na.mrc\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.text);
        EXPECT_EQ(names_of(t.path), c.names);
    }
}

TEST(StarRows, HeaderLikeLinesAreNotRows)
{
    char w0[] = "data_x", w1[] = "loop_", w2[] = "_rlnDefocusU", w3[] = "#2", w4[] = "a.mrc", w5[] = "#", w6[] = "_rlnFoo";
    char* a[] = {w0};
    char* b[] = {w1};
    char* c[] = {w2, w3};
    char* d[] = {w4, w3};
    char* e[] = {w5, w4};
    char* f[] = {w6, w3};
    char* g[] = {w2};
    // Lines starting with data_ or loop_, label lines with or without "#N", comment lines and
    // empty word lists all count as header lines (1). Only a line whose first word is data, such
    // as "a.mrc #2", gives 0. Because of this, blank lines are never taken for rows.
    EXPECT_EQ(is_words_starhead(a, 1), 1);
    EXPECT_EQ(is_words_starhead(b, 1), 1);
    EXPECT_EQ(is_words_starhead(c, 2), 1);
    EXPECT_EQ(is_words_starhead(g, 1), 1);
    EXPECT_EQ(is_words_starhead(d, 2), 0);
    EXPECT_EQ(is_words_starhead(e, 2), 1);  // comment
    EXPECT_EQ(is_words_starhead(f, 2), 1);  // unknown label with its column
    EXPECT_EQ(is_words_starhead(nullptr, 0), 1);
    // The result is the length of a lower-case ".star" suffix (5). It is 0 for "a.STAR" and for
    // "star", which has no dot.
    EXPECT_EQ(get_starf_suffixn("a.star"), 5);
    EXPECT_EQ(get_starf_suffixn(".star"), 5);
    EXPECT_EQ(get_starf_suffixn("a.STAR"), 0);
    EXPECT_EQ(get_starf_suffixn("star"), 0);
}

TEST(StarWriter, ParticleTableReadsBack)
{
    TempDir dir;
    const std::string p = dir.file("mic_0001_local.star");
    FILE* f = std::fopen(p.c_str(), "w+");
    // A head with no rows: it starts with a newline, lists 14 labels numbered 1 to 14, and
    // get_lineN_from_starf must then report 0 rows.
    particle_star_write_head(f);
    std::fclose(f);
    const std::string head =
        "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCoordinateX #2\n_rlnCoordinateY #3\n_rlnVoltage #4\n"
        "_rlnDefocusU #5\n_rlnDefocusV #6\n_rlnDefocusAngle #7\n_rlnSphericalAberration #8\n"
        "_rlnDetectorPixelSize #9\n_rlnCtfFigureOfMerit #10\n_rlnMagnification #11\n_rlnAmplitudeContrast #12\n"
        "_rlnAutopickFigureOfMerit #13\n_rlnPhaseShift #14\n";
    const std::vector<unsigned char> b = read_bytes(p);
    EXPECT_EQ(std::string(b.begin(), b.end()), head);
    StarHead* h = head_of(p);
    ASSERT_EQ(h->count, 14);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(h->number[i], i + 1);
    std::free(h);
    EXPECT_EQ(get_lineN_from_starf(p.c_str()), 0);

    f = std::fopen(p.c_str(), "w+");
    particle_star_write_head(f);
    // The arguments are not in column order. After x and y they run defocus U, defocus V, angle,
    // voltage, Cs, amplitude contrast, magnification, pixel size, CTF merit, autopick merit, phase
    // shift. Voltage 300 is the fifth argument after the name but is written as column 4, and
    // 50000 is written as column 11.
    particle_star_write_oneline(f, "mic_0001.mrc", 512, 1024, 21000.5f, 20500.25f, 45.f, 300.f, 2.7f, 0.1f, 50000.f,
                                5.f, 0.25f, 0.75f, 90.f);
    // Trace of the order above: the arguments 1..11 come out as 4 1 2 3 5 8 9 7 6 10 11. Each
    // number is printed with six decimals and right-aligned, so negative coordinates keep the
    // columns in line.
    particle_star_write_oneline(f, "mic_0001.mrc", -3, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    // Writing the head again overwrites the start of the file.
    particle_star_write_head(f);
    // The file holds one head followed by both rows, so writing the head again rewrote the same
    // bytes at the start and left the rows in place.
    std::fclose(f);
    const std::vector<unsigned char> b2 = read_bytes(p);
    const std::string text(b2.begin(), b2.end());
    const std::string row1 = "mic_0001.mrc   512.000000  1024.000000   300.000000 21000.500000 20500.250000    "
                             "45.000000     2.700000     5.000000     0.250000 50000.000000     0.100000     "
                             "0.750000    90.000000\n";
    EXPECT_EQ(text, head + row1 +
                        "mic_0001.mrc    -3.000000     7.000000     4.000000     1.000000     2.000000     "
                        "3.000000     5.000000     8.000000     9.000000     7.000000     6.000000    10.000000    "
                        "11.000000\n");
    // Reading the written file back must give the column numbers that the writer put in the head.
    const ParticleInfoIndex ix = index_of(p);
    EXPECT_EQ(ix.MicrographName, 1);
    EXPECT_EQ(ix.CoordinateX, 2);
    EXPECT_EQ(ix.Voltage, 4);
    EXPECT_EQ(ix.Magnification, 11);
    EXPECT_EQ(ix.AutopickFigureOfMerit, 13);
    EXPECT_EQ(ix.PhaseShift, 14);
    EXPECT_EQ(names_of(p), (std::vector<std::string>{"mic_0001.mrc", "mic_0001.mrc"}));
}

TEST(StarFiles, OpenFailureEndsTheRun)
{
    // Failing to open the file ends the process with exit code 1. stdout_to_stderr makes the
    // message that was printed to stdout reach the stderr text matched here. The parentheses are
    // escaped for the regular expression, and any source line number is accepted.
    EXPECT_EXIT((stdout_to_stderr(), get_lineN_from_starf("/nonexistent/x.star")), testing::ExitedWithCode(1),
                "Cannot open file /nonexistent/x.star. Permission denied or wrong file name.\nError in function "
                "get_lineN_from_starf\\(\\), file starfile on line [0-9]+: open file /nonexistent/x.star failed: No "
                "such file or directory! Exit now!");
}

// ---------------------------------------------------------------- real files

namespace {

// Rows and a column's words of a one-table file, parsed independently: every
// non-blank line after the last label line, split on blanks and TABs.
std::vector<std::vector<std::string>> rows_after_labels(const std::string& path)
{
    // Works on the raw bytes, independently of the reader. last_label holds the count of lines up
    // to and including the last "_rln" line, so the scan starts on the line just after it.
    const std::vector<unsigned char> b = read_bytes(path);
    std::istringstream in(std::string(b.begin(), b.end()));
    std::vector<std::string> lines;
    std::string l;
    size_t last_label = 0;
    while (std::getline(in, l)) {
        lines.push_back(l);
        if (l.rfind("_rln", 0) == 0) last_label = lines.size();
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = last_label; i < lines.size(); ++i) {
        std::istringstream ws(lines[i]);
        std::vector<std::string> words;
        std::string w;
        while (ws >> w) words.push_back(w);
        // Blank lines and lines whose first word starts with "#" are not rows, matching the
        // reader's rules.
        if (!words.empty() && words[0][0] != '#') rows.push_back(words);
    }
    return rows;
}

} // namespace

TEST(StarRealFiles, TabSeparatedCtfTable)
{
    // A TAB-separated table with 10 labels, where voltage is column 1 and the micrograph name is
    // column 10. The name of each of the 30 rows must equal that row's tenth word.
    const std::string p = testdata("star/topaz/ctf_params.star");
    if (!testdata_has("star/topaz/ctf_params.star")) GTEST_SKIP() << "no test data";
    StarHead* h = head_of(p);
    EXPECT_EQ(h->count, 10);
    std::free(h);
    const ParticleInfoIndex ix = index_of(p);
    EXPECT_EQ(ix.Voltage, 1);
    EXPECT_EQ(ix.DefocusU, 2);
    EXPECT_EQ(ix.MicrographName, 10);
    const auto rows = rows_after_labels(p);
    ASSERT_EQ(rows.size(), 30u);
    int n = 0;
    const std::vector<std::string> names = names_of(p, &n);
    EXPECT_EQ(n, 30);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(names[i], rows[i][9]);
}

TEST(StarRealFiles, ParticleTablesWithUnknownLabelsAndComments)
{
    // For each file: the expected label count, the name, X-coordinate and voltage columns, and the
    // expected row count of the first table, where 0 means that count is not checked.
    const struct { const char* rel; int count; int mic; int coordx; int voltage; int nrows; } cases[] = {
        {"star/aspire/sample_particles_relion30.star", 29, 7, 1, 8, 0},
        {"star/aspire/sample_incomplete_ctf_params.star", 28, 7, 1, 0, 0},
        {"star/cryodrgn/FinalRefinement-OriginalParticles-PfCRT.star", 22, 16, 5, 22, 5},
        {"star/cryodrgn/relion31.v2.star", 26, 4, 1, 0, 0},
    };
    int seen = 0;
    for (const auto& c : cases) {
        if (!testdata_has(c.rel)) continue;
        ++seen;
        SCOPED_TRACE(c.rel);
        const std::string p = testdata(c.rel);
        StarHead* h = head_of(p);
        EXPECT_EQ(h->count, c.count);
        std::free(h);
        const ParticleInfoIndex ix = index_of(p);
        EXPECT_EQ(ix.MicrographName, c.mic);
        EXPECT_EQ(ix.CoordinateX, c.coordx);
        EXPECT_EQ(ix.Voltage, c.voltage);
        // The first table's rows, by an independent parse of the rows that
        // follow the first table's labels.
        const std::vector<unsigned char> b = read_bytes(p);
        std::istringstream in(std::string(b.begin(), b.end()));
        std::string l;
        std::vector<std::string> first_rows;
        // in_labels turns true at the first label line, and done stops the scan at the next data_
        // block. This way only the rows of the first table are collected, and comments and blank
        // lines are skipped.
        bool in_labels = false, done = false;
        while (!done && std::getline(in, l)) {
            const bool label = l.rfind("_rln", 0) == 0;
            if (label) in_labels = true;
            else if (in_labels) {
                std::istringstream ws(l);
                std::string w;
                std::vector<std::string> words;
                while (ws >> w) words.push_back(w);
                if (words.empty() || words[0][0] == '#') continue;
                if (words[0].rfind("data_", 0) == 0) done = true;
                else if (static_cast<int>(words.size()) >= c.count) first_rows.push_back(words[c.mic - 1]);
            }
        }
        if (c.nrows) {
            EXPECT_EQ(first_rows.size(), size_t(c.nrows));
        }
        int n = 0;
        const std::vector<std::string> names = names_of(p, &n);
        // The reader may return more names than this parse finds, so only the first
        // first_rows.size() names are compared.
        ASSERT_GE(n, static_cast<int>(first_rows.size()));
        for (size_t i = 0; i < first_rows.size(); ++i) EXPECT_EQ(names[i], first_rows[i]) << i;
    }
    // The test is skipped only when none of the data files is present; any one present file is
    // enough to run it.
    if (seen == 0) GTEST_SKIP() << "no test data";
}

TEST(StarRealFiles, OpticsBlockFirstAndLabelsWithoutNumbers)
{
    if (testdata_has("star/aspire/sample_particles_relion31.star")) {
        const std::string p = testdata("star/aspire/sample_particles_relion31.star");
        // The optics block comes first; the table read is the particle block
        // that holds _rlnMicrographName, and it ends with the file.
        StarHead* h = head_of(p);
        EXPECT_EQ(h->count, 26);
        EXPECT_STREQ(h->keyword[0], "_rlnCoordinateX");
        EXPECT_STREQ(h->keyword[25], "_rlnRandomSubset");
        std::free(h);
        const ParticleInfoIndex ix = index_of(p);
        EXPECT_EQ(ix.MicrographName, 7);
        EXPECT_EQ(ix.DefocusU, 11);
        EXPECT_EQ(ix.Voltage, 0);  // an optics-block label
        FILE* f = std::fopen(p.c_str(), "r");
        // Row index 1 must land on the second particle row, recognised by its two coordinates.
        star_set_pointer(f, 1);
        EXPECT_EQ(rest_of(f).rfind("309.284206  1133.439578", 0), 0u);
        std::fclose(f);
        EXPECT_EQ(get_lineN_from_starf(p.c_str()), 17);
    }
    if (testdata_has("star/cryodrgn/relion5.star")) {
        // Optics first: the particle block with the micrograph names is read.
        const ParticleInfoIndex ix = index_of(testdata("star/cryodrgn/relion5.star"));
        EXPECT_EQ(ix.MicrographName, 7);
        EXPECT_EQ(ix.DefocusU, 11);
        EXPECT_EQ(ix.Voltage, 0);
    }
    // These files list labels without "#N", so, as in the "no #N at all" case, they give an empty
    // header and no rows.
    const char* unnumbered[] = {"star/aspire/sample_relion_coord.star", "star/aspire/sample_relion_autopick.star",
                                "star/cryodrgn/relion31.6opticsgroups.star"};
    int seen = 0;
    for (const char* rel : unnumbered) {
        if (!testdata_has(rel)) continue;
        ++seen;
        StarHead* h = head_of(testdata(rel));
        EXPECT_EQ(h->count, 0) << rel;
        std::free(h);
        EXPECT_EQ(get_lineN_from_starf(testdata(rel).c_str()), 0) << rel;
    }
    if (seen == 0) GTEST_SKIP() << "no test data";
}

TEST(StarTable, MicrographTableAfterAnOpticsBlock)
{
    // RELION 3.1 and later: an optics block first, then the micrograph table,
    // which is read wherever it stands; a later block ends it.
    const std::string optics = "# version 30001\n\ndata_optics\n\nloop_\n_rlnOpticsGroup #1\n_rlnVoltage #2\n"
                               "_rlnAmplitudeContrast #3\n1 300.0 0.1\n2 200.0 0.07\n\n";
    const std::string mics = "# version 30001\n\ndata_micrographs\n\nloop_\n_rlnMicrographName #1\n"
                             "_rlnOpticsGroup #2\n_rlnDefocusU #3\n_rlnDefocusV #4\na.mrc 1 10000 9000\n"
                             "b.mrc 2 12000 11000\n\n";
    const std::string later = "data_other\n\nloop_\n_rlnMicrographName #1\nz.mrc\ny.mrc\n";
    Table t(optics + mics + later);
    StarHead* h = head_of(t.path);
    // The header is the micrograph block's four labels, starting with _rlnMicrographName. The
    // optics block's _rlnVoltage is left at 0.
    EXPECT_EQ(h->count, 4);
    EXPECT_STREQ(h->keyword[0], "_rlnMicrographName");
    std::free(h);
    const ParticleInfoIndex ix = index_of(t.path);
    EXPECT_EQ(ix.MicrographName, 1);
    EXPECT_EQ(ix.DefocusV, 4);
    EXPECT_EQ(ix.Voltage, 0);
    int n = 0;
    const std::vector<std::string> names = names_of(t.path, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(names[0], "a.mrc");
    EXPECT_EQ(names[1], "b.mrc");
    FILE* f = std::fopen(t.path.c_str(), "r");
    star_set_pointer(f, 1);
    EXPECT_EQ(rest_of(f).rfind("b.mrc 2 12000 11000\n\ndata_other", 0), 0u);
    // Index 2 is one past the last row, so the stream skips the blank line and stops at
    // "data_other".
    star_set_pointer(f, 2);  // past the table's last row: at the next block
    EXPECT_EQ(rest_of(f).rfind("data_other", 0), 0u);
    std::fclose(f);

    // Without a block that names micrographs the file is one table, as before.
    Table single(optics);
    StarHead* s = head_of(single.path);
    EXPECT_EQ(s->count, 3);
    std::free(s);
    EXPECT_EQ(get_lineN_from_starf(single.path.c_str()), 2);
}

TEST(StarTable, LongLinesAndNamesAreReadWhole)
{
    // A row longer than a line buffer keeps its name whole and makes one row.
    const std::string name = "dir/" + std::string(1000, 'm') + ".mrc";
    const std::string pad(300, '0');
    Table t("data_\nloop_\n_rlnDefocusU #1\n_rlnDefocusV #2\n_rlnMicrographName #3\n" + pad + "1 " + pad + "2 " +
            name + "\nshort.mrc\n9 9 b.mrc\n");
    int n = 0;
    const std::vector<std::string> names = names_of(t.path, &n);
    ASSERT_EQ(n, 3);  // three data lines, one of them too short to be a row
    EXPECT_EQ(names[0], name);
    EXPECT_EQ(names[1], "b.mrc");
    EXPECT_EQ(names[2], "");
}

// The words of a line stay valid until the thread's next call, whatever the
// length of the line, and reading them keeps no object with a destructor in
// the thread's local storage (the C library would have to record its
// destructor, and that ends the process when memory has run out).
TEST(StarRows, WordsOfALineKeepNoThreadLocalObjectWithADestructor)
{
    // Lines include a 5000-character word, a blank line and a double blank between words. A fifth
    // call, made after the last line, must give 0 words, as the blank line does.
    const std::string long_word(5000, 'w');
    Table t("a 1 2\n" + long_word + " x\n\nlast  3\n");
    // The counter's value before any reads. Any destructor registered for thread-local storage by
    // the reads below would raise it.
    const long before = tls_destructors::registered().load();
    std::vector<std::vector<std::string>> seen;
    std::thread reader([&] {
        FILE* f = std::fopen(t.path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        for (int line = 0; line < 5; ++line) {
            char* words[4] = {nullptr, nullptr, nullptr, nullptr};
            const int n = read_words_from_star_line(words, 4, f);
            // The words are copied at once because the next call on this thread makes the previous
            // pointers invalid.
            seen.emplace_back(words, words + n);
        }
        std::fclose(f);
    });
    reader.join();
    // The calling thread's own buffer too.
    FILE* f = std::fopen(t.path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char* words[4] = {nullptr, nullptr, nullptr, nullptr};
    // The first line, "a 1 2", gives three words on the main thread as well, so the main thread's
    // buffer is also checked against the counter.
    ASSERT_EQ(read_words_from_star_line(words, 4, f), 3);
    EXPECT_STREQ(words[2], "2");
    std::fclose(f);
    // Neither the reader thread nor the main thread may have registered any thread-local
    // destructor.
    EXPECT_EQ(tls_destructors::registered().load() - before, 0);
    const std::vector<std::vector<std::string>> want = {
        {"a", "1", "2"}, {long_word, "x"}, {}, {"last", "3"}, {}};
    EXPECT_EQ(seen, want);
}
