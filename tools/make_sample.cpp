// make_sample: writes a synthetic micrograph or movie with a known CTF.
//
// White noise is filtered by the CTF of the given optics (the same model and
// azimuth convention as the engine's CTF kernels: kx along image columns, ky
// along image rows, the astigmatism angle measured from kx towards ky) times
// the envelope exp(-B s^2 / 4); white noise is added after it at the given
// signal-to-noise variance ratio. A movie repeats the filtered signal in
// every frame with independent added noise. Output: MRC mode 2 (float) or
// mode 1 (16-bit integers, about 1000 counts per standard deviation).
//
// make_sample --out F.mrc --nx N --ny N [--nz N] [--apix A] [--kv V] [--cs C]
//             [--ac A] [--defu U --defv V --angle A] [--phase P] [--bfac B]
//             [--snr S] [--mode 2|1] [--seed S]
#include "common/statistics.h"
#include "ctf/ctf_model.h"
#include "io/mrcfile.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct SampleOptions {
    std::string out;
    int nx = 0, ny = 0, nz = 1;
    float apix = 1.34f, kV = 300.0f, cs = 2.7f, ac = 0.1f;
    float defu = 20000.0f, defv = -1.0f, angle = 0.0f, phase = 0.0f;
    float bfac = 50.0f, snr = 1.0f;
    int mode = 2;
    unsigned seed = 1;
};

void usage()
{
    printf("Usage: make_sample --out F.mrc --nx N --ny N [--nz N] [--apix A] [--kv V] [--cs C] [--ac A]\n"
           "                   [--defu U --defv V --angle A] [--phase P] [--bfac B] [--snr S] [--mode 2|1] [--seed S]\n");
}

// Reads the command line; false (after a message) on anything it does not know.
bool parse(int argc, char** argv, SampleOptions& o)
{
    for (int i = 1; i < argc; i++) {
        const std::string k = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "make_sample: option %s needs a value\n", k.c_str());
            return false;
        }
        const char* v = argv[++i];
        if (k == "--out") o.out = v;
        else if (k == "--nx") o.nx = atoi(v);
        else if (k == "--ny") o.ny = atoi(v);
        else if (k == "--nz") o.nz = atoi(v);
        else if (k == "--apix") o.apix = (float)atof(v);
        else if (k == "--kv") o.kV = (float)atof(v);
        else if (k == "--cs") o.cs = (float)atof(v);
        else if (k == "--ac") o.ac = (float)atof(v);
        else if (k == "--defu") o.defu = (float)atof(v);
        else if (k == "--defv") o.defv = (float)atof(v);
        else if (k == "--angle") o.angle = (float)atof(v);
        else if (k == "--phase") o.phase = (float)atof(v);
        else if (k == "--bfac") o.bfac = (float)atof(v);
        else if (k == "--snr") o.snr = (float)atof(v);
        else if (k == "--mode") o.mode = atoi(v);
        else if (k == "--seed") o.seed = (unsigned)strtoul(v, nullptr, 10);
        else {
            fprintf(stderr, "make_sample: unknown option %s\n", k.c_str());
            return false;
        }
    }
    if (o.defv < 0.0f) o.defv = o.defu;
    if (o.out.empty() || o.nx < 2 || o.ny < 2 || o.nz < 1 || (o.mode != 1 && o.mode != 2) || !(o.apix > 0.0f) ||
        !(o.snr > 0.0f)) {
        fprintf(stderr, "make_sample: need --out, --nx and --ny >= 2, --nz >= 1, --mode 1 or 2, positive --apix and --snr\n");
        return false;
    }
    return true;
}

// Unit white Gaussian noise, row by row on all cores; each row has its own
// generator seeded from (seed, stream, row), so the result does not depend on
// the number of threads.
void white_noise(float* p, int nx, int ny, unsigned seed, unsigned stream)
{
#pragma omp parallel for schedule(static)
    for (int y = 0; y < ny; y++) {
        std::seed_seq sq{seed, stream, (unsigned)y};
        std::mt19937 rng(sq);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        float* row = p + (size_t)y * nx;
        for (int x = 0; x < nx; x++) row[x] = nd(rng);
    }
}

