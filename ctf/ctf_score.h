// The score of a trial CTF against the measured half spectrum, the
// band-limited squaring that normalises it, and the normalised (uncentred)
// correlation coefficient the refiners report as figure of merit.
//
// The measured spectrum is the centred, background-subtracted log-amplitude
// half spectrum, nxh columns by ny rows, zero frequency at column 0, row ny/2.
// A score writes the sums of the band's pixels row by row into the first ny
// floats of the caller's work buffer (nxh*ny floats) and reduces them there:
// its contents afterwards are of no use. Nothing is allocated per score.
#pragma once

#include "../common/numerics.h"
#include "ctf_model.h"

// Kernels (16 x 16 blocks over the nxh x ny half spectrum).
ZK_KERNEL(cuda_ctf_sim_mul_real_2d_half, float* out, const float* spectrum, float apix, int nxh, int ny,
          float P, float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH);
ZK_KERNEL(cuda_2d_half_res_based_square, float* out, const float* in, float apix, int nxh, int ny,
          float resL, float resH);
ZK_KERNEL(cuda_x2d_half_res_based_multiply_inplace, float* a, const float* b, float apix, int nxh, int ny,
          float resL, float resH);

#include "ctf_score.inl"

// Raw score: sum over the band of spectrum * |CTF| * E (work is used as
// scratch), by cuda_ctf_score_rows_2d_half and the fixed tree of the row sums.
float ctf_ccc_sim_with_real_2d_half(float* work, const float* spectrum, float apix, int nxh, int ny, float P,
                                    float kV, float Cs, float ac, float U, float V, float A, float B,
                                    float resL, float resH);
// The same score through a second entry point.
float ctf_ccc_sim_with_real_2d_half_inplace(float* work, const float* spectrum, float apix, int nxh, int ny,
                                            float P, float kV, float Cs, float ac, float U, float V, float A,
                                            float B, float resL, float resH);
// The raw scores of many trials against one measured spectrum with the same
// optics (kV, Cs), B-factor and band, as a refinement asks for them: what
// does not change between trials (each band pixel's frequency terms,
// azimuth, envelope and spectrum value) is tabled once, so a trial only forms
// its defocus, phase and sine per pixel. Every score equals, bit for bit,
// ctf_ccc_sim_with_real_2d_half with the same arguments. The spectrum must
// not change while the table lives. When the table cannot be allocated the
// scores are formed directly.
class CtfBandTable {
public:
    CtfBandTable(const float* spectrum, float apix, int nxh, int ny, float kV, float Cs, float B, float resL,
                 float resH);
    ~CtfBandTable();
    CtfBandTable(const CtfBandTable&) = delete;
    CtfBandTable& operator=(const CtfBandTable&) = delete;

    // Raw score of the trial (P, ac, U, V, A); work (nxh*ny floats) is scratch.
    float score(float* work, float P, float ac, float U, float V, float A) const;

private:
    const float* spectrum_;
    float apix_;
    int nxh_, ny_;
    float kV_, Cs_, B_, resL_, resH_;
    void* mem_ = nullptr;  // device: rows, then s^2, Cs terms, cos 2theta, sin 2theta, envelope, spectrum
    CtfBandRow* rows_ = nullptr;
    double *s2_ = nullptr, *cs_term_ = nullptr;
    float *c2t_ = nullptr, *s2t_ = nullptr, *env_ = nullptr, *sp_ = nullptr;
};

// out = in^2 inside the band, 0 outside (out may be in); synchronises.
cudaError_t hcuda_2d_half_res_based_square(float* out, const float* in, float apix, int nxh, int ny, RESO band);

// Normalises the raw score Sf of the model (P, U, V, A, B) into the
// uncentred correlation Sf / (sqrt(sum M^2) sqrt(sum spectrum^2)) over the
// band, M = |CTF| E. Uses work as scratch.
float ctf_ccc_normalise_2d_half(float Sf, float* work, const float* spectrum, float apix, int nxh, int ny,
                                float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                float resL, float resH);
// The same normalisation of Sf when model already holds M = |CTF| E (as
// hcuda_ctf_mod_simulate_2d_half leaves it); the squares are formed in
// scratch, so model is kept unless scratch is model.
float ctf_ccc_normalise_model_2d_half(float Sf, const float* model, float* scratch, const float* spectrum, float apix,
                                      int nxh, int ny, float resL, float resH);
// The end of a refinement in one pass over the model (P, U, V, A): returns
// what ctf_ccc_normalise_2d_half returns for Sf and leaves in work what
// hcuda_ctf_modsquare_simulate_2d_half leaves there, the same values; scratch
// (nxh*ny floats) is used up.
float ctf_ccc_normalise_and_modsquare_2d_half(float Sf, float* work, float* scratch, const float* spectrum, float apix,
                                              int nxh, int ny, float P, float kV, float Cs, float ac, float U,
                                              float V, float A, float B, float resL, float resH);
