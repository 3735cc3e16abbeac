// Particle boxes: EMAN ".box" and STAR coordinate files, capacity, clearing,
// resizing, printing, the coordinate STAR head, and neighbour boxes.
#include "io/boxfile.h"

#include "io_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace iotest;

namespace {

// Reads a coordinate file written from text into a fresh 10240-box array.
struct Read {
    // Each Read owns its temporary directory, so the written file exists as long as the result
    // read from it.
    TempDir dir;
    // Slots start as an all -9 box so a test can tell slots the reader wrote or cleared from slots
    // it never touched.
    std::vector<PTCL_BOX> boxes;
    // The reader's return value: the number of boxes it filled.
    int n = 0;
    // Everything the reader printed to standard output, where its warnings go.
    std::string out;
    Read(const std::string& name, const std::string& text, int capacity = MAX_PTCL_BOXES)
    {
        const std::string p = dir.file(name);
        write_text(p, text);
        // The vector has max(capacity, MAX_PTCL_BOXES) + 1 slots. With capacity 100, slot 100
        // exists and must stay -9. With capacity 10300, the reader can fill all 10300 slots
        // without running past the vector.
        boxes.assign(std::max(capacity, MAX_PTCL_BOXES) + 1, PTCL_BOX{-9, -9, -9, -9, -9.f, -9, -9.f, -9.f});
        // The read runs inside stdout_of so its warnings land in out instead of the test log; n is
        // set through the reference capture.
        out = stdout_of([&] { n = read_all_ptcl_boxes(boxes.data(), capacity, p.c_str()); });
    }
};

// Compares every field exactly, floats included; the default dist of 0 is what the reader leaves,
// since a coordinate file carries no distance.
bool same_box(const PTCL_BOX& b, int x, int y, int w, int h, float score, int cls, float angle, float dist = 0.f)
{
    return b.x == x && b.y == y && b.w == w && b.h == h && b.score == score && b.cls == cls && b.angle == angle &&
           b.dist == dist;
}

} // namespace

TEST(BoxFile, EmanLinesOfFourToSevenWords)
{
    // Blank and whitespace-only lines are passed over without a warning, and words past the
    // seventh (the trailing "9 9") are ignored. The fields are x, y, w, h, score, class and angle,
    // and any that are absent read as 0.
    Read r("a.box", "100 200 64 64\n\n  \n1 2 3 4 0.5\n5 6 7 8 0.25 2\n"
                    "100 200 64 64 0.75 3 12.5 9 9\n512.75 -3.9 64 64 0 0 -45.7\n");
    ASSERT_EQ(r.n, 5);
    EXPECT_TRUE(same_box(r.boxes[0], 100, 200, 64, 64, 0.f, 0, 0.f));
    EXPECT_TRUE(same_box(r.boxes[1], 1, 2, 3, 4, 0.5f, 0, 0.f));
    EXPECT_TRUE(same_box(r.boxes[2], 5, 6, 7, 8, 0.25f, 2, 0.f));
    EXPECT_TRUE(same_box(r.boxes[3], 100, 200, 64, 64, 0.75f, 3, 12.5f));
    // Integer fields take only the integer prefix, so 512.75 reads as 512 and -3.9 as -3 (cut at
    // the point, not rounded). The angle keeps its fraction as a float.
    EXPECT_TRUE(same_box(r.boxes[4], 512, -3, 64, 64, 0.f, 0, -45.7f));
    // The reader empties the slots up to its capacity before parsing, so the slot after the last
    // box is all zeros rather than the -9 box.
    EXPECT_TRUE(same_box(r.boxes[5], 0, 0, 0, 0, 0.f, 0, 0.f));  // cleared slot
    EXPECT_EQ(r.out, "");
}

