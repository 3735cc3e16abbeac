// The particle box filter on a small table of picks, its output read back by
// the coordinate-file reader, and the arguments it refuses.
#include "toolkit/box_filter.h"

#include "../io/io_test_util.h"
#include "io/boxfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using iotest::TempDir;

std::string read_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A pick line of a 20 x 20 box about the centre (cx, cy).
std::string pick(int cx, int cy, const char* score, int cls, const char* angle)
{
    return std::to_string(cx - 10) + "\t" + std::to_string(cy - 10) + " 20 20 " + score + " " + std::to_string(cls) +
           "\t" + angle + "\n";
}

// Frame 1000 x 1000, diameter 20: cells of (int)(1.4142135 * 10) = 14 pixels,
// 72 x 72 cells, neighbours closer than sqrt(2 * 14^2) suppress each other.
// Threshold 0.3, scale 2, boxes 64 x 64, offset (10, 20).
const int kN = 1000;
const float kD = 20, kThreshold = 0.3f, kScale = 2;
const int kBox = 64;

std::string pick_table()
{
    return pick(100, 60, "0.9", 1, "12.5")        // lone pick
           + pick(306, 300, "0.8", 4, "1")        // close pair in adjacent cells: the higher score stays
           + pick(309, 300, "0.5", 5, "2")
           + pick(515, 300, "0.5", 6, "3")        // the same pair, higher score second
           + pick(518, 300, "0.8", 7, "4")
           + pick(600, 100, "0.6", 8, "5")        // two in one cell: the higher score stays
           + pick(601, 101, "0.7", 9, "6")
           + pick(600, 900, "0.6", 2, "7")        // equal scores in one cell: the first stays
           + pick(601, 901, "0.6", 3, "8")
           + pick(500, 700, "0.3", 10, "-9.5")    // at the threshold: kept
           + pick(700, 700, "0.29", 11, "0")      // below it: removed
           + pick(5, 500, "0.9", 12, "0")         // outermost grid column
           + pick(15, 500, "0.9", 13, "0")        // inner cell, but 15 * 2 is within half a box of the edge
           + pick(306, 500, "0.7", 18, "0.5")     // equal close pair: the later in scan order stays
           + pick(309, 500, "0.7", 19, "1.5")
           + pick(800, 200, "0.9", 14, "0")       // exclusion hits
           + pick(800, 800, "0.9", 20, "0")
           + pick(800, 500, "0.9", 15, "0")       // exclusion miss
           + pick(400, 400, "0.95", -1, "0")      // class -1 is never written
           + pick(200, 800, "0", 16, "0")         // score 0 never enters the grid
           + "\n   \n"                            // blank lines
           + "1 2 3\n"                            // too few fields: skipped with a warning
           + "sixty 500 14 14 0.99 21 0\n"        // a word for a number: skipped with a warning
           + pick(2000, 300, "0.9", 17, "0");     // outside the frame: skipped with a warning
}

// Exclusion boxes in output coordinates, which remove a pick closer than
// sqrt(D s^2) = sqrt(392 * 4) = 39.6: centre (1610, 420) sits on the pick at
// (800, 200), centre (1640, 1620) lies 30 from the one at (800, 800), centre
// (1655, 1020) lies 45 from the one at (800, 500).
const char* kExclusion = "1600 410 20 20\n1630 1610 20 20\n1645 1010 20 20\n";

// The survivors in grid-cell order: centre, score, class, angle.
struct Kept { int cx, cy; float score; int cls; float angle; };
const Kept kKept[] = {{100, 60, 0.9f, 1, 12.5f}, {601, 101, 0.7f, 9, 6}, {306, 300, 0.8f, 4, 1}, {518, 300, 0.8f, 7, 4},
                      {309, 500, 0.7f, 19, 1.5f}, {800, 500, 0.9f, 15, 0},   {500, 700, 0.3f, 10, -9.5f}, {600, 900, 0.6f, 2, 7}};

struct Fixture {
    TempDir dir;
    std::string picks = dir.file("picks.txt"), ex = dir.file("exclude.box");
    Fixture()
    {
        iotest::write_text(picks, pick_table());
        iotest::write_text(ex, kExclusion);
    }
    std::string run(const std::string& out, int type)
    {
        return iotest::stdout_of([&] {
            EXPECT_EQ(box_filter(kN, kN, kD, kThreshold, kScale, kBox, kBox, make_int2(10, 20), picks.c_str(),
                                 ex.c_str(), out.c_str(), type),
                      0);
        });
    }
};

TEST(BoxFilter, StarOutputKeepsTheRightPicks)
{
    Fixture f;
    const std::string out = f.dir.file("kept.star");
    const std::string messages = f.run(out, 1);
    EXPECT_NE(messages.find("line 23 of"), std::string::npos) << messages;
    EXPECT_NE(messages.find("has 3 of the 7 fields"), std::string::npos) << messages;
    EXPECT_NE(messages.find("line 24 of " + f.picks + " has a field that is not a number"), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("(2000, 300) lies outside the frame"), std::string::npos) << messages;

    std::string want = "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnAnglePsi #3\n"
                       "_rlnClassNumber #4\n_rlnAutopickFigureOfMerit #5\n";
    char row[256];
    for (const Kept& k : kKept) {
        std::snprintf(row, sizeof row, "%-8d%-8d%-8.6f\t%-8d%-8.6f\n", k.cx * 2 + 10, k.cy * 2 + 20, k.angle, k.cls,
                      k.score);
        want += row;
    }
    EXPECT_EQ(read_text(out), want);
    // The lone pick at (100, 60) lands at (210, 140).
    EXPECT_EQ(want.find("210     140     12.500000\t1       0.900000\n") != std::string::npos, true);

    std::vector<PTCL_BOX> boxes(16);
    ASSERT_EQ(read_all_ptcl_boxes(boxes.data(), 16, out.c_str()), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(boxes[i].x, kKept[i].cx * 2 + 10);
        EXPECT_EQ(boxes[i].y, kKept[i].cy * 2 + 20);
        EXPECT_EQ(boxes[i].cls, kKept[i].cls);
        EXPECT_FLOAT_EQ(boxes[i].score, kKept[i].score);
        EXPECT_EQ(boxes[i].angle, std::trunc(kKept[i].angle));   // the STAR reader takes whole degrees
    }
}

