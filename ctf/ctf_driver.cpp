// Search-and-refine driver of one micrograph and the choice of start values.
#include "ctf/ctf_driver.h"

#include "common/random_seed.h"
#include "ctf/ctf_epa.h"
#include "ctf/ctf_refine.h"
#include "ctf/ctf_search1d.h"
#include "platform/zk_gpu.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Which of the start-value cases applies: 1 command line, 2 input STAR row,
// 3 the 1D search defocus.
static int start_value_case(const ZENK_Para* para, int i)
{
    if (para->refine_input_ctf && !para->input_ctfstar_given && para->nfiles == 1) return 1;
    if (para->refine_input_ctf && para->input_ctfstar_given && para->initctf != nullptr && i >= 0 &&
        i < para->nfiles && para->initctf[i].valid != 0)
        return 2;
    return 3;
}

// Does entry i carry start values of its own (see header)?
bool zenk_has_given_start_values(const ZENK_Para* para, int i) { return start_value_case(para, i) != 3; }

// Start values and half-ranges for entry i (see header).
int zenk_set_init_defUVA_for_2D_refine(float& P0, float& U0, float& V0, float& A0, float& B0, float& P_err,
                                       float& def_err, float& angle_err, float& B_err, ZENK_Para* para, int i,
                                       float D)
{
    switch (start_value_case(para, i)) {
    case 1:
        P0 = para->ps_init;
        U0 = para->defU_init;
        V0 = para->defV_init;
        A0 = para->defA_init;
        B0 = para->B_init;
        P_err = para->ps_err;
        def_err = (para->defU_err + para->defV_err) / 2.0f;
        angle_err = para->defA_err;
        B_err = para->B_err;
        break;
    case 2: {
        const CTF_INIT& c = para->initctf[i];
        P0 = c.phase_shift;
        U0 = c.defocus_U;
        V0 = c.defocus_V;
        A0 = c.angle;
        B0 = c.bfac;
        P_err = para->phase_shift_S;
        def_err = (para->defU_err + para->defV_err) / 2.0f;
        angle_err = para->defA_err;
        B_err = para->B_err;
        printf("input PS= %f defocus_U= %f defocus_V= %f  def_err= %f  angle_azimuth= %f  angle_err= %f  \n", P0, U0,
               V0, def_err, A0, angle_err);
        break;
    }
    default:
        U0 = D - para->astm / 2.0f;
        V0 = D + para->astm / 2.0f;
        srand(zenk_time_seed());
        A0 = (float)(rand() * 30.0 / 2147483648.0);
        B0 = para->B_init;
        B_err = para->B_err;
        angle_err = 30.0f;
        def_err = para->defS;
        break;
    }
    return 0;
}

// Record form of the start-value choice (see header).
int zenk_set_init_defUVA_for_2D_refine2(CTF_INFO* info, ZENK_Para* para, int i, float D)
{
    const float def_err = (para->defU_err + para->defV_err) / 2.0f;
    switch (start_value_case(para, i)) {
    case 1:
        info->set_PUVAB(para->ps_init, para->defU_init, para->defV_init, para->defA_init, para->B_init);
        info->set_err(para->ps_err, def_err, para->defA_err, para->B_err);
        break;
    case 2: {
        const CTF_INIT& c = para->initctf[i];
        info->set_PUVAB(c.phase_shift, c.defocus_U, c.defocus_V, c.angle, c.bfac);
        info->set_err(para->phase_shift_S, def_err, para->defA_err, para->B_err);
        printf("input: phase shift= %f  defocus_U= %f defocus_V= %f  def_err= %f  angle_azimuth= %f  angle_err= %f  \n",
               info->phase_shift, info->defocus_U, info->defocus_V, info->def_err, info->angle, info->angle_err);
        break;
    }
    default: {
        srand(zenk_time_seed());
        const float A0 = (float)(rand() * 180.0 / 2147483648.0);
        info->set_UVAB(D - para->astm / 2.0f, D + para->astm / 2.0f, A0, para->B_init);
        info->set_err(para->ps_err, para->defS, 30.0f, para->B_err);
        break;
    }
    }
    return 0;
}