TEST(BoxFile, TooFewFieldsAreSkippedWithAWarning)
{
    Read r("bad.box", "10 20 30 40\n12 34\n50 60 70 80\n7\n");
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(r.boxes[1].x, 50);
    EXPECT_NE(r.out.find("Warning in function read_all_ptcl_boxes(), file boxfile on line "), std::string::npos);
    // One warning says how many lines were skipped, why, and where the first is.
    EXPECT_NE(r.out.find("2 lines of "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bad.box with fewer than 4 fields or a field that is not a number (unrecognized box "
                         "format), skipped (first: line 2)!"),
              std::string::npos) << r.out;
}

TEST(BoxFile, WordsWhereNumbersBelongSkipTheLine)
{
    // Every field a reader takes must begin with a number (a prefix such as
    // 512.75 or 12px still reads as 512 and 12); other lines are counted in
    // the warning of the short ones, and the good lines around them are read.
    const struct {
        const char* name;
        const char* text;
        int n;
        const char* warning;
    } cases[] = {
        {"a.box", "10 20 64 64\nsixty 62 64 64\n30 40 64 64 0.5 1 -7.5\n1 2 3 4 high\n5 6 7 8 0.1 2 nan\n"
                  "12px .5 -3 +4\n1 2 - 4\n",
         3, "4 lines of "},
        {"b.box", "1 2 3 4\n5 6 7 8 0.25 2\n", 2, nullptr},
        {"c.star", "data_\nloop_\n_rlnMicrographName #1\n_rlnCoordinateX #2\n_rlnCoordinateY #3\n"
                   "_rlnAutopickFigureOfMerit #4\nm.mrc 100 200 0.5\nm.mrc x 200 0.5\nm.mrc 300 400 1.5e-3\n"
                   "m.mrc 5 6 none\n",
         2, "2 rows of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read r(c.name, c.text);
        EXPECT_EQ(r.n, c.n) << r.out;
        if (c.warning == nullptr) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        // A position of 0 means the warning is the very first thing printed.
        EXPECT_EQ(r.out.find("Warning in function read_all_ptcl_boxes(), file boxfile on line "), 0u) << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        // Warnings for .box files count "lines"; warnings for STAR files count "rows".
        const std::string unit = std::string(c.name).find(".box") != std::string::npos ? "line" : "row";
        EXPECT_NE(r.out.find("(first: " + unit + " 2)!"), std::string::npos) << r.out;
    }
    Read e("a.box", cases[0].text);
    EXPECT_TRUE(same_box(e.boxes[0], 10, 20, 64, 64, 0.f, 0, 0.f));
    EXPECT_TRUE(same_box(e.boxes[1], 30, 40, 64, 64, 0.5f, 1, -7.5f));
    EXPECT_TRUE(same_box(e.boxes[2], 12, 0, -3, 4, 0.f, 0, 0.f));
    Read s("c.star", cases[2].text);
    // A STAR row gives x, y and the figure of merit as score. w and h stay 0 because STAR
    // coordinates carry no box size.
    EXPECT_TRUE(same_box(s.boxes[0], 100, 200, 0, 0, 0.5f, 0, 0.f));
    EXPECT_TRUE(same_box(s.boxes[1], 300, 400, 0, 0, 1.5e-3f, 0, 0.f));
}

TEST(BoxFile, CapacityIsNeverExceeded)
{
    std::string text;
    // There are 20000 lines, each with x = i and y = 2i, so a box's line can be recovered from its
    // x.
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " " + std::to_string(2 * i) + " 32 32\n";
    {
        Read r("many.box", text);
        // The standard capacity is 10240 boxes, so 20000 - 10240 = 9760 boxes are dropped and
        // counted in the warning.
        EXPECT_EQ(r.n, 10240);
        EXPECT_EQ(r.boxes[10239].x, 10239);
        EXPECT_EQ(r.boxes[10240].x, -9);  // the slot past the capacity is untouched
        // The boxes left out are announced with their number.
        EXPECT_NE(r.out.find("9760 particle boxes of "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("many.box beyond the capacity of 10240 boxes dropped!"), std::string::npos) << r.out;
    }
    {
        // A capacity below the standard one stops the read at 100 boxes and leaves slot 100
        // untouched.
        Read r("few.box", text, 100);
        EXPECT_EQ(r.n, 100);
        EXPECT_EQ(r.boxes[99].x, 99);
        EXPECT_EQ(r.boxes[100].x, -9);  // past the capacity: untouched
    }
    {
        // A capacity above the standard one warns, and every filled slot is whole.
        Read r("more.box", text, 10300);
        EXPECT_EQ(r.n, 10300);
        EXPECT_NE(r.out.find("Too many particle numbers!"), std::string::npos);
        EXPECT_TRUE(same_box(r.boxes[10299], 10299, 20598, 32, 32, 0.f, 0, 0.f, 0.f));
        EXPECT_EQ(r.boxes[10300].x, -9);
    }
    {
        // A capacity of 0 reads nothing.
        Read r("none.box", text, 0);
        EXPECT_EQ(r.n, 0);
    }
    {
        // STAR coordinates beyond the capacity are counted the same way.
        std::string star = "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n";
        // 10245 rows of "i 7" leave 10245 - 10240 = 5 dropped boxes.
        for (int i = 0; i < 10245; ++i) star += std::to_string(i) + " 7\n";
        Read r("many.star", star);
        EXPECT_EQ(r.n, 10240);
        EXPECT_NE(r.out.find("5 particle boxes of "), std::string::npos) << r.out;
    }
}

TEST(BoxFile, LongLinesAreReadWhole)
{
    // A line longer than any line buffer is one row: its tail never becomes a
    // row of its own.
    const std::string tail(1500, 'a');
    // Column 3 is a 1500-character image name, longer than any line buffer. The row still gives x
    // = 100 and y = 200, and the words after the name ("300 400 z") never become a second box.
    Read r("long.star", "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnImageName #3\n"
                        "100 200 " + tail + " 300 400 z\n5 6 img\n");
    ASSERT_EQ(r.n, 2);
    EXPECT_TRUE(same_box(r.boxes[0], 100, 200, 0, 0, 0.f, 0, 0.f));
    EXPECT_TRUE(same_box(r.boxes[1], 5, 6, 0, 0, 0.f, 0, 0.f));
    // The sixth field is 2000 sevens, far past the int range; the "9" after it is an eighth word
    // and is ignored.
    Read e("long.box", "1 2 3 4 0.5 " + std::string(2000, '7') + " 9\n300 400 64 64\n");
    ASSERT_EQ(e.n, 2);
    EXPECT_EQ(e.boxes[0].cls, 2147483647);  // an oversized integer is clamped, not wrapped
    EXPECT_TRUE(same_box(e.boxes[1], 300, 400, 64, 64, 0.f, 0, 0.f));
}

TEST(BoxFile, StarCoordinates)
{
    // Lines starting with '#' before data_ and blank lines anywhere are passed over. "7" has a
    // single column and is skipped, while the extra third column of "300 400 9" is ignored.
    Read r("c.star", "# RELION; version 3.0\n\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n"
                     "100.6 200.2\n7\n300 400 9\n\n");
    ASSERT_EQ(r.n, 2);
    // 100.6 and 200.2 are truncated to 100 and 200, as in .box files.
    EXPECT_TRUE(same_box(r.boxes[0], 100, 200, 0, 0, 0.f, 0, 0.f));
    EXPECT_TRUE(same_box(r.boxes[1], 300, 400, 0, 0, 0.f, 0, 0.f));
    EXPECT_NE(r.out.find("1 row of "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("c.star with fewer than 2 columns or a coordinate, score, class or angle that is not a "
                         "number, skipped (first: row 2)!"),
              std::string::npos)
        << r.out;

    // Columns map to fields by their tag: _rlnAnglePsi to angle, _rlnClassNumber to class,
    // _rlnAutopickFigureOfMerit to score. _rlnFooBar matches no field, so its "x" is never checked
    // and nothing is printed.
    Read s("d.star", "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnAnglePsi #3\n_rlnClassNumber #4\n"
                     "_rlnAutopickFigureOfMerit #5\n_rlnFooBar #6\n11 22 -45.7 3 0.625 x\n");
    ASSERT_EQ(s.n, 1);
    // A STAR angle is read as an integer, so -45.7 becomes -45, unlike the float angle of a .box
    // line.
    EXPECT_TRUE(same_box(s.boxes[0], 11, 22, 0, 0, 0.625f, 3, -45.f));
    EXPECT_EQ(s.out, "");

    // columns in another order, coordinates from their "#N"
    Read t("e.star", "data_\nloop_\n_rlnCoordinateY #2\n_rlnCoordinateX #1\n5 6\n");
    ASSERT_EQ(t.n, 1);
    EXPECT_EQ(t.boxes[0].x, 5);
    EXPECT_EQ(t.boxes[0].y, 6);

    // Without "#N" after the tags the reader finds no coordinate columns and reads no rows, even
    // though "5 6" would parse.
    Read u("f.star", "data_\nloop_\n_rlnCoordinateX\n_rlnCoordinateY\n5 6\n");
    EXPECT_EQ(u.n, 0);
    EXPECT_NE(u.out.find("no _rlnCoordinateX and _rlnCoordinateY columns"), std::string::npos) << u.out;
}

TEST(BoxFile, KindsByName)
{
    // Kind 1 is STAR and kind 2 is .box. The match is on the exact lowercase suffix, so
    // "a.box.star" is STAR and ".box" alone counts, while "a.STAR", "a.Box" and "box" are kind 0.
    const struct { const char* name; int kind; } cases[] = {{"a.star", 1}, {"a.box", 2}, {"a.box.star", 1},
                                                           {"a.STAR", 0}, {"a.Box", 0}, {"a.txt", 0},
                                                           {".box", 2}, {"box", 0}};
    for (const auto& c : cases) EXPECT_EQ(get_boxf_suffixf(c.name), c.kind) << c.name;
    for (const char* name : {"a.STAR", "a.Box", "a.txt"}) {
        Read r(name, "1 2 3 4\n");
        EXPECT_EQ(r.n, 0);
        EXPECT_NE(r.out.find("unrecognized box file format, only EMAN .box and Relion .star file are supported now.!"),
                  std::string::npos);
        // For a file of unknown kind the slots are still emptied before the reader gives up, so
        // slot 0 is zero rather than -9.
        EXPECT_EQ(r.boxes[0].x, 0);
    }
    Read s("a.box.star", "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n3 4\n");
    EXPECT_EQ(s.n, 1);
}

TEST(BoxFile, ResizeAndPrint)
{
    // resize_ptcl_boxes keeps each box's centre and sets w = h = 64, using x' = x + (w - 64) / 2
    // with integer division. So 100 + (51 - 64) / 2 = 100 - 6 = 94, and 10 + (0 - 64) / 2 = -22.
    PTCL_BOX b[2] = {{100, 200, 51, 51, 0.f, 0, 0.f, 0.f}, {10, 10, 0, 0, 0.f, 0, 0.f, 0.f}};
    resize_ptcl_boxes(b, 2, 64);
    EXPECT_TRUE(same_box(b[0], 94, 194, 64, 64, 0.f, 0, 0.f));
    EXPECT_TRUE(same_box(b[1], -22, -22, 64, 64, 0.f, 0, 0.f));

    TempDir dir;
    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES);
    // print_all_ptcl_boxes takes no count, so the array is sized to MAX_PTCL_BOXES and emptied
    // before the three boxes are placed.
    empty_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES);
    boxes[0] = {1, 2, 3, 4, 0.5f, 6, 7.25f, 9.f};
    boxes[5] = {10, 20, 30, 40, 0.1234567f, -1, -3.5f, 0.f};
    boxes[6] = {10, 20, 0, 40, 0.f, 0, 0.f, 0.f};  // empty: w = 0
    // Only boxes with a nonzero w are printed, so slot 6 is left out. Each printed line has the
    // seven .box fields, with score and angle to six decimals, and no dist.
    const std::string printed = stdout_of([&] { print_all_ptcl_boxes(boxes.data()); });
    EXPECT_EQ(printed, "1       2       3       4       0.500000        6       7.250000\n"
                       "10      20      30      40      0.123457        -1      -3.500000\n");
    const std::string p = dir.file("out.box");
    fprint_all_ptcl_boxes(p.c_str(), boxes.data());
    const std::vector<unsigned char> b2 = read_bytes(p);
    // The file writer produces exactly the bytes that print_all_ptcl_boxes sends to standard
    // output.
    EXPECT_EQ(std::string(b2.begin(), b2.end()), printed);
    std::vector<PTCL_BOX> back(MAX_PTCL_BOXES);
    ASSERT_EQ(read_all_ptcl_boxes(back.data(), MAX_PTCL_BOXES, p.c_str()), 2);
    // Reading the printed file back loses dist (9 comes back as 0) and keeps the score only to six
    // decimals, so 0.1234567 returns as 0.123457.
    EXPECT_TRUE(same_box(back[0], 1, 2, 3, 4, 0.5f, 6, 7.25f, 0.f));
    EXPECT_TRUE(same_box(back[1], 10, 20, 30, 40, 0.123457f, -1, -3.5f));
    EXPECT_EQ(get_ptcl_number_from_boxf(p.c_str()), 2);

    // A list read from a STAR file prints nothing.
    Read s("s.star", "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n3 4\n");
    EXPECT_EQ(stdout_of([&] { print_all_ptcl_boxes(s.boxes.data()); }), "");
}

// A box list whose writing fails part way (the file-size limit) ends the run
// and leaves the earlier file as it was.
TEST(BoxFile, PrintedListIsWrittenWholeOrNotAtAll)
{
    TempDir dir;
    const std::string p = dir.file("out.box");
    // MAX_PTCL_BOXES full boxes make a text far longer than the 4096-byte limit set in the child
    // process.
    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES, PTCL_BOX{100, 200, 64, 64, 0.5f, 1, 0.f, 0.f});
    write_text(p, "earlier");
    // The statement runs in a forked child. stdout_to_stderr sends the error message to the stream
    // EXPECT_EXIT matches, and cap_file_size lowers the child's file-size limit, so the write
    // fails with "File too large" and the run ends with code 1.
    EXPECT_EXIT((stdout_to_stderr(), cap_file_size(4096), fprint_all_ptcl_boxes(p.c_str(), boxes.data())),
                testing::ExitedWithCode(1), "writing file .*out.box failed: File too large");
    // The parent still finds the old seven bytes: the failed write never replaced out.box.
    EXPECT_EQ(read_bytes(p), (std::vector<unsigned char>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // No hidden file is left in the directory after the failed write.
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
}

TEST(BoxFile, CoordinateStarHead)
{
    TempDir dir;
    FILE* f = std::fopen(dir.file("h.star").c_str(), "w+");
    // The file is first filled with a longer text, and the stream is left at its end.
    std::fputs("previous contents that are longer than the head written next ..................................", f);
    output_starbox_head(f);
    std::fclose(f);
    const std::vector<unsigned char> b = read_bytes(dir.file("h.star"));
    const std::string head = "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnAnglePsi #3\n"
                             "_rlnClassNumber #4\n_rlnAutopickFigureOfMerit #5\n";
    // The head is found at byte 0 although the stream stood at the end, so the writer starts from
    // the file's beginning. Only the head's length is compared because the tail of the older,
    // longer text may remain after it.
    EXPECT_EQ(std::string(b.begin(), b.begin() + head.size()), head);
    f = std::fopen(dir.file("xy.star").c_str(), "w+");
    output_starbox_head_XYonly(f);
    std::fclose(f);
    const std::vector<unsigned char> c = read_bytes(dir.file("xy.star"));
    // The XY-only head is the first five lines of the full head, and here it is the whole file.
    EXPECT_EQ(std::string(c.begin(), c.end()), "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n");
}

TEST(BoxFile, LineBuffer)
{
    TempDir dir;
    const std::string longline(1500, 'a');
    write_text(dir.file("l.txt"), longline + "\nb\n");
    FILE* f = std::fopen(dir.file("l.txt").c_str(), "r");
    char buf[1024];
    std::memset(buf, 'x', sizeof(buf));
    // empty_line zeroes all 1024 bytes of the buffer, not just the first one.
    empty_line(buf);
    for (char c : buf) ASSERT_EQ(c, 0);
    read_one_line(buf, f);
    // read_one_line stops after 1023 characters so the terminating zero fits; the rest of the
    // 1500-character line waits for the next call.
    EXPECT_EQ(std::strlen(buf), 1023u);
    empty_line(buf);
    read_one_line(buf, f);
    // 1500 - 1023 = 477 characters remain, followed by the newline.
    EXPECT_EQ(std::string(buf), std::string(477, 'a') + "\n");
    empty_line(buf);
    read_one_line(buf, f);
    EXPECT_STREQ(buf, "b\n");
    empty_line(buf);
    read_one_line(buf, f);
    // At the end of the file the emptied buffer stays empty.
    EXPECT_STREQ(buf, "");
    std::fclose(f);
}

// ---------------------------------------------------------------- real files

TEST(BoxRealFiles, EmanBoxesFromOtherPrograms)
{
    if (!testdata_has("box/aspire/sample.box")) GTEST_SKIP() << "no test data";
    // The expected boxes come from reading the file independently, as groups of four integers.
    const std::vector<unsigned char> raw = read_bytes(testdata("box/aspire/sample.box"));
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::vector<std::vector<int>> want;
    int x, y, w, h;
    while (in >> x >> y >> w >> h) want.push_back({x, y, w, h});
    ASSERT_EQ(want.size(), 440u);
    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES);
    // All 440 boxes fit well within MAX_PTCL_BOXES, and the file has no score, class or angle
    // fields.
    ASSERT_EQ(read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, testdata("box/aspire/sample.box").c_str()), 440);
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(same_box(boxes[i], want[i][0], want[i][1], want[i][2], want[i][3], 0.f, 0, 0.f)) << i;

    // Each case gives the expected box count, the x and y of the second box, and whether the
    // "unrecognized box format" warning must appear.
    const struct { const char* rel; int n; int x1; int y1; bool warns; } cases[] = {
        {"box/napari-boxmanager/2d_empty.box", 0, 0, 0, false},
        {"box/napari-boxmanager/2d_center_float.box", 3, 36, 62, false},
        {"box/napari-boxmanager/2d_corrupt_has_string.box", 2, 78, 51, true},   // a word for x: skipped
        {"box/napari-boxmanager/2d_corrupt_unqual_columns.box", 2, 36, 62, true},
        {"box/napari-boxmanager/2d_left.box", 3, 26, 57, false},
    };
    for (const auto& c : cases) {
        // Cases whose file testdata_has does not find are passed over one at a time, so the others
        // still run.
        if (!testdata_has(c.rel)) continue;
        SCOPED_TRACE(c.rel);
        std::vector<PTCL_BOX> b(MAX_PTCL_BOXES);
        int n = -1;
        const std::string out = stdout_of([&] { n = read_all_ptcl_boxes(b.data(), MAX_PTCL_BOXES, testdata(c.rel).c_str()); });
        EXPECT_EQ(n, c.n);
        // Coordinates are compared only when a second box exists.
        if (n > 1) {
            EXPECT_EQ(b[1].x, c.x1);
            EXPECT_EQ(b[1].y, c.y1);
        }
        EXPECT_EQ(out.find("unrecognized box format") != std::string::npos, c.warns) << out;
    }
}

TEST(BoxRealFiles, RelionAutopickCoordinates)
{
    const std::string rel = "micrographs/Ucsf_stack_1142_DW_autopick.star";
    if (!testdata_has(rel)) GTEST_SKIP() << "no test data";
    const std::vector<unsigned char> raw = read_bytes(testdata(rel));
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string line;
    struct Row { double x, y, fom; int cls; double psi; };
    std::vector<Row> want;
    // Header and loop lines fail the five-number sscanf, so only data rows reach want, in the
    // column order x, y, figure of merit, class, psi.
    while (std::getline(in, line)) {
        Row r;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %d %lf", &r.x, &r.y, &r.fom, &r.cls, &r.psi) == 5) want.push_back(r);
    }
    ASSERT_GT(want.size(), 10u);
    std::vector<PTCL_BOX> boxes(MAX_PTCL_BOXES);
    const int n = read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, testdata(rel).c_str());
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int i = 0; i < n; ++i) {
        // The expected values apply the reader's rules: x, y and the angle truncated to integers,
        // and the figure of merit rounded to float.
        EXPECT_TRUE(same_box(boxes[i], static_cast<int>(want[i].x), static_cast<int>(want[i].y), 0, 0,
                             static_cast<float>(want[i].fom), want[i].cls, static_cast<float>(static_cast<int>(want[i].psi))))
            << i;
        // Every box lies inside the 959 x 927 micrograph this file belongs to.
        EXPECT_LT(boxes[i].x, 959);
        EXPECT_LT(boxes[i].y, 927);
    }
    if (testdata_has("star/aspire/sample_relion_coord.star")) {
        std::string out = stdout_of([&] {
            // The reader finds no _rlnCoordinateX and _rlnCoordinateY columns in this file and
            // returns 0.
            EXPECT_EQ(read_all_ptcl_boxes(boxes.data(), MAX_PTCL_BOXES, testdata("star/aspire/sample_relion_coord.star").c_str()), 0);
        });
        EXPECT_NE(out.find("no _rlnCoordinateX and _rlnCoordinateY columns"), std::string::npos);
    }
}

