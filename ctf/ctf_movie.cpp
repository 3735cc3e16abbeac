// Per-window defocus refinement of movies and particle stacks.
#include "ctf/ctf_movie.h"

#include "common/curve_fit.h"
#include "common/messages.h"
#include "common/vector_kernels.h"
#include "ctf/ctf_refine_fixed.h"
#include "platform/zk_gpu.h"
#include "spectra/device_buffers.h"
#include "spectra/tiled_spectrum.h"

#include <cstdio>
#include <vector>

namespace {

// Every device allocation and fatal report below is tagged with this function name and module,
// together with the source line.
const char* const kFunc = "ctf_movie_stack_refine";
const char* const kModule = "ctf";

// The table header, in the layout the phase-shift switch selects.
void print_header(FILE* log, int with_phase)
{
    // The header has to use the same with_phase switch as print_window_row, so that the
    // Phase_shift column lines up with the rows.
    if (with_phase) {
        if (log) fprintf(log, "\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n");
        printf("\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n");
    } else {
        if (log) fprintf(log, "\n   Defocus_U   Defocus_V       Angle        CCC\n");
        printf("\n   Defocus_U   Defocus_V       Angle        CCC\n");
    }
}

// One window's row, to the log and to stdout.
void print_window_row(FILE* log, int with_phase, float U, float V, float A, float P, float CCC, int c)
{
    // c is the window's centre frame, counted from 0. The log copy is skipped when log is null,
    // but stdout always gets the row.
    if (with_phase) {
        if (log) fprintf(log, "%12.2f%12.2f%12.2f%12.2f%12.6f  STACK CTF Value %d\n", U, V, A, P, CCC, c);
        printf("%12.2f%12.2f%12.2f%12.2f%12.6f  STACK CTF Value %d\n", U, V, A, P, CCC, c);
    } else {
        if (log) fprintf(log, "%12.2f%12.2f%12.2f%12.6f  STACK CTF Value %d\n", U, V, A, CCC, c);
        printf("%12.2f%12.2f%12.2f%12.6f  STACK CTF Value %d\n", U, V, A, CCC, c);
    }
}

// Writes a newline to the log and to stdout.
void put_newline(FILE* log)
{
    if (log) fprintf(log, "\n");
    printf("\n");
}

// Straight line through the window values y stored at the middle frames
// x[first .. first+n-1]. A line through fewer than two windows has no slope:
// it is flat at the one window's value, or at fallback when there is none.
void fit_line(const float* x, const float* y, int first, int n, float fallback, float& k, float& b)
{
    // With two or more windows, line_fit gives slope k and intercept b over the pairs
    // x[first..first+n-1] and y[first..first+n-1].
    if (n >= 2) {
        line_fit(x + first, y + first, n, k, b);
    } else {
        k = 0.0f;
        b = n == 1 ? y[first] : fallback;
    }
}

} // namespace

