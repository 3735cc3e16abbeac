// Score of a trial CTF against the measured half spectrum and its normalisation.
#include "ctf/ctf_score.h"

#include "common/reductions.h"

#include <cmath>
#include <vector>

// Raw score of one trial: one block per row sums the row's band pixels into
// work[y], then the fixed tree sums the ny row sums.
float ctf_ccc_sim_with_real_2d_half(float* work, const float* spectrum, float apix, int nxh, int ny, float P,
                                    float kV, float Cs, float ac, float U, float V, float A, float B,
                                    float resL, float resH)
{
    if (nxh <= 0 || ny <= 0) return 0.0f;
    const CtfBandScore m = ctf_band_score_setup(P, kV, Cs, ac, U, V, A, B, resL, resH);
    if (zk::config_ok(dim3((unsigned)ny), dim3(kScoreThreads), 0))
        ZK_LAUNCH(cuda_ctf_score_rows_2d_half, dim3((unsigned)ny), dim3(kScoreThreads), 0)(work, spectrum, apix, nxh,
                                                                                         ny, m);
    cudaDeviceSynchronize();
    return hcuda_fast_sum_inplace(work, (size_t)ny);
}

// Rows of the band table: the same column ranges as the direct score, cut to
// the pixels that pass its band test (a contiguous run of each row, as s
// grows with the column); then the per-pixel parts.
CtfBandTable::CtfBandTable(const float* spectrum, float apix, int nxh, int ny, float kV, float Cs, float B,
                           float resL, float resH)
    : spectrum_(spectrum), apix_(apix), nxh_(nxh), ny_(ny), kV_(kV), Cs_(Cs), B_(B), resL_(resL), resH_(resH)
{
    if (nxh <= 0 || ny <= 0) return;
    const float h = (float)(nxh - 1) * apix;
    std::vector<CtfBandRow> rows((size_t)ny);
    size_t n = 0;
    for (int y = 0; y < ny; y++) {
        const int ky = y - ny / 2;
        const float fky = (float)ky;
        int x0, x1;
        hd_ctf_band_row_range(ky, nxh, h, resL, resH, x0, x1);
        int b0 = x0, b1 = x1;
        while (b0 <= b1 && !hd_ctf_model_in_band(hd_ctf_band_pixel((float)b0, fky, h).s, resL, resH)) b0++;
        while (b1 >= b0 && !hd_ctf_model_in_band(hd_ctf_band_pixel((float)b1, fky, h).s, resL, resH)) b1--;
        if (b1 < b0) { b0 = x0; b1 = x0 - 1; }
        rows[(size_t)y] = CtfBandRow{(int)n, x0, b0, b1};
        n += (size_t)(b1 - b0 + 1);
    }
    const size_t nrow = sizeof(CtfBandRow) * (size_t)ny;
    const size_t head = (nrow + 15) / 16 * 16;
    const size_t np = n > 0 ? n : 1;
    if (cudaMalloc(&mem_, head + np * (2 * sizeof(double) + 4 * sizeof(float))) != cudaSuccess) {
        mem_ = nullptr;
        return;
    }
    char* p = static_cast<char*>(mem_);
    rows_ = reinterpret_cast<CtfBandRow*>(p);
    s2_ = reinterpret_cast<double*>(p + head);
    cs_term_ = s2_ + np;
    c2t_ = reinterpret_cast<float*>(cs_term_ + np);
    s2t_ = c2t_ + np;
    env_ = s2t_ + np;
    sp_ = env_ + np;
    cudaMemcpy(rows_, rows.data(), nrow, cudaMemcpyHostToDevice);
    const double k = hd_ctf_model_phase_k(hd_ctf_model_lambda(kV), Cs);
    if (zk::config_ok(dim3((unsigned)ny), dim3(kScoreThreads), 0))
        ZK_LAUNCH(cuda_ctf_band_table_fill, dim3((unsigned)ny), dim3(kScoreThreads), 0)(
            rows_, s2_, cs_term_, c2t_, s2t_, env_, sp_, spectrum, apix, nxh, ny, k, B);
    cudaDeviceSynchronize();
}

CtfBandTable::~CtfBandTable()
{
    if (mem_) cudaFree(mem_);
}