// ---------------------------------------------------------------- neighbour boxes

namespace {

std::vector<std::pair<int, int>> offsets(const std::vector<PTCL_BOX>& b, int n, int cx, int cy, int size, int step)
{
    std::vector<std::pair<int, int>> o;
    // Turns each box back into grid steps from the reference centre. The box's corner plus half
    // its size is its centre, and the difference from (cx, cy) is divided by step.
    for (int i = 0; i < n; ++i) o.push_back({(b[i].x + size / 2 - cx) / step, (b[i].y + size / 2 - cy) / step});
    return o;
}

// The expected score of a neighbour at squared distance d2: a Gaussian exp(-4.5 d2 / R^2), scaled
// so the centre scores 0.3989423. At d = R this is 0.3989423 * exp(-4.5), about 0.0044.
float weight(double d2, double R) { return static_cast<float>(0.3989423 * std::exp(-d2 / (R * R / 4.5))); }

} // namespace

TEST(NeighborBoxes, GridCountsAndOrder)
{
    std::vector<PTCL_BOX> out(MAX_PTCL_BOXES + 1);
    const PTCL_BOX ref = {1000, 800, 0, 0, 0.f, 0, 0.f, 0.f};
    // Points (k, j) count when |k| and |j| are below R/step and k^2 + j^2 <= (R/step)^2. R/step =
    // 4 gives 7 + 2*7 + 2*7 + 2*5 = 45, and 2.5 gives 5 + 2*5 + 2*3 = 21. R/step = 2 gives the 3 x
    // 3 square, and R under one step gives only the centre. An R of 0, a negative R or NaN gives
    // nothing.
    const struct { float R; int step; int count; } counts[] = {{1024, 256, 45}, {2.5f, 1, 21}, {512, 256, 9},
                                                               {10, 256, 1}, {0, 256, 0}, {-5, 1, 0},
                                                               {NAN, 1, 0}, {57, 1, 10185}};
    for (const auto& c : counts)
        EXPECT_EQ(auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, ref, c.R, 64, c.step), c.count) << c.R;

    const int n = auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, ref, 2.5f, 8, 1);
    // Points are emitted row by row by growing |dy|, and within a row by growing |dx|. The signed
    // copies of each offset follow the order (+,+), (-,+), (-,-), (+,-).
    const std::vector<std::pair<int, int>> want = {
        {0, 0}, {1, 0}, {-1, 0}, {2, 0}, {-2, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1},
        {2, 1}, {-2, 1}, {-2, -1}, {2, -1}, {0, 2}, {0, -2}, {1, 2}, {-1, 2}, {-1, -2}, {1, -2}};
    EXPECT_EQ(offsets(out, n, 1000, 800, 8, 1), want);
    // At d = 1 and R = 2.5 the score is 0.3989423 * exp(-1 / (6.25 / 4.5)) = 0.3989423 *
    // exp(-0.72), about 0.194186.
    EXPECT_NEAR(out[1].score, 0.194186f, 1e-6f);
    EXPECT_EQ(out[1].dist, 1.f);
    EXPECT_EQ(out[0].score, 0.3989423f);
    EXPECT_EQ(out[0].dist, 0.f);
    for (int i = 0; i < n; ++i) {
        const PTCL_BOX& b = out[i];
        // The boxes are 8 wide, so a centre is the corner plus 4; dist is the Euclidean pixel
        // distance of that centre from (1000, 800).
        const int dx = b.x + 4 - 1000, dy = b.y + 4 - 800;
        EXPECT_EQ(b.w, 8);
        EXPECT_EQ(b.h, 8);
        EXPECT_EQ(b.cls, 0);
        EXPECT_EQ(b.angle, 0.f);
        EXPECT_FLOAT_EQ(b.dist, static_cast<float>(std::sqrt(double(dx * dx + dy * dy))));
        EXPECT_NEAR(b.score, weight(dx * dx + dy * dy, 2.5), 1e-7f);
    }
}