// Per-window refinement of a movie or stack (see header).
int ctf_movie_stack_refine(float* frames, int nx, int ny, int nz, float apix, int box, int step, int convsize,
                           float P, float kV, float cs, float ac, float U, float V, float A, float CCC, float bfac,
                           float resL, float resH, float def_err, FILE* log, int ave_type, int aveN, int fit,
                           int refine_astm, CTF_REF_CONTROL control)
{
    // A single frame was never read into the frame stack: nothing to slide over.
    if (nz < 2 || frames == nullptr) {
        if (log) fprintf(log, "Movie/stack CTF refinement skipped: the micrograph has a single frame.\n");
        printf("Movie/stack CTF refinement skipped: the micrograph has a single frame.\n");
        return 0;
    }

    // with_phase only selects the table layout. P is printed as it was given and is never refined
    // here.
    const int with_phase = control.refine_phase_shift != 0;
    printf("# ####################################,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,\n");
    print_header(log, with_phase);
    // The header is printed before this test, so for any ave_type other than 1 the call prints
    // only the header, allocates nothing and returns 0.
    if (ave_type != 1) return 0;

    const size_t npix = (size_t)nx * ny;
    // One half spectrum of the box, box/2+1 columns by box rows. For example, box 512 gives 257 x
    // 512 = 131584 floats.
    const size_t nhalf = (size_t)(box / 2 + 1) * box;
    float* dev_frame = spectra_device_alloc<float>(npix, kFunc, kModule, __LINE__);
    float* dev_amp = spectra_device_alloc<float>(nhalf, kFunc, kModule, __LINE__);
    float* dev_sum = spectra_device_alloc<float>(nhalf, kFunc, kModule, __LINE__);
    float* dev_work = spectra_device_alloc<float>(nhalf, kFunc, kModule, __LINE__);

    // These are indexed by frame. Only the window centres are filled, and every other entry stays
    // 0. frame_no supplies the frame numbers as the x values of the fit.
    std::vector<float> wU(nz, 0.0f), wV(nz, 0.0f), wA(nz, 0.0f), wC(nz, 0.0f), frame_no(nz);
    for (int f = 0; f < nz; f++) frame_no[f] = (float)f;

    // The defocus search half-range is a tenth of def_err.
    const float derr = def_err / 10.0f;
    // Each window is aveN consecutive frames sliding by one. For example, nz 10 and aveN 3 give 8
    // windows. If aveN is below 1 or above nz there are no windows, and the loop and the fit see
    // 0.
    const int windows = aveN >= 1 && nz - aveN + 1 > 0 ? nz - aveN + 1 : 0;
    for (int i = 0; i < windows; i++) {
        // The centre frame always stays below nz. For example, aveN 4 and i 0 cover frames 0..3
        // and give c = 2.
        const int c = aveN / 2 + i;
        // The sum is cleared for each window, because the frame spectra are only ever added into
        // it.
        if (cudaMemset(dev_sum, 0, nhalf * sizeof(float)) != cudaSuccess)
            zk_fatal(kFunc, kModule, __LINE__, "GPU memory clear failed");
        printf("\n# %d ", c);
        for (int j = i; j < i + aveN; j++) {
            printf(".");
            fflush(stdout);
            // Frames are stored contiguously, nx*ny floats each. A frame shared by overlapping
            // windows is copied and transformed again for each window.
            if (cudaMemcpy(dev_frame, frames + (size_t)j * npix, npix * sizeof(float), cudaMemcpyHostToDevice) !=
                cudaSuccess)
                zk_fatal(kFunc, kModule, __LINE__, "GPU memory copy failed");
            hcuda_2d_gridfft_r2c_amp_ave(dev_frame, dev_amp, nx, ny, box, box, step, convsize);
            if (hcuda_addto_float(dev_sum, dev_amp, nhalf) != cudaSuccess)
                zk_fatal(kFunc, kModule, __LINE__, "GPU kernel launch failed");
        }
        // The summed amplitudes become a background-subtracted log spectrum in place, which is the
        // form the refiners take.
        hcuda_2d_fft_amp_log_subbg_inplace(dev_sum, box, box, convsize);

        // The refined values start as the whole-micrograph ones, and the refiners overwrite them
        // through the references.
        float Ur = U, Vr = V, Ar = A, Cr = CCC;
        if (refine_astm)
            hcuda_ctfrefine_half2d_local(dev_sum, dev_work, Ur, Vr, Ar, Cr, apix, box, box, P, kV, cs, ac, U, V, A,
                                         derr, 1.0f, bfac, resL, resH, log);
        else
            hcuda_ctfrefine_half2d_only_defave(dev_sum, dev_work, Ur, Vr, Cr, apix, box, box, P, kV, cs, ac, U, V,
                                               A, derr, bfac, resL, resH, log);
        hcuda_ctfrefine_half2d_only_defave(dev_sum, dev_work, Ur, Vr, Cr, apix, box, box, P, kV, cs, ac, U, V, A,
                                           derr, bfac, resL, resH, log);
        // The defocus-only refiner has no angle output, so the window keeps the input angle.
        if (!refine_astm) Ar = A;

        // The results are filed under the window's centre frame, where fit_line expects them.
        wU[c] = Ur;
        wV[c] = Vr;
        wA[c] = Ar;
        wC[c] = Cr;
        put_newline(log);
        print_window_row(log, with_phase, Ur, Vr, Ar, P, Cr, c);
    }
    put_newline(log);

    if (fit == 1) {
        // aveN/2 is the first window centre, so the window values are fitted against their centre
        // frame numbers.
        const int first = aveN / 2;
        float kU, bU, kV_, bV, kA, bA, kC, bC;
        // If there is no window, each line is flat at the whole-micrograph value passed as the
        // fallback.
        fit_line(frame_no.data(), wU.data(), first, windows, U, kU, bU);
        fit_line(frame_no.data(), wV.data(), first, windows, V, kV_, bV);
        fit_line(frame_no.data(), wA.data(), first, windows, A, kA, bA);
        fit_line(frame_no.data(), wC.data(), first, windows, CCC, kC, bC);
        if (log) fprintf(log, "Linear fitted stack/movie CTF values:\n");
        printf("Linear fitted stack/movie CTF values:\n");
        // The lines are evaluated at every frame, including frames that are not window centres.
        // These rows are numbered from 1, while the window rows print c from 0.
        for (int f = 0; f < nz; f++) {
            const float x = frame_no[f];
            const float fu = kU * x + bU, fv = kV_ * x + bV, fa = kA * x + bA, fc = kC * x + bC;
            if (log) fprintf(log, "%13.2f%13.2f%13.2f%13.2f STACK CTF Value %d\n", fu, fv, fa, fc, f + 1);
            printf("%13.2f%13.2f%13.2f%13.2f STACK CTF Value %d\n", fu, fv, fa, fc, f + 1);
        }
    } else if (fit > 1) {
        printf("Does not support non-linear fitting of particle stack defocus in the current version\n");
    }

    // All four device buffers are released on the normal return.
    cudaFree(dev_frame);
    cudaFree(dev_amp);
    cudaFree(dev_sum);
    cudaFree(dev_work);
    return 0;
}
