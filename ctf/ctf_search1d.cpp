// 1D defocus search over a ladder of trial defoci.
#include "ctf/ctf_search1d.h"

#include "common/correlation.h"
#include "common/statistics.h"
#include "ctf/ctf_model.h"
#include "spectra/device_buffers.h"
#include "spectra/rotational_average.h"

#include <climits>
#include <vector>

// Trial count of the defocus ladder. A step that is not positive, or a ladder
// so long that its curves would not fit the device's 32-bit indexing, is cut
// to what can be held (at least one trial, defL).
int zenk_1D_trial_count(const ZENK_Para* para)
{
    const int nxh = para->boxsize / 2 + 1;
    const float q = (para->defH - para->defL) / para->defS;
    const long long cap = (long long)(INT_MAX / (nxh > 0 ? nxh : 1));
    if (!(para->defS > 0.0f) || !(q >= 1.0f)) return 1;
    if ((double)q >= (double)cap) return (int)cap;
    return (int)q;
}

namespace {

// The radial profile, the trial ladder and the device arrays of one search.
struct Ladder {
    const ZENK_Para* para;
    int nxh, ny, n;
    std::vector<float> trials;
    float* dev_prof = nullptr;
    float* dev_trials = nullptr;
    float* dev_curves = nullptr;
    float* dev_scores = nullptr;

    // Zeroes the origin pixel, averages the half spectrum radially and builds
    // the ladder; device memory that cannot be had ends the run, naming func.
    Ladder(float* half, const ZENK_Para* p, const char* func) : para(p)
    {
        nxh = p->boxsize / 2 + 1;
        ny = p->boxsize;
        half[(size_t)(ny / 2) * nxh] = 0.0f;
        std::vector<float> prof(nxh);
        rotational_average_2d_half(half, prof.data(), nxh, ny);
        n = zenk_1D_trial_count(p);
        trials.resize(n);
        for (int j = 0; j < n; j++) trials[j] = p->defL + (float)j * p->defS;
        dev_prof = spectra_device_alloc<float>((size_t)nxh, func, "ctf", __LINE__);
        dev_trials = spectra_device_alloc<float>((size_t)n, func, "ctf", __LINE__);
        dev_curves = spectra_device_alloc<float>((size_t)nxh * n, func, "ctf", __LINE__);
        dev_scores = spectra_device_alloc<float>((size_t)n, func, "ctf", __LINE__);
        cudaMemcpy(dev_prof, prof.data(), sizeof(float) * nxh, cudaMemcpyHostToDevice);
        cudaMemcpy(dev_trials, trials.data(), sizeof(float) * n, cudaMemcpyHostToDevice);
    }
    ~Ladder()
    {
        cudaFree(dev_scores);
        cudaFree(dev_curves);
        cudaFree(dev_trials);
        cudaFree(dev_prof);
    }
    Ladder(const Ladder&) = delete;
    Ladder& operator=(const Ladder&) = delete;

    // Scores of every trial at one phase shift: curve . profile.
    std::vector<float> scores(float phase_shift) const
    {
        hcuda_ctf_mod_simulate_1ds_multi_defocus(dev_curves, para->apix, nxh, phase_shift, para->kV, para->cs,
                                                 para->ac, dev_trials, n, para->bfac, para->resL, para->resH);
        hcuda_correlation_manydata_with_data(dev_curves, dev_prof, dev_scores, nxh, n);
        std::vector<float> s(n);
        cudaMemcpy(s.data(), dev_scores, sizeof(float) * n, cudaMemcpyDeviceToHost);
        return s;
    }

    // The score table: "%8d %10.3f %10.6f" per trial.
    void write_table(const std::vector<float>& s, FILE* log) const
    {
        if (!log) return;
        for (int j = 0; j < n; j++) fprintf(log, "%8d %10.3f %10.6f\n", j, trials[j], s[j]);
    }
};

} // namespace

// Best trial defocus of the radial profile at one phase shift (see header).
void zenk_1D_search2(float* half, float& defocus, float phase_shift, ZENK_Para* para, FILE* log)
{
    const Ladder ladder(half, para, __func__);
    const std::vector<float> s = ladder.scores(phase_shift);
    ladder.write_table(s, log);
    defocus = ladder.trials[max_index(s.data(), (size_t)ladder.n)];
}

// Defocus and phase shift together (see header).
void zenk_1D_search1(float* half, float& defocus, float& phase_shift, ZENK_Para* para, FILE* log)
{
    const Ladder ladder(half, para, __func__);
    phase_shift = para->phase_shift_L;
    std::vector<float> kept;
    if (para->phase_shift_on) {
        float best = -1.0f;
        for (float ps = para->phase_shift_L; ps < para->phase_shift_H;) {
            std::vector<float> s = ladder.scores(ps);
            const float m = max_value(s.data(), (size_t)ladder.n);
            if (m > best) {
                best = m;
                kept = std::move(s);
                phase_shift = ps;
                ladder.write_table(kept, log);
            }
            const float next = ps + para->phase_shift_S;
            if (!(next > ps)) break;  // a step that does not advance would never end the scan
            ps = next;
        }
        if (kept.empty()) kept = ladder.scores(phase_shift);
    } else {
        kept = ladder.scores(0.0f);
    }
    ladder.write_table(kept, log);
    defocus = ladder.trials[max_index(kept.data(), (size_t)ladder.n)];
}

// The k best peaks of the score curve (see header).
void zenk_1D_search2_more_peaks(float* half, float* defoci, int k, float phase_shift, ZENK_Para* para, FILE* log)
{
    const Ladder ladder(half, para, __func__);
    const std::vector<float> s = ladder.scores(phase_shift);
    ladder.write_table(s, log);
    if (k <= 0) return;
    std::vector<size_t> idx((size_t)k);
    peak_indices(s.data(), (size_t)ladder.n, idx.data(), (size_t)k);
    for (int j = 0; j < k; j++) defoci[j] = idx[j] < (size_t)ladder.n ? ladder.trials[idx[j]] : ladder.trials[0];
}
