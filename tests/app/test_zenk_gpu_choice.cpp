// The configuration check's GPU choice when cards older than the program's
// code are present (the host layer's device list stands in for the cards): a
// Pascal card is never used, beside a newer one or alone.
#include "app/zenk_checks.h"
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

char g_name[] = "m.mrc";
char g_prog[] = "zenk";
char* g_files[] = {g_name, nullptr};
char* g_argv[] = {g_prog, nullptr};

// Checks a default configuration with one micrograph and device 0 on the
// given cards.
void check_on(const std::vector<zk::HostDevice>& cards, ZENK_Para& p)
{
    zk::set_host_devices(cards.data(), (int)cards.size());
    p = ZENK_Para();
    p.files = g_files;
    p.nfiles = 1;
    p.gid = 0;
    Zenk_check_parameters(1, g_argv, &p);
}

struct CardsGuard {
    ~CardsGuard() { zk::reset_host_devices(); }
};

} // namespace

TEST(ZenkGpuChoice, OlderConfiguredCardGivesWayToANewerOne)
{
    CardsGuard guard;
    ZENK_Para p;
    testing::internal::CaptureStdout();
    check_on({{6, 1, true}, {8, 6, true}}, p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.gid, 1);
}

TEST(ZenkGpuChoiceDeathTest, OnlyOlderCardsEndTheRunAtStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the error line goes to standard output
            ZENK_Para p;
            check_on({{6, 1, true}}, p);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Error: Failed to find any proper GPU device!");
}