// Filters the real image in place by CTF(kx, ky) exp(-B s^2 / 4).
void ctf_filter(float* img, const SampleOptions& o)
{
    const int nx = o.nx, ny = o.ny, nxc = nx / 2 + 1;
    fftwf_complex* spec = fftwf_alloc_complex((size_t)nxc * ny);
    fftwf_plan fwd = fftwf_plan_dft_r2c_2d(ny, nx, img, spec, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_c2r_2d(ny, nx, spec, img, FFTW_ESTIMATE);
    fftwf_execute(fwd);

    const float lambda = hd_ctf_model_lambda(o.kV);
    const float norm = 1.0f / ((float)nx * (float)ny);
#pragma omp parallel for schedule(static)
    for (int y = 0; y < ny; y++) {
        const int ky = y < (ny + 1) / 2 ? y : y - ny;
        const float fy = (float)ky / ((float)ny * o.apix);
        for (int x = 0; x < nxc; x++) {
            const float fx = (float)x / ((float)nx * o.apix);
            const float s = sqrtf(fx * fx + fy * fy);
            const float theta = atan2f(fy, fx);
            const float z = hd_ctf_model_defocus(theta, o.defu, o.defv, o.angle);
            const float phi = hd_ctf_model_phase(s, z, lambda, o.cs, o.phase);
            const float f = hd_ctf_model_value(phi, o.ac) * hd_ctf_model_envelope(s, o.bfac) * norm;
            fftwf_complex& c = spec[(size_t)y * nxc + x];
            c[0] *= f;
            c[1] *= f;
        }
    }
    fftwf_execute(inv);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(spec);
}

} // namespace

int main(int argc, char** argv)
{
    SampleOptions o;
    if (argc < 2 || !parse(argc, argv, o)) {
        usage();
        return 1;
    }
    fftwf_init_threads();
    fftwf_plan_with_nthreads(omp_get_max_threads());

    const size_t npix = (size_t)o.nx * o.ny;
    std::vector<float> signal(npix), frame(npix);
    white_noise(signal.data(), o.nx, o.ny, o.seed, 0u);
    ctf_filter(signal.data(), o);
    const double sig_sd = hm_stdv(signal.data(), npix);
    const float noise_sd = (float)(sig_sd / std::sqrt((double)o.snr));
    const double total_sd = std::sqrt(sig_sd * sig_sd + (double)noise_sd * noise_sd);
    const float count_scale = total_sd > 0.0 ? (float)(1000.0 / total_sd) : 1.0f;

    FILE* fp = fopen(o.out.c_str(), "wb+");
    if (!fp) {
        fprintf(stderr, "make_sample: cannot write %s\n", o.out.c_str());
        return 1;
    }
    MRC_HEAD* head = mrc_new_head();
    // Sampling equal to the sizes and a cell of sizes times the pixel size:
    // readers find the pixel size the sample was made with.
    mrc_set_head_grid(*head, o.nx, o.ny, o.nz, {o.apix, o.apix, o.apix});
    mrc_set_head_mode(head, o.mode);
    mrc_write_head(fp, head);  // rewritten with the statistics at the end

    double sum = 0.0;
    float vmin = 0.0f, vmax = 0.0f;
    std::vector<int16_t> counts(o.mode == 1 ? npix : 0);
    for (int z = 0; z < o.nz; z++) {
        white_noise(frame.data(), o.nx, o.ny, o.seed, 1u + (unsigned)z);
        for (size_t i = 0; i < npix; i++) frame[i] = signal[i] + noise_sd * frame[i];
        if (o.mode == 1) {
            for (size_t i = 0; i < npix; i++) {
                const float c = std::min(32767.0f, std::max(-32768.0f, std::nearbyint(frame[i] * count_scale)));
                counts[i] = (int16_t)c;
                frame[i] = c;
            }
            fseek(fp, 1024 + (long)((size_t)z * npix * 2), SEEK_SET);
            fwrite(counts.data(), 2, npix, fp);
        } else {
            mrc_add_sliceN(fp, head, frame.data(), z);
        }
        for (size_t i = 0; i < npix; i++) sum += frame[i];
        const auto mm = std::minmax_element(frame.begin(), frame.end());
        if (z == 0 || *mm.first < vmin) vmin = *mm.first;
        if (z == 0 || *mm.second > vmax) vmax = *mm.second;
    }
    head->amin = vmin;
    head->amax = vmax;
    head->amean = (float)(sum / ((double)npix * o.nz));
    mrc_write_head(fp, head);
    fclose(fp);
    mrc_delete_head(head);

    printf("truth: defU=%.2f defV=%.2f angle=%.2f phase=%.2f\n", o.defu, o.defv, o.angle, o.phase);
    return 0;
}
