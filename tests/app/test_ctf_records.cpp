// CTF records: defaults, the starting-value conversion and the accessors.
#include "ctf/ctf_records.h"
#include "ctf/zenk_para.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

TEST(CtfRecords, DefaultHoldsOpticsAndZeroDefocus)
{
    // Every other test starts from this default. This test fixes the optics defaults (300 kV, Cs
    // 2.7, amplitude contrast 0.1, B-factor 150) and requires the defocus, angle and phase shift
    // to start at zero.
    CTF_INFO c = ctf2d_default();
    EXPECT_FLOAT_EQ(c.kV, 300.0f);
    EXPECT_FLOAT_EQ(c.cs, 2.7f);
    EXPECT_FLOAT_EQ(c.ac, 0.1f);
    EXPECT_EQ(c.phase_shift, 0.0f);
    EXPECT_EQ(c.defocus_U, 0.0f);
    EXPECT_EQ(c.defocus_V, 0.0f);
    EXPECT_EQ(c.angle, 0.0f);
    EXPECT_FLOAT_EQ(c.bfac, 150.0f);
}

TEST(CtfRecords, InitInPlaceLeavesOtherFields)
{
    CTF_INFO c;
    // Zeroing first means any field that ctf2d_init does not write still reads as the value set
    // here, so the checks below can tell reset fields from kept ones.
    std::memset(&c, 0, sizeof(c));
    c.res_limit = 7.5f;
    c.ccc = 0.25f;
    c.defocus_U = 123.0f;
    ctf2d_init(c);
    EXPECT_EQ(c.defocus_U, 0.0f);
    EXPECT_FLOAT_EQ(c.bfac, 150.0f);
    EXPECT_EQ(c.res_limit, 7.5f);
    EXPECT_EQ(c.ccc, 0.25f);
}

// Each case sets both defocus values and then checks valid. The phase shift, angle, B-factor and
// optics must pass through unchanged whatever the validity.
TEST(CtfRecords, ToInitValidOnlyWithBothDefocusValues)
{
    struct Case {
        float u, v;
        int valid;
    } cases[] = {
        {20000.0f, 0.0f, 0},
        {0.0f, 20000.0f, 0},
        {0.0f, 0.0f, 0},
        {20000.0f, 20000.0f, 1},
        {NAN, 20000.0f, 1},   // a NaN compares as non-zero
        {-15000.0f, 14000.0f, 1},
    };
    for (const Case& k : cases) {
        CTF_INFO c = ctf2d_default();
        c.defocus_U = k.u;
        c.defocus_V = k.v;
        c.phase_shift = 33.0f;
        c.angle = 12.5f;
        c.bfac = 77.0f;
        CTF_INIT init = ctf2d_to_ctfinit(c);
        EXPECT_EQ(init.valid, k.valid) << k.u << " " << k.v;
        EXPECT_EQ(init.phase_shift, 33.0f);
        EXPECT_EQ(init.angle, 12.5f);
        EXPECT_EQ(init.bfac, 77.0f);
        EXPECT_FLOAT_EQ(init.kV, 300.0f);
        EXPECT_FLOAT_EQ(init.cs, 2.7f);
        EXPECT_FLOAT_EQ(init.ac, 0.1f);
    }
}

TEST(CtfRecords, SettersTouchOnlyTheirFields)
{
    CTF_INFO c;
    std::memset(&c, 0, sizeof(c));
    // The memset above leaves every field at zero, so each setter check can show which fields a
    // call wrote and which it left at zero.
    c.set_err(10.0f, 500.0f, 15.0f, 50.0f);
    EXPECT_EQ(c.phase_shift_err, 10.0f);
    EXPECT_EQ(c.def_err, 500.0f);
    EXPECT_EQ(c.angle_err, 15.0f);
    EXPECT_EQ(c.bfac_err, 50.0f);

    c.set_PUVAC(1.0f, 2.0f, 3.0f, 4.0f, 0.5f);
    // set_PUVAC does not write bfac, so it keeps the zero from the memset.
    EXPECT_EQ(c.bfac, 0.0f);
    float p, u, v, a, fom;
    c.get_PUVAC(p, u, v, a, fom);
    EXPECT_EQ(p, 1.0f);
    EXPECT_EQ(u, 2.0f);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(a, 4.0f);
    EXPECT_EQ(fom, 0.5f);

    c.set_PUVAB(5.0f, 6.0f, 7.0f, 8.0f, 90.0f);
    EXPECT_EQ(c.bfac, 90.0f);
    // The ccc of 0.5 is the fom given to set_PUVAC, so set_PUVAB leaves it as it was.
    EXPECT_EQ(c.ccc, 0.5f);
    c.set_UVAB(11.0f, 12.0f, 13.0f, 14.0f);
    // set_UVAB has no phase argument, so the phase shift is still 5 from set_PUVAB.
    EXPECT_EQ(c.phase_shift, 5.0f);
    EXPECT_EQ(c.defocus_U, 11.0f);
    EXPECT_EQ(c.defocus_V, 12.0f);
    EXPECT_EQ(c.angle, 13.0f);
    EXPECT_EQ(c.bfac, 14.0f);
}