namespace {

// Result of one refinement pass.
struct PassResult {
    float U, V, A, P, CCC;
};

// Everything a pass shares with the others of one micrograph.
struct PassContext {
    float* spectrum;
    float* model;
    ZENK_Para* para;
    CTF_REF_CONTROL control;
    FILE* log;

    // One call of the 2D refiner with the switches P H S L of the pass,
    // writing its table into to (the micrograph's log unless given).
    PassResult run(int p, int h, int s, int l, float U0, float V0, float A0, float P0, float def_err,
                   float angle_err, float ps_err, float B, float resL, float resH)
    {
        return run_into(log, p, h, s, l, U0, V0, A0, P0, def_err, angle_err, ps_err, B, resL, resH);
    }
    PassResult run_into(FILE* to, int p, int h, int s, int l, float U0, float V0, float A0, float P0, float def_err,
                        float angle_err, float ps_err, float B, float resL, float resH)
    {
        CTF_REF_CONTROL c = control;
        c.set_PHSL(p, h, s, l);
        PassResult r{};
        hcuda_ctfrefine_half2d(spectrum, model, r.U, r.V, r.A, r.P, r.CCC, para->apix, para->boxsize,
                               para->boxsize, para->kV, para->cs, para->ac, U0, V0, A0, P0, def_err, angle_err,
                               ps_err, B, resL, resH, c, to);
        return r;
    }

    // The first refinement of a road, from the start values (U0, V0, A0)
    // of the start-value rule. When the angle A0 was drawn at random and the
    // fit ends without astigmatism, the astigmatism was lost to the start
    // angle: with the true angle about 45 degrees from the start, any
    // astigmatism along the start angle scores below none, so the first
    // ordering of the astigmatism pair takes the smaller one (none with the
    // default values), the angle then cannot change any score and freezes
    // where it started, and the astigmatism never returns. The refinement
    // then runs once more from the start angle turned by 45 degrees (where
    // the start's astigmatism lies along the truth, or across it, which the
    // astigmatism step turns round; the refiner seeds its draws from the
    // clock, so within the same second it repeats them), and the fit with
    // the higher figure of merit, the normalised CCC that the run reports,
    // is kept; a tie keeps the first.
    PassResult run_first(bool random_angle, int p, int h, int s, int l, float U0, float V0, float A0, float P0,
                         float def_err, float angle_err, float ps_err, float B, float resL, float resH)
    {
        const PassResult first = run(p, h, s, l, U0, V0, A0, P0, def_err, angle_err, ps_err, B, resL, resH);
        if (!random_angle || !ends_without_astigmatism(first, def_err)) return first;

        // The second refinement's table waits in memory until its fit is
        // kept, so that a run whose first fit stands writes what it always
        // wrote, and the last final values of the log are the kept ones.
        const float A1 = A0 + 45.0f;
        char* text = nullptr;
        size_t size = 0;
        FILE* table = l ? open_memstream(&text, &size) : nullptr;
        if (table == nullptr) text = nullptr;
        const PassResult again =
            run_into(table, p, h, 0, table != nullptr, U0, V0, A1, P0, def_err, angle_err, ps_err, B, resL, resH);
        if (table != nullptr) std::fclose(table);
        const bool keep_again = again.CCC > first.CCC;
        if (keep_again) report_second_fit(again, p, h, s, l, text, size);
        std::free(text);
        return keep_again ? again : first;
    }

    // Does a fit end without astigmatism? The collapsed astigmatism pair
    // starts at none and moves only in halvings of the defocus half-range of
    // the pass, so such a fit keeps at most a small remnant of it (a few of
    // the last halvings, seen up to 51 A of |U - V| with the default 500 A);
    // below a quarter of the half-range is taken as none.
    static bool ends_without_astigmatism(const PassResult& r, float def_err)
    {
        return std::fabs(r.U - r.V) < 0.25f * std::fabs(def_err);
    }