TEST(NeighborBoxes, EveryPointOfTheDiscOnce)
{
    std::vector<PTCL_BOX> out(MAX_PTCL_BOXES);
    const PTCL_BOX ref = {0, 0, 0, 0, 0.f, 0, 0.f, 0.f};
    const int R = 1024, step = 256;
    // R/step = 4 again, now with 512-pixel boxes. offsets() divides exactly because every centre
    // lies on the 256-pixel grid.
    const int n = auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, ref, R, 512, step);
    std::set<std::pair<int, int>> got;
    // insert(...).second is false for an offset already seen, so each offset must appear once
    // only.
    for (const auto& o : offsets(out, n, 0, 0, 512, step)) EXPECT_TRUE(got.insert(o).second);
    std::set<std::pair<int, int>> want;
    for (int j = -3; j <= 3; ++j)
        for (int k = -3; k <= 3; ++k)
            if ((k * k + j * j) * step * step <= R * R) want.insert({k, j});
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.count({3, 3}), 0u);
    EXPECT_EQ(got.count({4, 0}), 0u);  // on the axis at exactly R: excluded by the strict bounds
}

TEST(NeighborBoxes, ReferenceCentreFromStarOrBox)
{
    std::vector<PTCL_BOX> a(MAX_PTCL_BOXES), b(MAX_PTCL_BOXES);
    // A reference with w = 0 (a STAR position) is its own centre, while one with a size is centred
    // at x + w/2, y + h/2. So (900, 700, 200, 200) gives the same centre (1000, 800) and the same
    // boxes.
    const int na = auto_generate_neighbor_boxes(a.data(), MAX_PTCL_BOXES, {1000, 800, 0, 0, 0.f, 0, 0.f, 0.f}, 1024, 512, 256);
    const int nb = auto_generate_neighbor_boxes(b.data(), MAX_PTCL_BOXES, {900, 700, 200, 200, 0.f, 0, 0.f, 0.f}, 1024, 512, 256);
    ASSERT_EQ(na, nb);
    // The first box sits on the centre: 1000 - 512/2 = 744 and 800 - 256 = 544.
    EXPECT_EQ(a[0].x, 744);
    EXPECT_EQ(a[0].y, 544);
    for (int i = 0; i < na; ++i) EXPECT_TRUE(same_box(b[i], a[i].x, a[i].y, a[i].w, a[i].h, a[i].score, 0, 0.f, a[i].dist));
}