TEST(CtfRecords, RefControlDefaultsAndSetPHSL)
{
    CTF_REF_CONTROL r;
    // Filling every byte with 0xff makes each field start far from its default, so a field that
    // ctf_ref_control_init skips would show up here.
    std::memset(&r, 0xff, sizeof(r));
    ctf_ref_control_init(r);
    EXPECT_EQ(r.angle_tolerance, 0.5f);
    EXPECT_EQ(r.defocus_tolerance, 2.0f);
    EXPECT_EQ(r.phase_shift_tolerance, 0.5f);
    EXPECT_EQ(r.angle_scan, 0);
    EXPECT_EQ(r.angle_scan_steps, 2);
    EXPECT_EQ(r.refine_defocus_mean, 1);
    EXPECT_EQ(r.refine_astigmatism, 1);
    EXPECT_EQ(r.refine_angle, 1);
    EXPECT_EQ(r.refine_phase_shift, 0);
    EXPECT_EQ(r.hres_pass, 0);
    EXPECT_EQ(r.done_defocus_mean + r.done_astigmatism + r.done_angle + r.done_phase_shift, 0);
    EXPECT_EQ(r.print_screen, 1);
    EXPECT_EQ(r.print_log, 1);

    CTF_REF_CONTROL before = r;
    // From the results, the four arguments set refine_phase_shift, hres_pass, print_screen and
    // print_log in that order. The returned reference lets calls be chained.
    CTF_REF_CONTROL& back = r.set_PHSL(0, 1, 0, 1);
    EXPECT_EQ(&back, &r);
    EXPECT_EQ(r.refine_phase_shift, 0);
    EXPECT_EQ(r.hres_pass, 1);
    EXPECT_EQ(r.print_screen, 0);
    EXPECT_EQ(r.print_log, 1);
    EXPECT_EQ(r.angle_tolerance, before.angle_tolerance);
    EXPECT_EQ(r.defocus_tolerance, before.defocus_tolerance);
    EXPECT_EQ(r.refine_defocus_mean, before.refine_defocus_mean);
    EXPECT_EQ(r.refine_angle, before.refine_angle);
    EXPECT_EQ(r.done_angle, before.done_angle);
    // chained
    r.set_PHSL(1, 0, 1, 0).set_PHSL(1, 1, 1, 1);
    EXPECT_EQ(r.hres_pass, 1);
    // These sizes fix each record at a whole number of 4-byte words. The memcmp in the next test
    // relies on that layout.
    EXPECT_EQ(sizeof(CTF_REF_CONTROL), 16u * 4u);
    EXPECT_EQ(sizeof(CTF_INFO), 14u * 4u);
    EXPECT_EQ(sizeof(CTF_INIT), 9u * 4u);
}

TEST(CtfRecords, RunConfigurationDefaultsMatchRefControl)
{
    ZENK_Para p;
    CTF_REF_CONTROL r;
    ctf_ref_control_init(r);
    // A byte-for-byte compare shows that the run configuration's embedded control block equals a
    // freshly initialised one.
    EXPECT_EQ(std::memcmp(&p.ref_control, &r, sizeof(r)), 0);
    EXPECT_STREQ(p.ctfstar, "micrographs_all_zenk.star");
    EXPECT_STREQ(p.logsuffix, "_zenk.log");
    EXPECT_STREQ(p.boxsuffix, "_ombrel.star");
    EXPECT_STREQ(p.input_ctfstar, "NULL");
    EXPECT_EQ(p.boxsize, 1024);
    EXPECT_EQ(p.convsize, 85);
    EXPECT_EQ(p.estimate_B, 1);
    EXPECT_EQ(p.plot_res_ring, 1);
    EXPECT_EQ(p.local_boxtype, 1);
}