    // Writes the kept second fit: a line saying why, its table (text, or
    // its final values alone when no table could be kept) into the log, and
    // the line and its final values on the console when the pass shows them.
    void report_second_fit(const PassResult& r, int p, int h, int s, int l, const char* text, size_t size)
    {
        static const char* const kWhy =
            "The fit ended without astigmatism; the fit from its start angle turned by 45 degrees scores higher and "
            "is kept.\n";
        CTF_INFO info = ctf2d_default();
        info.set_PUVAC(r.P, r.U, r.V, r.A, r.CCC);
        if (l && log != nullptr) {
            std::fputs(kWhy, log);
            if (text != nullptr) {
                std::fwrite(text, 1, size, log);
            } else {
                CTF_REF_CONTROL c = control;
                print_ctfrefine_info(0, c.set_PHSL(p, h, 0, 1), &info, log);
            }
        }
        if (s) {
            std::fputs(kWhy, stdout);
            CTF_REF_CONTROL c = control;
            print_ctfrefine_info(0, c.set_PHSL(p, h, 1, 0), &info, nullptr);
        }
    }
};

// High-resolution limit of a first pass that a high-resolution pass follows;
// with_apix_rule: the scan and input-phase roads never go beyond 2 apix.
float first_pass_resH(const ZENK_Para* para, bool with_apix_rule)
{
    float r = 2.0f * para->resH;
    if (r > 10.0f) r = (!with_apix_rule || 2.0f * para->apix <= 10.0f) ? 10.0f : 2.0f * para->apix;
    return r;
}

// Plain road: 1D search at phase shift 0, then N0 or N1 + N2.
PassResult plain_road(PassContext& ctx, int i, float* half)
{
    ZENK_Para* para = ctx.para;
    float P0 = 0.0f, U0 = 0.0f, V0 = 0.0f, A0 = 0.0f, B0 = 0.0f;
    float P_err = 0.0f, def_err = 0.0f, angle_err = 0.0f, B_err = 0.0f;
    float D = 0.0f;
    zenk_1D_search2(half, D, 0.0f, para, ctx.log);
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, para, i, D);
    const bool random_angle = !zenk_has_given_start_values(para, i);
    if (!para->do_Hres_ref)
        return ctx.run_first(random_angle, 0, 0, 1, 1, U0, V0, A0, 0.0f, def_err, angle_err, para->phase_shift_S,
                             para->bfac, para->resL, para->resH);
    const PassResult r1 = ctx.run_first(random_angle, 0, 0, 0, 1, U0, V0, A0, 0.0f, def_err, angle_err,
                                        para->phase_shift_S, para->bfac, para->resL, first_pass_resH(para, false));
    return ctx.run(0, 1, 1, 1, r1.U, r1.V, r1.A, r1.P, (r1.U - r1.V) / 3.0f, 3.0f, 0.0f, para->Href_bfac,
                   para->Href_resL, para->Href_resH);
}

// Input-phase road: I0 or I1 + I2 from the given start values.
PassResult input_phase_road(PassContext& ctx, int i)
{
    ZENK_Para* para = ctx.para;
    printf("refining phase shift ... \n Phase_shift      def_U         def_V         Angle       CCC        \n");
    float P0 = 0.0f, U0 = 0.0f, V0 = 0.0f, A0 = 0.0f, B0 = 0.0f;
    float P_err = 0.0f, def_err = 0.0f, angle_err = 0.0f, B_err = 0.0f;
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, para, i, 0.0f);
    if (!para->do_Hres_ref)
        return ctx.run(1, 0, 1, 1, U0, V0, A0, P0, def_err, angle_err, P_err, para->bfac, para->resL, para->resH);
    const PassResult r1 = ctx.run(0, 0, 0, 1, U0, V0, A0, P0, def_err, angle_err, 0.0f, para->bfac, para->resL,
                                  first_pass_resH(para, true));
    return ctx.run(1, 1, 0, 1, r1.U, r1.V, r1.A, r1.P, (r1.U - r1.V) / 3.0f, 3.0f, 0.0f, para->Href_bfac,
                   para->Href_resL, para->Href_resH);
}