// One block per row from the table, then the fixed tree of the row sums.
float CtfBandTable::score(float* work, float P, float ac, float U, float V, float A) const
{
    if (!mem_)
        return ctf_ccc_sim_with_real_2d_half(work, spectrum_, apix_, nxh_, ny_, P, kV_, Cs_, ac, U, V, A, B_, resL_,
                                             resH_);
    const CtfBandScore m = ctf_band_score_setup(P, kV_, Cs_, ac, U, V, A, B_, resL_, resH_);
    if (zk::config_ok(dim3((unsigned)ny_), dim3(kScoreThreads), 0))
        ZK_LAUNCH(cuda_ctf_score_rows_table, dim3((unsigned)ny_), dim3(kScoreThreads), 0)(
            work, rows_, s2_, cs_term_, c2t_, s2t_, env_, sp_, m);
    cudaDeviceSynchronize();
    return hcuda_fast_sum_inplace(work, (size_t)ny_);
}

// Second entry point of the raw score.
float ctf_ccc_sim_with_real_2d_half_inplace(float* work, const float* spectrum, float apix, int nxh, int ny,
                                            float P, float kV, float Cs, float ac, float U, float V, float A,
                                            float B, float resL, float resH)
{
    return ctf_ccc_sim_with_real_2d_half(work, spectrum, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
}

// Band-limited squaring of a half spectrum.
cudaError_t hcuda_2d_half_res_based_square(float* out, const float* in, float apix, int nxh, int ny, RESO band)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny);
    if (nxh > 0 && ny > 0 && zk::config_ok(grid, dim3(16, 16), 0))
        ZK_LAUNCH(cuda_2d_half_res_based_square, grid, dim3(16, 16), 0)(out, in, apix, nxh, ny, band.resL,
                                                                         band.resH);
    return cudaDeviceSynchronize();
}

namespace {

// out = in^2 inside the band, 0 outside, row by row; synchronises.
void band_square_rows(float* out, const float* in, float apix, int nxh, int ny, float resL, float resH)
{
    if (nxh > 0 && ny > 0 && zk::config_ok(dim3((unsigned)ny), dim3(kCtfRowThreads), 0))
        ZK_LAUNCH(cuda_2d_half_band_square_rows, dim3((unsigned)ny), dim3(kCtfRowThreads), 0)(out, in, apix, nxh, ny,
                                                                                            resL, resH);
    cudaDeviceSynchronize();
}

// Sf / sqrt(sum of scratch) / sqrt(sum of the spectrum's band squares), with
// scratch holding the model's band squares; scratch is used up.
float normalise_by_band_sums(float Sf, float* scratch, const float* spectrum, float apix, int nxh, int ny, float resL,
                             float resH)
{
    const size_t n = (size_t)(nxh > 0 ? nxh : 0) * (size_t)(ny > 0 ? ny : 0);
    float ccc = Sf / sqrtf(hcuda_fast_sum_inplace(scratch, n));
    band_square_rows(scratch, spectrum, apix, nxh, ny, resL, resH);
    ccc = ccc / sqrtf(hcuda_fast_sum_inplace(scratch, n));
    return ccc;
}

} // namespace

// Uncentred correlation of the model in `model` with the spectrum over the
// band; the squares are formed in scratch (which may be model).
float ctf_ccc_normalise_model_2d_half(float Sf, const float* model, float* scratch, const float* spectrum, float apix,
                                      int nxh, int ny, float resL, float resH)
{
    band_square_rows(scratch, model, apix, nxh, ny, resL, resH);
    return normalise_by_band_sums(Sf, scratch, spectrum, apix, nxh, ny, resL, resH);
}

// Uncentred correlation of the final model with the spectrum over the band.
float ctf_ccc_normalise_2d_half(float Sf, float* work, const float* spectrum, float apix, int nxh, int ny,
                                float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                float resL, float resH)
{
    hcuda_ctf_mod_simulate_2d_half(work, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    return ctf_ccc_normalise_model_2d_half(Sf, work, work, spectrum, apix, nxh, ny, resL, resH);
}

// The normalised CCC and the CTF^2 E model in one pass over the model.
float ctf_ccc_normalise_and_modsquare_2d_half(float Sf, float* work, float* scratch, const float* spectrum, float apix,
                                              int nxh, int ny, float P, float kV, float Cs, float ac, float U,
                                              float V, float A, float B, float resL, float resH)
{
    if (nxh > 0 && ny > 0 && zk::config_ok(dim3((unsigned)ny), dim3(kCtfRowThreads), 0))
        ZK_LAUNCH(cuda_ctf_mod_square_and_modsquare_rows, dim3((unsigned)ny), dim3(kCtfRowThreads), 0)(
            scratch, work, apix, nxh, ny, P, kV, Cs, ac, U, V, A, B, resL, resH);
    cudaDeviceSynchronize();
    return normalise_by_band_sums(Sf, scratch, spectrum, apix, nxh, ny, resL, resH);
}
