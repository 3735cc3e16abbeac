// Local refinement of micrographs whose coordinate files yield no particle,
// run from the program: the micrographs are done (complete log, STAR row),
// each with one warning and without "_local.star" or "_local.ctf".
#include "app_test_util.h"

#include <gtest/gtest.h>

using apptest::ScratchDir;

namespace {

TEST(LocalNoParticle, MicrographIsDoneWithoutLocalOutputs)
{
    ScratchDir dir;
    // A STAR header declaring two numbered coordinate columns. The "dropped" case adds rows that
    // hold only one value each.
    const std::string head = "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n";
    struct Case {
        const char* stem;
        std::string coords;
    };
    const Case cases[] = {
        {"empty", ""},
        {"nolabels", "\ndata_\n\nloop_\n_rlnCoordinateX\n_rlnCoordinateY\n100 100\n"},
        {"dropped", head + "100\n200\n"},  // every row short of a column
    };
    // Every micrograph goes into one run with local refinement and local CTF writing on. The
    // 256-pixel local boxes fit inside the 512-pixel samples made below.
    std::vector<std::string> args = {"--apix", "1.0", "--do_local_refine", "--write_local_ctf", "1",
                                     "--local_boxsize", "256", "--local_radius", "300"};
    for (const Case& c : cases) {
        ASSERT_TRUE(apptest::make_sample(dir / (std::string(c.stem) + ".mrc"), 512));
        apptest::write_file(dir / (std::string(c.stem) + "_ombrel.star"), c.coords);
        args.push_back(std::string(c.stem) + ".mrc");
    }
    // This runs without a fixed clock, since only which files appear and which messages are
    // printed are checked, not fitted values.
    const apptest::RunResult r = apptest::run_zenk(dir.path, args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("All 3 files finished successfully:\n"), std::string::npos) << r.out;
    const std::string star = apptest::read_file(dir / "micrographs_all_zenk.star");
    // The rows keep command-line order, one per micrograph, even though local refinement found
    // nothing.
    EXPECT_EQ(apptest::star_row_names(star), (std::vector<std::string>{"empty.mrc", "nolabels.mrc", "dropped.mrc"}));
    for (const Case& c : cases) {
        const std::string stem = c.stem;
        EXPECT_FALSE(apptest::file_exists(dir / (stem + "_local.ctf"))) << stem;
        EXPECT_FALSE(apptest::file_exists(dir / (stem + "_local.star"))) << stem;
        // Requiring exactly one match shows the warning is printed once per micrograph, and only
        // with that micrograph's own names.
        EXPECT_EQ(apptest::count_of(r.out, "The coordinate file " + stem + "_ombrel.star yields no particle: no local "
                                           "refinement of " + stem + ".mrc, no " + stem + "_local.star and no " +
                                           stem + "_local.ctf!\n"),
                  1u)
            << stem;
        const std::string log = apptest::read_file(dir / (stem + "_zenk.log"));
        // A zero particle count directly followed by the completion line shows the micrograph
        // finished normally.
        EXPECT_NE(log.find("Total particle number for local refinement: 0\nProcessing done successfully.\n"),
                  std::string::npos)
            << stem;
    }
}

} // namespace