// Phase-shift scan: a 1D search and a refinement per trial phase shift; the
// kept trial (best CCC or best resolution) is refined with the phase free.
// Returns false when no trial was kept.
bool phase_scan_road(PassContext& ctx, int i, float* half, float* spectrum_raw, PassResult& out)
{
    ZENK_Para* para = ctx.para;
    const int nxh = para->boxsize / 2 + 1;
    const bool by_res = para->phase_shift_T == 2;
    if (by_res)
        printf("searching phase shift ... \n Phase_shift      def_U         def_V         Angle       CCC          "
               "Res_limit\n");
    else
        printf("searching phase shift ... \n Phase_shift      def_U         def_V         Angle       CCC        \n");

    float best_ccc = -1.0f;
    float best_res = 20.0f;
    bool kept = false;
    PassResult keep{};
    for (float ps = para->phase_shift_L; ps < para->phase_shift_H;) {
        float P0 = ps, U0 = 0.0f, V0 = 0.0f, A0 = 0.0f, B0 = 0.0f;
        float P_err = 0.0f, def_err = 0.0f, angle_err = 0.0f, B_err = 0.0f;
        float D = 0.0f;
        zenk_1D_search2(half, D, ps, para, ctx.log);
        zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, para, i, D);
        const bool random_angle = !zenk_has_given_start_values(para, i);
        PassResult r{};
        if (para->do_Hres_ref) {
            const PassResult r1 = ctx.run_first(random_angle, 0, 0, 0, 1, U0, V0, A0, ps, def_err, angle_err, 0.0f,
                                                para->bfac, para->resL, first_pass_resH(para, true));
            r = ctx.run(0, 1, 0, 1, r1.U, r1.V, r1.A, ps, (r1.U - r1.V) / 3.0f, 3.0f, 0.0f, para->Href_bfac,
                        para->Href_resL, para->Href_resH);
        } else {
            r = ctx.run_first(random_angle, 0, 0, 0, 1, U0, V0, A0, ps, def_err, angle_err, 0.0f, para->bfac,
                              para->resL, para->resH);
        }
        if (by_res) {
            float res = 20.0f;
            ctf_epa_1d_ccf(res, 20.0f, ctx.spectrum, spectrum_raw, para->EPA_oversmp, para->apix, nxh, para->boxsize,
                           ps, para->kV, para->cs, para->ac, r.U, r.V, r.A, para->resL, 2.0f * para->apix + 0.1f,
                           para->B_resL, para->B_resH);
            printf("%12.2f %12.2f %12.2f %12.2f %12.6f %12.4f \n", ps, r.U, r.V, r.A, r.CCC, res);
            if (res < best_res) { best_res = res; keep = r; kept = true; }
        } else {
            printf("%12.2f %12.2f %12.2f %12.2f %12.6f \n", ps, r.U, r.V, r.A, r.CCC);
            if (r.CCC > best_ccc) { best_ccc = r.CCC; keep = r; kept = true; }
        }
        const float next = ps + para->phase_shift_S;
        if (!(next > ps)) break;  // a step that does not advance would never end the scan
        ps = next;
    }
    if (!kept) return false;
    out = ctx.run(1, 0, 1, 1, keep.U, keep.V, keep.A, keep.P, (keep.U - keep.V) / 3.0f, 3.0f, para->phase_shift_S,
                  para->bfac, para->resL, para->resH);
    return true;
}

} // namespace

// Fits one micrograph's CTF (see header).
int zenk_1D_search_2D_refine(CTF_INFO* info, int i, float* half, float* spectrum, float* model,
                             float* spectrum_raw, ZENK_Para* para, FILE* log)
{
    PassContext ctx{spectrum, model, para, para->ref_control, log};
    const int nxh = para->boxsize / 2 + 1;
    cudaMemcpy(half, spectrum, sizeof(float) * (size_t)nxh * (size_t)para->boxsize, cudaMemcpyDeviceToHost);

    PassResult r{};
    bool done = false;
    if (para->phase_shift_on) {
        done = phase_scan_road(ctx, i, half, spectrum_raw, r);
    } else if (para->refine_input_ps && zenk_has_given_start_values(para, i)) {
        r = input_phase_road(ctx, i);
        done = true;
    }
    // The plain road, also when the scan kept no trial or the entry has no
    // start values of its own to refine.
    if (!done) r = plain_road(ctx, i, half);

    info->set_PUVAC(r.P, r.U, r.V, r.A, r.CCC);
    return 0;
}