TEST(NeighborBoxes, CapacityAndStepAreBounded)
{
    // R/step = 57.1 gives 10,245 grid points; the array holds 10,240 plus a guard.
    std::vector<PTCL_BOX> out(MAX_PTCL_BOXES + 1);
    // A marker in the guard slot just past the capacity.
    out[MAX_PTCL_BOXES].x = -77;
    int n = 0;
    std::string msg = stdout_of([&] {
        n = auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, {0, 0, 0, 0, 0.f, 0, 0.f, 0.f}, 57.1f, 4, 1);
    });
    // Emission stops at the capacity, the guard slot keeps its marker, and a warning is printed.
    EXPECT_EQ(n, MAX_PTCL_BOXES);
    EXPECT_EQ(out[MAX_PTCL_BOXES].x, -77);
    EXPECT_NE(msg.find("Warning in function auto_generate_neighbor_boxes(), file boxfile"), std::string::npos);
    // With room for all of them every one is written.
    std::vector<PTCL_BOX> big(20000);
    stdout_of([&] { n = auto_generate_neighbor_boxes(big.data(), 20000, {0, 0, 0, 0, 0.f, 0, 0.f, 0.f}, 57.1f, 4, 1); });
    EXPECT_EQ(n, 10245);
    // A small capacity keeps the first boxes in emission order.
    std::vector<PTCL_BOX> few(5);
    // With capacity 5, the kept boxes are the first five offsets in emission order: (0,0), (1,0),
    // (-1,0), (2,0), (-2,0).
    stdout_of([&] { n = auto_generate_neighbor_boxes(few.data(), 5, {0, 0, 0, 0, 0.f, 0, 0.f, 0.f}, 2.5f, 2, 1); });
    EXPECT_EQ(n, 5);
    // The fifth box is offset (-2, 0) with size 2, so x = 0 - 2 - 2/2 = -3.
    EXPECT_EQ(few[4].x, -2 - 1);
    // Steps below 1 never loop: no boxes.
    for (int step : {0, -256}) {
        // A step of 0 or below is turned away with a message naming the step; no loop runs.
        msg = stdout_of([&] { n = auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, {0, 0, 0, 0, 0.f, 0, 0.f, 0.f}, 100.f, 4, step); });
        EXPECT_EQ(n, 0);
        EXPECT_NE(msg.find("step"), std::string::npos);
    }
}

