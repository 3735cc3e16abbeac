// Particle STAR writer: the "_local.star" table of per-particle CTF values.
#include "io/starfile.h"

#include <cstdio>

// Rewinds and writes the table's head: data_, loop_ and the 14 column labels.
int particle_star_write_head(FILE* fp)
{
    // Rewinding puts the head at the start of the file, so call this before writing any row; rows
    // go wherever the stream then stands.
    std::rewind(fp);
    std::fputs("\ndata_\n", fp);
    std::fputs("\nloop_\n", fp);
    // Each label carries its 1-based column "#N", the form star_read_head accepts as a label line;
    // these numbers must match the argument order in particle_star_write_oneline.
    std::fputs("_rlnMicrographName #1\n", fp);
    std::fputs("_rlnCoordinateX #2\n", fp);
    std::fputs("_rlnCoordinateY #3\n", fp);
    std::fputs("_rlnVoltage #4\n", fp);
    std::fputs("_rlnDefocusU #5\n", fp);
    std::fputs("_rlnDefocusV #6\n", fp);
    std::fputs("_rlnDefocusAngle #7\n", fp);
    std::fputs("_rlnSphericalAberration #8\n", fp);
    std::fputs("_rlnDetectorPixelSize #9\n", fp);
    std::fputs("_rlnCtfFigureOfMerit #10\n", fp);
    std::fputs("_rlnMagnification #11\n", fp);
    std::fputs("_rlnAmplitudeContrast #12\n", fp);
    std::fputs("_rlnAutopickFigureOfMerit #13\n", fp);
    std::fputs("_rlnPhaseShift #14\n", fp);
    return 0;
}

// Appends one particle's row in column order.
int particle_star_write_oneline(FILE* fp, const char* name, int x, int y, float defocus_U, float defocus_V,
                                float angle, float voltage, float cs, float ac, float magnification, float pixel,
                                float ctf_fom, float autopick_fom, float phase_shift)
{
    // Arguments follow the head's column order, not the parameter order: voltage comes before the
    // defoci, and amplitude contrast comes after magnification. The name must hold no white space,
    // since readers split rows on it. Coordinates pass through float, so x = 512 prints as "
    // 512.000000".
    std::fprintf(fp,
                 "%s %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f\n",
                 name, static_cast<double>(static_cast<float>(x)), static_cast<double>(static_cast<float>(y)),
                 voltage, defocus_U, defocus_V, angle, cs, pixel, ctf_fom, magnification, ac, autopick_fom,
                 phase_shift);
    return 0;
}
