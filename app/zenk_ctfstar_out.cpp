// Writers of the all-micrograph STAR file.
#include "app/zenk_ctfstar_out.h"

// Writes the labels in a fixed order; the #k after each label is its 1-based column, so every row
// writer must print its values in that same order. The results of fputs are ignored and the
// function always returns 0.
int log_ctfstar_head(FILE* fp)
{
    std::fputs("\ndata_\n", fp);
    std::fputs("\nloop_\n", fp);
    std::fputs("_rlnMicrographName #1\n", fp);
    std::fputs("_rlnCtfImage #2\n", fp);
    std::fputs("_rlnDefocusU #3\n", fp);
    std::fputs("_rlnDefocusV #4\n", fp);
    std::fputs("_rlnDefocusAngle #5\n", fp);
    std::fputs("_rlnVoltage #6\n", fp);
    std::fputs("_rlnSphericalAberration #7\n", fp);
    std::fputs("_rlnAmplitudeContrast #8\n", fp);
    std::fputs("_rlnMagnification #9\n", fp);
    std::fputs("_rlnDetectorPixelSize #10\n", fp);
    std::fputs("_rlnCtfFigureOfMerit #11\n", fp);
    return 0;
}

// Column 12 follows the shared eleven; it pairs with log_ctfstar_ex_oneline, whose twelfth printed
// value is res.
int log_ctfstar_ex_head(FILE* fp)
{
    log_ctfstar_head(fp);
    std::fputs("_rlnFinalResolution #12\n", fp);
    return 0;
}

// Columns 12 and 13 pair with log_ctfstar_ex_oneline_phase_shift, which prints res and then
// phase_shift.
int log_ctfstar_ex_head_phase_shift(FILE* fp)
{
    log_ctfstar_head(fp);
    std::fputs("_rlnCtfMaxResolution #12\n", fp);
    std::fputs("_rlnPhaseShift #13\n", fp);
    return 0;
}

int log_ctfstar_ex_oneline(FILE* fp, const char* micrograph, const char* ctfimage, float defocus_U, float defocus_V,
                           float angle, float kV, float cs, float ac, float xmag, float dstep, float fom, float res)
{
    // The image name gets a :mrc suffix, so a ctfimage of "a.ctf" appears as a.ctf:mrc in column
    // 2; each float is widened to double for printf and written with six decimals in a
    // 12-character field.
    std::fprintf(fp, "%s %s:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f\n", micrograph,
                 ctfimage, static_cast<double>(defocus_U), static_cast<double>(defocus_V), static_cast<double>(angle),
                 static_cast<double>(kV), static_cast<double>(cs), static_cast<double>(ac), static_cast<double>(xmag),
                 static_cast<double>(dstep), static_cast<double>(fom), static_cast<double>(res));
    return 0;
}

int log_ctfstar_ex_oneline_phase_shift(FILE* fp, const char* micrograph, const char* ctfimage, float defocus_U,
                                       float defocus_V, float angle, float phase_shift, float kV, float cs, float ac,
                                       float xmag, float dstep, float fom, float res)
{
    // phase_shift comes fourth in the arguments but is printed last, after res, so that it fills
    // column 13 of the phase-shift head.
    std::fprintf(fp, "%s %s:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f\n",
                 micrograph, ctfimage, static_cast<double>(defocus_U), static_cast<double>(defocus_V),
                 static_cast<double>(angle), static_cast<double>(kV), static_cast<double>(cs), static_cast<double>(ac),
                 static_cast<double>(xmag), static_cast<double>(dstep), static_cast<double>(fom),
                 static_cast<double>(res), static_cast<double>(phase_shift));
    return 0;
}