TEST(NeighborBoxes, FromACoordinateFile)
{
    TempDir dir;
    // Three 50-pixel boxes with centres (125,125), (325,125) and (125,525), at distances 0, 200
    // and 400 from the reference.
    write_text(dir.file("p.box"), "100 100 50 50\n300 100 50 50\n100 500 50 50\n");
    std::vector<PTCL_BOX> out(MAX_PTCL_BOXES);
    const PTCL_BOX ref = {125, 125, 0, 0, 0.f, 0, 0.f, 0.f};
    // Every box of the file is kept, even the one at 400, twice R = 200. Each box is recentred on
    // its file centre with the new size 64.
    const int n = generate_neighbor_boxes_from_boxf(out.data(), MAX_PTCL_BOXES, ref, 200.f, 64, dir.file("p.box").c_str());
    ASSERT_EQ(n, 3);
    // The box on the reference centre has corner 125 - 64/2 = 93, score 0.3989423 and dist 0.
    EXPECT_TRUE(same_box(out[0], 125 - 32, 125 - 32, 64, 64, 0.3989423f, 0, 0.f, 0.f));
    EXPECT_EQ(out[1].x, 325 - 32);
    EXPECT_NEAR(out[1].score, weight(200.0 * 200.0, 200.0), 1e-7f);
    // At twice R the score is 0.3989423 * exp(-18), about 6e-9, hence the tighter tolerance.
    EXPECT_NEAR(out[2].score, weight(400.0 * 400.0, 200.0), 1e-9f);
    EXPECT_EQ(out[2].dist, 0.f);
}