TEST(BoxFilter, BoxOutputReadsBackAsBoxesAboutTheScaledCentres)
{
    Fixture f;
    const std::string out = f.dir.file("kept.box");
    f.run(out, 0);
    std::vector<PTCL_BOX> boxes(16);
    ASSERT_EQ(read_all_ptcl_boxes(boxes.data(), 16, out.c_str()), 8);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boxes[i].x, kKept[i].cx * 2 - 32 + 10);
        EXPECT_EQ(boxes[i].y, kKept[i].cy * 2 - 32 + 20);
        EXPECT_EQ(boxes[i].w, 64);
        EXPECT_EQ(boxes[i].h, 64);
        EXPECT_FLOAT_EQ(boxes[i].score, kKept[i].score);
        EXPECT_EQ(boxes[i].cls, kKept[i].cls);
        EXPECT_FLOAT_EQ(boxes[i].angle, kKept[i].angle);
    }
    EXPECT_EQ(read_text(out).substr(0, 59), "178     108     64      64      0.900000\t1       12.500000\n");
}

TEST(BoxFilter, WithoutExclusionTheHitsAreKeptAndAnEmptyListWritesOnlyTheHead)
{
    Fixture f;
    const std::string out = f.dir.file("all.box");
    EXPECT_EQ(box_filter(kN, kN, kD, kThreshold, kScale, kBox, kBox, make_int2(10, 20), f.picks.c_str(), "NONE",
                         out.c_str(), 0),
              0);
    std::vector<PTCL_BOX> boxes(16);
    EXPECT_EQ(read_all_ptcl_boxes(boxes.data(), 16, out.c_str()), 10);

    const std::string empty = f.dir.file("empty.txt"), star = f.dir.file("none.star"), box = f.dir.file("none.box");
    iotest::write_text(empty, "");
    box_filter(kN, kN, kD, kThreshold, kScale, kBox, kBox, make_int2(0, 0), empty.c_str(), "", star.c_str(), 1);
    box_filter(kN, kN, kD, kThreshold, kScale, kBox, kBox, make_int2(0, 0), empty.c_str(), "", box.c_str(), 2);
    EXPECT_EQ(read_text(star), "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnAnglePsi #3\n"
                               "_rlnClassNumber #4\n_rlnAutopickFigureOfMerit #5\n");
    EXPECT_EQ(read_text(box), "");
}

TEST(BoxFilter, RefusedArgumentsEndWithStatusOneAndTouchNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f;
    const std::string out = f.dir.file("out.box");
    const std::string same_picks = f.dir.path + "/./picks.txt";
    const float nan = std::nanf("");
    struct Case { const char* what; int nx; float d, s; const char* in; const char* ex; const char* out; const char* msg; };
    const Case cases[] = {
        {"output is the input", kN, kD, kScale, f.picks.c_str(), "NULL", f.picks.c_str(), "names an input"},
        {"output reaches the input", kN, kD, kScale, f.picks.c_str(), "NULL", same_picks.c_str(), "names an input"},
        {"output is the exclusion file", kN, kD, kScale, f.picks.c_str(), f.ex.c_str(), f.ex.c_str(), "names an input"},
        {"diameter too small", kN, 1.4f, kScale, f.picks.c_str(), "NULL", out.c_str(), "particle diameter 1.4"},
        {"diameter not a number", kN, nan, kScale, f.picks.c_str(), "NULL", out.c_str(), "particle diameter nan"},
        {"zero scale", kN, kD, 0.f, f.picks.c_str(), "NULL", out.c_str(), "scale 0"},
        {"scale not a number", kN, kD, nan, f.picks.c_str(), "NULL", out.c_str(), "scale nan"},
        {"empty frame", 0, kD, kScale, f.picks.c_str(), "NULL", out.c_str(), "frame size 0 x 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((iotest::stdout_to_stderr(),
                     box_filter(c.nx, kN, c.d, kThreshold, c.s, kBox, kBox, make_int2(0, 0), c.in, c.ex, c.out, 0)),
                    testing::ExitedWithCode(1), c.msg);
        EXPECT_EQ(iotest::file_size(out), -1);
    }
    EXPECT_EQ(read_text(f.picks), pick_table());
    EXPECT_EQ(read_text(f.ex), kExclusion);
    // The smallest diameter that makes a cell of one pixel is accepted.
    EXPECT_EQ(box_filter(kN, kN, 1.4143f, kThreshold, kScale, kBox, kBox, make_int2(0, 0), f.picks.c_str(), "NULL",
                         out.c_str(), 0),
              0);
}

} // namespace
