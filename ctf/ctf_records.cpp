// Defaults and accessors of the CTF records.
#include "ctf/ctf_records.h"

// Writes only these five fields; optics, B-factor, resolution limit and error estimates keep their
// previous values.
void CTF_INFO::set_PUVAC(float phase_shift_, float defocus_U_, float defocus_V_, float angle_, float ccc_)
{
    phase_shift = phase_shift_;
    defocus_U = defocus_U_;
    defocus_V = defocus_V_;
    angle = angle_;
    ccc = ccc_;
}

// Same as set_PUVAC but stores the B-factor in place of the figure of merit, which stays
// unchanged.
void CTF_INFO::set_PUVAB(float phase_shift_, float defocus_U_, float defocus_V_, float angle_, float bfac_)
{
    phase_shift = phase_shift_;
    defocus_U = defocus_U_;
    defocus_V = defocus_V_;
    angle = angle_;
    bfac = bfac_;
}

void CTF_INFO::set_UVAB(float defocus_U_, float defocus_V_, float angle_, float bfac_)
{
    defocus_U = defocus_U_;
    defocus_V = defocus_V_;
    angle = angle_;
    bfac = bfac_;
}

void CTF_INFO::set_err(float phase_shift_err_, float def_err_, float angle_err_, float bfac_err_)
{
    phase_shift_err = phase_shift_err_;
    def_err = def_err_;
    angle_err = angle_err_;
    bfac_err = bfac_err_;
}

void CTF_INFO::get_PUVAC(float& phase_shift_, float& defocus_U_, float& defocus_V_, float& angle_, float& ccc_) const
{
    phase_shift_ = phase_shift;
    defocus_U_ = defocus_U;
    defocus_V_ = defocus_V;
    angle_ = angle;
    ccc_ = ccc;
}

CTF_REF_CONTROL& CTF_REF_CONTROL::set_PHSL(int P, int H, int S, int L)
{
    refine_phase_shift = P;
    hres_pass = H;
    print_screen = S;
    print_log = L;
    return *this;
}

void ctf2d_init(CTF_INFO& ctf)
{
    ctf.kV = 300.0f;
    ctf.cs = 2.7f;
    ctf.ac = 0.1f;
    ctf.phase_shift = 0.0f;
    ctf.defocus_U = 0.0f;
    ctf.defocus_V = 0.0f;
    ctf.angle = 0.0f;
    ctf.bfac = 150.0f;
}

CTF_INFO ctf2d_default()
{
    CTF_INFO ctf;
    ctf2d_init(ctf);
    return ctf;
}

CTF_INIT ctf2d_to_ctfinit(CTF_INFO ctf)
{
    CTF_INIT init;
    // A start with either defocus exactly 0 is unusable, e.g. U = 20000, V = 0 gives valid = 0.
    init.valid = (ctf.defocus_U != 0.0f && ctf.defocus_V != 0.0f) ? 1 : 0;
    init.kV = ctf.kV;
    init.cs = ctf.cs;
    init.ac = ctf.ac;
    init.phase_shift = ctf.phase_shift;
    init.defocus_U = ctf.defocus_U;
    init.defocus_V = ctf.defocus_V;
    init.angle = ctf.angle;
    init.bfac = ctf.bfac;
    return init;
}

void ctf_ref_control_init(CTF_REF_CONTROL& ctrl)
{
    // A refiner steps a pair only while its two values differ by more than the tolerance. The
    // tolerance also scales the random jitter of a trial: with 2 Angstrom and divisor 20, at most
    // 0.1 Angstrom.
    ctrl.angle_tolerance = 0.5f;
    ctrl.defocus_tolerance = 2.0f;
    ctrl.phase_shift_tolerance = 0.5f;
    ctrl.angle_scan = 0;
    ctrl.angle_scan_steps = 2;
    ctrl.refine_defocus_mean = 1;
    ctrl.refine_astigmatism = 1;
    ctrl.refine_angle = 1;
    // With the phase shift off, its pair never moves and its done flag is set in the first cycle.
    ctrl.refine_phase_shift = 0;
    ctrl.hres_pass = 0;
    // Each refinement sets these on its own copy of the record and stops once all four are 1, so
    // they must start at 0.
    ctrl.done_defocus_mean = 0;
    ctrl.done_astigmatism = 0;
    ctrl.done_angle = 0;
    ctrl.done_phase_shift = 0;
    ctrl.print_screen = 1;
    ctrl.print_log = 1;
}