TEST(NeighborBoxes, CoordinatesNearTheIntegerLimitNeverWrap)
{
    // Reference centre at INT_MAX - 1: boxes to its right would end past the
    // 32-bit range and are skipped with one warning; the rest are exact.
    const int32_t big = 2147483647;
    std::vector<PTCL_BOX> out(MAX_PTCL_BOXES);
    int n = 0;
    const std::string warn = stdout_of([&] {
        // The centre is x = INT_MAX - 1, with R = 3, step 1 and size 2. A box at dx ends at
        // (INT_MAX - 1) + dx - 1 + 2 = INT_MAX + dx, which is out of range for every dx > 0.
        n = auto_generate_neighbor_boxes(out.data(), MAX_PTCL_BOXES, {big - 1, 0, 0, 0, 0.f, 0, 0.f, 0.f}, 3.f, 2, 1);
    });
    // The 25 points form rows of 5 for dy = 0, +-1 and +-2, and each row has two points with dx >
    // 0.
    ASSERT_EQ(n, 15);  // 25 grid points in the disc, the 10 with dx > 0 left out
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(static_cast<int64_t>(out[i].x) + out[i].w, static_cast<int64_t>(big)) << i;
        EXPECT_LE(static_cast<int64_t>(out[i].x) + 1, static_cast<int64_t>(big) - 1) << i;  // centre dx <= 0
    }
    EXPECT_NE(warn.find("10 neighbour boxes whose coordinates exceed the 32-bit range skipped!"), std::string::npos)
        << warn;
    // Resizing a box at the limits clamps instead of wrapping.
    PTCL_BOX b[2] = {{big, big, 0, 0, 0.f, 0, 0.f, 0.f}, {big, 0, big, 4, 0.f, 0, 0.f, 0.f}};
    resize_ptcl_boxes(b, 2, 64);
    // big + (0 - 64)/2 = big - 32 fits, so no clamping happens.
    EXPECT_EQ(b[0].x, big - 32);
    EXPECT_EQ(b[1].x, big);  // big + (big - 64) / 2 does not fit: clamped
    // y = 0 + (4 - 64)/2 = -30.
    EXPECT_EQ(b[1].y, -30);
}
