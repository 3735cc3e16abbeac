// Equiphase average, resolution limit from the windowed correlation with the
// simulated |CTF|, and B-factor from the raw log-spectrum profile.
#include "ctf/ctf_epa.h"

#include "common/curve_fit.h"
#include "common/launch_1d.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/numerics.h"
#include "common/statistics.h"
#include "common/str_utils.h"
#include "ctf/ctf_model.h"
#include "spectra/device_buffers.h"

#include <cstdlib>
#include <vector>

namespace {

#if defined(__CUDACC__)
#define ZK_SIMD_LOOP
#else
#define ZK_SIMD_LOOP _Pragma("omp simd")
#endif

// What every direction of the walk of sample k shares: the reference phase
// of the sample along angle 0 and the limits of the half spectrum.
struct EpaCurve {
    bool in_band;
    float lambda, c4, a_r, gamma0;
    double gamma1;      // a quarter period further, in double
    float step;         // angular step of the walk, 0.75 / k
    float yc, xmax, ymax;
    float rmax;         // no point farther than this from the origin lies in the half spectrum
};

ZK_HD EpaCurve hd_epa_curve(int k, int ovs, float apix, int nxh, int ny, float kV, float cs, float U, float V, float A,
                            float resL, float resH)
{
    EpaCurve c{};
    const float s = (float)k / ((float)ovs * 2.0f * (float)(nxh - 1) * apix);
    c.in_band = !(s <= 1.0f / resL || s >= 1.0f / resH);
    c.lambda = kV_to_lambda(kV);
    c.c4 = hd_ctf_Ccs(cs, c.lambda);
    c.a_r = (float)((double)A * 3.141592653589793 / 180.0);
    const float ca = cosf(c.a_r), sa = sinf(c.a_r);
    const float z0 = U * ca * ca + V * sa * sa;
    const float s2 = s * s;
    c.gamma0 = hd_ctf_Cz(z0, c.lambda) * s2 - c.c4 * s2 * s2;
    c.gamma1 = (double)c.gamma0 + 3.141592653589793 / 2.0;
    c.step = 0.75f / (float)k;
    c.yc = (float)(ny / 2);
    c.xmax = (float)(nxh - 1);
    c.ymax = (float)(ny - 1);
    c.rmax = sqrtf(c.xmax * c.xmax + c.yc * c.yc + c.yc * c.yc) + 2.0f;
    return c;
}

// Is theta still a direction of the walk, theta < pi/2? (pi/2 lies between
// the floats 1.57079625 and 1.57079637.)
ZK_HD bool hd_epa_theta_in_walk(float theta) { return theta < 1.57079637f; }

// The radial walk of a direction visits rho0 + i/2 for i = 0, 1, ...; which
// of them lie inside the half spectrum and not past rho_end. Each test is
// monotonic in i, so these points form one run. (All tests are made, joined
// bit by bit, so that the test also runs in vector lanes.)
ZK_HD bool hd_epa_point_inside(const EpaCurve& c, float rho0, float rho_end, float ct, float st, int i)
{
    const float rho = rho0 + 0.5f * (float)i;
    const float x = rho * ct;
    const float y = rho * st + c.yc;
    return (rho <= rho_end) & !((x < 0.0f) | (x > c.xmax) | (y < 0.0f) | (y > c.ymax));
}

// The last point of the walk rho0 + i/2 not past rho_end, floor(2 (rho_end -
// rho0)) in double (at most 10^9): -1 when there is none; float rounding of
// the points may put the true last one a point away. (The floor of a number
// not below 0 is its integral part; any number below 0 gives -1.)
ZK_HD int hd_epa_last_guess(float rho0, float rho_end)
{
    // (The difference of two floats in double has the sign of their order.)
    const double span = 2.0 * ((double)rho_end - (double)rho0);
    const double pos = span > 0.0 ? span : 0.0;
    const int whole = (int)(pos < 1e9 ? pos : 1e9);
    return whole | -(int)(rho_end < rho0);
}

// The common cases of the run below, without loops: true, with lo and hi set,
// when the guessed last point is the true one and either there is no point or
// both ends of the walk are inside (then so is every point between them).
ZK_HD bool hd_epa_quick_run(const EpaCurve& c, float rho0, float rho_end, float ct, float st, int& lo, int& hi)
{
    const int last = hd_epa_last_guess(rho0, rho_end);
    const bool none = last < 0;
    const bool exact = (none | (rho0 + 0.5f * (float)last <= rho_end)) & !(rho0 + 0.5f * (float)(last + 1) <= rho_end);
    // Both ends are tested whatever the first gives (no branch in the lanes).
    const bool first_inside = hd_epa_point_inside(c, rho0, rho_end, ct, st, 0);
    const bool last_inside = hd_epa_point_inside(c, rho0, rho_end, ct, st, last);
    const bool ends = none | (first_inside & last_inside);
    lo = 0;
    hi = last;
    return exact & ends;
}

// The run [lo, hi] of points of the walk inside the half spectrum (lo > hi
// when none): the whole walk when both its ends are inside, else bounds
// solved for rho in double, widened by two points, then narrowed by the
// float tests themselves.
ZK_HD void hd_epa_inside_run(const EpaCurve& c, float rho0, float rho_end, float ct, float st, int& lo, int& hi)
{
    if (hd_epa_quick_run(c, rho0, rho_end, ct, st, lo, hi)) return;
    // The last point not past rho_end; when both ends of the walk are inside,
    // so is every point between them.
    int last = hd_epa_last_guess(rho0, rho_end);
    while (last >= 0 && !(rho0 + 0.5f * (float)last <= rho_end)) last--;
    while (rho0 + 0.5f * (float)(last + 1) <= rho_end) last++;
    if (last < 0) {
        lo = 0;
        hi = -1;
        return;
    }
    if (hd_epa_point_inside(c, rho0, rho_end, ct, st, 0) && hd_epa_point_inside(c, rho0, rho_end, ct, st, last)) {
        lo = 0;
        hi = last;
        return;
    }
    double rlo = -1e300, rhi = (double)rho_end;
    const auto lower = [&](double r) { rlo = r > rlo ? r : rlo; };
    const auto upper = [&](double r) { rhi = r < rhi ? r : rhi; };
    if (ct > 0.0f) {
        lower(0.0);
        upper((double)c.xmax / (double)ct);
    } else if (ct < 0.0f) {
        upper(0.0);
        lower((double)c.xmax / (double)ct);
    }
    if (st > 0.0f) {
        lower(-(double)c.yc / (double)st);
        upper(((double)c.ymax - (double)c.yc) / (double)st);
    } else if (st < 0.0f) {
        lower(((double)c.ymax - (double)c.yc) / (double)st);
        upper(-(double)c.yc / (double)st);
    }
    double a = ceil(2.0 * (rlo - (double)rho0)) - 2.0;
    double b = floor(2.0 * (rhi - (double)rho0)) + 2.0;
    a = a < 0.0 ? 0.0 : (a > (double)last ? (double)last + 1.0 : a);
    b = b > (double)last ? (double)last : (b < -1.0 ? -1.0 : b);
    lo = (int)a;
    hi = (int)b;
    while (lo <= hi && !hd_epa_point_inside(c, rho0, rho_end, ct, st, lo)) lo++;
    while (hi >= lo && !hd_epa_point_inside(c, rho0, rho_end, ct, st, hi)) hi--;
}

constexpr int kEpaLanes = 8;  // points of the radial run taken together

// The radial run of one direction: its points rho0 + i/2, i = lo .. hi
// (none when lo > hi), lie inside the half spectrum along (ct, st); ic =
// 1 / (2 sigma^2) of the Gaussian weight around rho1.
struct EpaRun {
    float ct, st, rho0, rho1, ic;
    int lo, hi;
};

constexpr unsigned kEpaThreads = 128;  // threads per sample

#if !defined(__CUDACC__)
// The runs of one round's kEpaThreads directions on the host, field by
// field, so that vector lanes write and read them whole.
struct EpaRunLanes {
    float ct[kEpaThreads], st[kEpaThreads], rho0[kEpaThreads], rho1[kEpaThreads], ic[kEpaThreads];
    int lo[kEpaThreads], hi[kEpaThreads];
    EpaRun get(unsigned t) const { return EpaRun{ct[t], st[t], rho0[t], rho1[t], ic[t], lo[t], hi[t]}; }
    void set(unsigned t, const EpaRun& r)
    {
        ct[t] = r.ct;
        st[t] = r.st;
        rho0[t] = r.rho0;
        rho1[t] = r.rho1;
        ic[t] = r.ic;
        lo[t] = r.lo;
        hi[t] = r.hi;
    }
};
#endif

// What the run of a direction takes from cd = cos(d), sd = sin(d), d =
// theta - a_r: rho1 and ic of r, the end of the walk rho_end and the point
// rho1 - w where the walk starts (or at its first point from -rmax on, see
// hd_epa_walk_start). False for a direction without a real solution (no
// points). (Free of branches, so that it also runs in vector lanes.)
ZK_HD bool hd_epa_run_radii(const EpaCurve& c, int nxh, float apix, float U, float V, float cd, float sd, EpaRun& r,
                            float& start, float& rho_end)
{
    const float c2 = hd_ctf_Cz(U * cd * cd + V * sd * sd, c.lambda);
    const float rho1 = hd_epa_radius(hd_epa_s2_of_phase(c2, c.c4, c.gamma0), nxh, apix);
    const float rho2 = hd_epa_radius(hd_epa_s2_of_phase_d(c2, c.c4, c.gamma1), nxh, apix);
    const bool real = (rho1 >= 0.0f) & (rho2 > rho1) & (rho2 < 3.0e38f);
    const float d = rho2 - rho1;
    const float w = hd_select_lanes(d >= 10.0f, sqrtf(10.0f * d), d);
    const float sigma = w / 3.0f;
    start = rho1 - w;
    r.rho1 = rho1;
    rho_end = hd_select_lanes(rho2 < c.rmax, rho2, c.rmax);
    // The Gaussian weight 0.3989423 exp(-d^2 / (2 sigma^2)) at d = rho - rho1.
    r.ic = 1.0f / ((sigma + sigma) * sigma);
    return real;
}

// The radial run of direction theta over the equal-phase curve from the
// sines and cosines ct, st of theta and cd, sd of theta - a_r.
ZK_HD EpaRun hd_epa_run(const EpaCurve& c, int nxh, float apix, float U, float V, float ct, float st, float cd,
                        float sd)
{
    EpaRun r{};
    r.ct = ct;
    r.st = st;
    float start, rho_end;
    if (hd_epa_run_radii(c, nxh, apix, U, V, cd, sd, r, start, rho_end)) {
        // Points beyond rmax lie outside in every direction: skip them on the same grid.
        r.rho0 = hd_epa_walk_start(start, -c.rmax);
        hd_epa_inside_run(c, r.rho0, rho_end, ct, st, r.lo, r.hi);
    } else {
        r.lo = 0;
        r.hi = -1;
    }
    return r;
}

#if !defined(__CUDACC__)
// The radial runs of n directions theta[j] (those not in the walk get no
// points) as hd_epa_run gives them, the common steps in vector lanes: sines
// and cosines by hd_sincosf_lanes, radii, and the quick form of the run
// bounds; directions it leaves open (a walk near the edges of the half
// spectrum or starting beyond -rmax) are done again one by one.
template <unsigned n>
inline void epa_runs_lanes(const EpaCurve& c, int nxh, float apix, float U, float V, const float* theta,
                           EpaRunLanes& run)
{
    static_assert(n == kEpaThreads, "one round of directions");
    float ct[n], st[n], cd[n], sd[n];
    int walk[n];
    ZK_SIMD_LOOP
    for (unsigned j = 0; j < n; j++) {
        walk[j] = hd_epa_theta_in_walk(theta[j]);
        const float th = hd_select_lanes(walk[j], theta[j], 0.0f);
        hd_sincosf_lanes(th, st[j], ct[j]);
    }
    if (fabsf(c.a_r) <= kSincosLanesMax - 2.0f) {
        ZK_SIMD_LOOP
        for (unsigned j = 0; j < n; j++) {
            const float th = hd_select_lanes(walk[j], theta[j], 0.0f);
            hd_sincosf_lanes(th - c.a_r, sd[j], cd[j]);
        }
    } else {
        for (unsigned j = 0; j < n; j++) {
            const float th = hd_select_lanes(walk[j], theta[j], 0.0f);
            hd_sincosf(th - c.a_r, sd[j], cd[j]);
        }
    }
    int quick[n];
    ZK_SIMD_LOOP
    for (unsigned j = 0; j < n; j++) {
        EpaRun r;
        float start, e;
        const bool some = hd_epa_run_radii(c, nxh, apix, U, V, cd[j], sd[j], r, start, e) & (walk[j] != 0);
        // A direction without points takes an empty walk; a walk starting
        // beyond -rmax is left open.
        const bool near = start >= -c.rmax;
        const float rho0 = hd_select_lanes(some, start, 0.0f);
        const float end = hd_select_lanes(some, e, -1.0f);
        int lo, hi;
        quick[j] = hd_epa_quick_run(c, rho0, end, ct[j], st[j], lo, hi) & (near | !some);
        run.ct[j] = ct[j];
        run.st[j] = st[j];
        run.rho0[j] = rho0;
        run.rho1[j] = r.rho1;
        run.ic[j] = r.ic;
        run.lo[j] = lo;
        run.hi[j] = hi;
    }
    for (unsigned j = 0; j < n; j++)
        if (!quick[j]) run.set(j, hd_epa_run(c, nxh, apix, U, V, ct[j], st[j], cd[j], sd[j]));
}

// The same where the processor has 16-float registers.
ZK_WIDE16_HELPER void epa_runs_16(const EpaCurve& c, int nxh, float apix, float U, float V, const float* theta,
                                  EpaRunLanes& run)
{
    epa_runs_lanes<kEpaThreads>(c, nxh, apix, U, V, theta, run);
}
#endif
// Point i of a run (start rho0, centre rho1, 1 / (2 sigma^2) ic, direction
// (ct, st)): its Gaussian weight g around rho1 (times live, 1 on the points
// of the run and 0 past its end) and its place (x, y) in the half spectrum.
// F is float or, on the host, a vector of lanes.
template <class F>
ZK_HD void hd_epa_point(const EpaCurve& c, const F& rho0, const F& rho1, const F& ic, const F& ct, const F& st,
                        const F& i, const F& live, F& g, F& x, F& y)
{
    const F rho = rho0 + 0.5f * i;
    const F dr = rho - rho1;
    F e;
    hd_expf_of(e, -(dr * dr) * ic);
    g = 0.3989423f * e * live;
    x = rho * ct;
    y = rho * st + c.yc;
}

// The sums of g v1, g v2 (kPair) and g over the points of run r, g the
// Gaussian weight. The run goes kEpaLanes points at a time, each lane keeping
// its own sums (lanes past the run's end repeat its last point and add 0),
// so the work of one step has no dependence between its points; the
// lanes' sums are added lane by lane to sum1, sum2 and wsum (kEpaLanes each).
template <bool kPair>
ZK_HD void hd_epa_run_sums(const EpaCurve& c, const EpaRun& r, const float* in1, const float* in2, int nxh,
                           float* sum1, float* sum2, float* wsum)
{
    const float ct = r.ct, st = r.st, rho0 = r.rho0, rho1 = r.rho1, ic = r.ic;
    const int hi = r.hi;
    float l1[kEpaLanes], l2[kEpaLanes], lw[kEpaLanes];
    for (int m = 0; m < kEpaLanes; m++) l1[m] = l2[m] = lw[m] = 0.0f;
    for (int i0 = r.lo; i0 <= hi; i0 += kEpaLanes) {
        // 1 for the lanes on points of the run, 0 past its end.
        float live[kEpaLanes];
        for (int m = 0; m < kEpaLanes; m++) live[m] = m <= hi - i0 ? 1.0f : 0.0f;
        ZK_SIMD_LOOP
        for (int m = 0; m < kEpaLanes; m++) {
            const float i = (float)(i0 + m < hi ? i0 + m : hi);
            float g, x, y;
            hd_epa_point<float>(c, rho0, rho1, ic, ct, st, i, live[m], g, x, y);
            // A lane past the end adds 0, not its read times 0 (which is not
            // 0 where the spectrum is not finite).
            const bool on = live[m] != 0.0f;
            l1[m] += g * (on ? hd_2d_frac_value(in1, (unsigned)nxh, x, y) : 0.0f);
            if (kPair) l2[m] += g * (on ? hd_2d_frac_value(in2, (unsigned)nxh, x, y) : 0.0f);
            lw[m] += g;
        }
    }
    for (int m = 0; m < kEpaLanes; m++) {
        sum1[m] += l1[m];
        if (kPair) sum2[m] += l2[m];
        wsum[m] += lw[m];
    }
}

#if !defined(__CUDACC__)
// The quad reads of hd_2d_frac_quads8 for a vector of 8 or 16 points.
template <bool kFinite>
inline void hd_epa_quads(const float* q, unsigned nx, const zk_v8sf& x, const zk_v8sf& y, zk_v8sf& v1, zk_v8sf& v2)
{
    hd_2d_frac_quads8<kFinite>(q, nx, x, y, v1, v2);
}
template <bool kFinite>
inline void hd_epa_quads(const float* q, unsigned nx, const zk_v16sf& x, const zk_v16sf& y, zk_v16sf& v1,
                         zk_v16sf& v2)
{
    hd_2d_frac_quads16<kFinite>(q, nx, x, y, v1, v2);
}

// hd_epa_run_sums of G threads at once (G = 8 or 16, the lanes of F and I),
// for the host's kernel body where the processor has vector registers of G
// floats: lane d of every vector is thread t + d, with its run in R and its
// sums at sum1 + 8 d (sum2, wsum alike). Step s takes point lo + s of every
// lane's run, s = 0 .. the longest run's length - 1, and adds it to the lane
// sums s mod 8; each of these sums takes its steps in order, so each thread's
// point sums are added in the order hd_epa_run_sums adds them: the same sums,
// bit for bit. The two half spectra are read as quads (hd_2d_frac_quads8).
// Lanes past the end of their run read its last point (a run without points
// reads (0, yc)) and add nothing. Neighbouring directions have runs of nearly
// the same length, so few lanes idle; the steps of one run would leave a
// quarter of the lanes idle on the runs' last steps (runs are about 10 points
// long).
// kFinite: every value of both spectra is finite. The reads then leave out
// the choice of corners at whole coordinates, and the lanes past the end of
// their runs add their read times the weight 0 instead of 0: each changes at
// most the sign of a zero term, and a lane sum, which starts at +0, adds
// such a term without change. The same sums, bit for bit.
template <class F, class I, bool kPair, bool kFinite>
inline void hd_epa_group_sums(const EpaCurve& c, const EpaRunLanes& R, unsigned t, const float* quads, int nxh,
                              float* sum1, float* sum2, float* wsum)
{
    constexpr int G = (int)(sizeof(F) / sizeof(float));
    static_assert(kEpaLanes == 8 && G % 8 == 0, "lane sums are added 8 at a time");
    const auto lanes = [t](const auto* field, auto& v) { memcpy(&v, field + t, sizeof v); };
    F ct, st, rho0, rho1, ic;
    I lo, hi;
    lanes(R.ct, ct);
    lanes(R.st, st);
    lanes(R.rho0, rho0);
    lanes(R.rho1, rho1);
    lanes(R.ic, ic);
    lanes(R.lo, lo);
    lanes(R.hi, hi);
    // Runs without points take zeros (start 0, no length).
    const I some = lo <= hi;
    const F zero = F();
    ct = some ? ct : zero;
    st = some ? st : zero;
    rho0 = some ? rho0 : zero;
    rho1 = some ? rho1 : zero;
    ic = some ? ic : zero;
    const I none = I();
    lo = some ? lo : none;
    hi = some ? hi : none;
    const I len = some ? hi - lo + 1 : none;
    int longest = 0;
    for (int d = 0; d < G; d++) longest = len[d] > longest ? len[d] : longest;
    if (longest == 0) return;
    const F one = F() + 1.0f;
    F l1[kEpaLanes], l2[kEpaLanes], lw[kEpaLanes];
    for (int m = 0; m < kEpaLanes; m++) {
        F a1 = zero, a2 = zero, aw = zero;
        for (int s = m; s < longest; s += kEpaLanes) {
            const I im = lo + s;
            const I on = (I() + s) < len;
            const F i = __builtin_convertvector(im < hi ? im : hi, F);
            const F live = on ? one : zero;
            F g, x, y, v1, v2;
            hd_epa_point<F>(c, rho0, rho1, ic, ct, st, i, live, g, x, y);
            hd_epa_quads<kFinite>(quads, (unsigned)nxh, x, y, v1, v2);
            if (!kFinite) {
                v1 = on ? v1 : zero;
                v2 = on ? v2 : zero;
            }
            a1 += g * v1;
            if (kPair) a2 += g * v2;
            aw += g;
        }
        l1[m] = a1;
        l2[m] = a2;
        lw[m] = aw;
    }
    // Lane d of l1[m] is added to sum1[8 d + m], 8 lanes at a time.
    const auto add_to = [](float* sum, const F* l) {
        for (int h = 0; h < G / 8; h++) {
            zk_v8sf v8[8];
            for (int m = 0; m < 8; m++) memcpy(&v8[m], (const char*)&l[m] + sizeof(zk_v8sf) * h, sizeof v8[m]);
            zk_transpose8(v8);
            for (int d = 0; d < 8; d++) {
                zk_v8sf v;
                memcpy(&v, sum + 8 * (8 * h + d), sizeof v);
                v += v8[d];
                memcpy(sum + 8 * (8 * h + d), &v, sizeof v);
            }
        }
    };
    add_to(sum1, l1);
    if (kPair) add_to(sum2, l2);
    add_to(wsum, lw);
}

// The group sums of 8 threads for processors with 8-float registers, of 16
// where they have 16-float registers.
template <bool kPair, bool kFinite>
ZK_WIDE_HELPER void hd_epa_group_sums_v8(const EpaCurve& c, const EpaRunLanes& R, unsigned t, const float* quads,
                                         int nxh, float* sum1, float* sum2, float* wsum)
{
    hd_epa_group_sums<zk_v8sf, zk_v8si, kPair, kFinite>(c, R, t, quads, nxh, sum1, sum2, wsum);
}
template <bool kPair, bool kFinite>
ZK_WIDE16_HELPER void hd_epa_group_sums_v16(const EpaCurve& c, const EpaRunLanes& R, unsigned t,
                                            const float* quads, int nxh, float* sum1, float* sum2, float* wsum)
{
    hd_epa_group_sums<zk_v16sf, zk_v16si, kPair, kFinite>(c, R, t, quads, nxh, sum1, sum2, wsum);
}

// The group sums of threads t .. t + group - 1 (group 8 or 16), of both
// spectra when pair, finite as kFinite.
inline void hd_epa_group_sums_of(unsigned group, bool pair, bool finite, const EpaCurve& c, const EpaRunLanes& R,
                                 unsigned t, const float* quads, int nxh, float* sum1, float* sum2, float* wsum)
{
    using Sums = void (*)(const EpaCurve&, const EpaRunLanes&, unsigned, const float*, int, float*, float*, float*);
    // By group == 16, pair, finite.
    static const Sums forms[2][2][2] = {
        {{hd_epa_group_sums_v8<false, false>, hd_epa_group_sums_v8<false, true>},
         {hd_epa_group_sums_v8<true, false>, hd_epa_group_sums_v8<true, true>}},
        {{hd_epa_group_sums_v16<false, false>, hd_epa_group_sums_v16<false, true>},
         {hd_epa_group_sums_v16<true, false>, hd_epa_group_sums_v16<true, true>}},
    };
    forms[group == 16][pair][finite](c, R, t, quads, nxh, sum1, sum2, wsum);
}
#endif

} // namespace

// One block per profile sample k: the equiphase averages of one or two half
// spectra (in2 and out2 may be null) over the same equal-phase curves; quads,
// when not null, holds the two spectra as quads, finite (not 0) when all
// their values are finite (host only).
// Directions follow the walk's float recurrence theta += 0.75/k from -pi/2;
// thread t takes directions t, t + 128, t + 256, ... and adds each
// direction's sums lane by lane to its own kEpaLanes sums; it then adds its
// lanes in order, and a fixed pairwise tree adds the threads' sums, so the
// order of every addition depends only on the sample.
ZK_BLOCK_KERNEL(cuda_2d_half_EPA_X_res, const float* in, float* out, const float* in2, float* out2, const float* quads,
                int finite, int ovs, float apix, int nxh, int ny, float kV, float cs, float U, float V, float A,
                float resL, float resH)
{
    ZK_SHARED_ARRAY(float, theta, kEpaThreads);
#if defined(__CUDACC__)
    ZK_SHARED_ARRAY(EpaRun, run, kEpaThreads);
#else
    ZK_SHARED_ARRAY(EpaRunLanes, runs, 1);
#endif
    ZK_SHARED_ARRAY(float, acc1, kEpaThreads * kEpaLanes);
    ZK_SHARED_ARRAY(float, acc2, kEpaThreads * kEpaLanes);
    ZK_SHARED_ARRAY(float, accw, kEpaThreads * kEpaLanes);
    ZK_SHARED_ARRAY(float, next, 1);
    // The samples of highest frequency walk the most directions: they go first,
    // so the cheap ones fill the cores at the end.
    const int k = (int)(gridDim.x - 1 - blockIdx.x);
    const EpaCurve c = hd_epa_curve(k, ovs, apix, nxh, ny, kV, cs, U, V, A, resL, resH);
    if (!c.in_band) {
        ZK_THREADS_BELOW(1) {
            out[k] = 0.0f;
            if (out2) out2[k] = 0.0f;
        }
        return;
    }
#if defined(__CUDACC__)
    (void)quads;
    (void)finite;
#else
    // With the spectra as quads, the host's runs and sums go 16 lanes wide
    // where the processor has 16-float registers, else 8.
    const unsigned group = quads && zk::wide16_cpu() ? 16 : 8;
#endif
    ZK_THREADS {
        for (int m = 0; m < kEpaLanes; m++) {
            acc1[threadIdx.x * kEpaLanes + m] = 0.0f;
            acc2[threadIdx.x * kEpaLanes + m] = 0.0f;
            accw[threadIdx.x * kEpaLanes + m] = 0.0f;
        }
    }
    ZK_THREADS_BELOW(1) { next[0] = -1.5707964f; }
    ZK_SYNC;
    for (;;) {
        // The next kEpaThreads directions of the recurrence (3 marks "none").
        ZK_THREADS_BELOW(1) {
            float th = next[0];
            for (unsigned j = 0; j < kEpaThreads; j++) {
                if (hd_epa_theta_in_walk(th)) {
                    theta[j] = th;
                    th += c.step;
                } else {
                    theta[j] = 3.0f;
                }
            }
            next[0] = th;
        }
        ZK_SYNC;
        const bool more = hd_epa_theta_in_walk(next[0]);
        // Each thread's direction: its radial run first, then the sums over it.
#if defined(__CUDACC__)
        ZK_THREADS {
            const unsigned t = threadIdx.x;
            if (hd_epa_theta_in_walk(theta[t])) {
                const float th = theta[t], d = th - c.a_r;
                run[t] = hd_epa_run(c, nxh, apix, U, V, cosf(th), sinf(th), cosf(d), sinf(d));
            } else {
                run[t].lo = 0;
                run[t].hi = -1;
            }
        }
#else
        // On the host the runs of all the threads' directions at once, in vector
        // lanes (16 wide with the 16-lane sums below).
        ZK_THREADS_BELOW(1) {
            if (group == 16) epa_runs_16(c, nxh, apix, U, V, theta, runs[0]);
            else epa_runs_lanes<kEpaThreads>(c, nxh, apix, U, V, theta, runs[0]);
        }
#endif
        ZK_SYNC;
#if !defined(__CUDACC__)
        // On the host, with the spectra as quads, 8 or 16 threads at once in vector lanes.
        if (quads) {
            ZK_THREADS_BELOW(kEpaThreads / group) {
                const unsigned t = threadIdx.x * group;
                hd_epa_group_sums_of(group, in2 != nullptr, finite != 0, c, runs[0], t, quads, nxh,
                                     acc1 + t * kEpaLanes, acc2 + t * kEpaLanes, accw + t * kEpaLanes);
            }
        } else
#endif
        ZK_THREADS {
            const unsigned t = threadIdx.x;
            float* s1 = acc1 + t * kEpaLanes;
            float* s2 = acc2 + t * kEpaLanes;
            float* ws = accw + t * kEpaLanes;
#if defined(__CUDACC__)
            const EpaRun r = run[t];
#else
            const EpaRun r = runs[0].get(t);
#endif
            if (r.lo <= r.hi) {
                if (in2)
                    hd_epa_run_sums<true>(c, r, in, in2, nxh, s1, s2, ws);
                else
                    hd_epa_run_sums<false>(c, r, in, in2, nxh, s1, s2, ws);
            }
        }
        ZK_SYNC;
        if (!more) break;
    }
    ZK_THREADS {
        const unsigned b = threadIdx.x * kEpaLanes;
        for (int m = 1; m < kEpaLanes; m++) {
            acc1[b] += acc1[b + m];
            acc2[b] += acc2[b + m];
            accw[b] += accw[b + m];
        }
    }
    ZK_SYNC;
    for (unsigned st = kEpaThreads / 2; st > 0; st /= 2) {
        ZK_THREADS_BELOW(st) {
            const unsigned t = threadIdx.x;
            const unsigned a = t * kEpaLanes, b = (t + st) * kEpaLanes;
            acc1[a] = acc1[a] + acc1[b];
            acc2[a] = acc2[a] + acc2[b];
            accw[a] = accw[a] + accw[b];
        }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) {
        const float wsum = 1e-6f + accw[0];
        out[k] = acc1[0] / wsum;
        if (out2) out2[k] = acc2[0] / wsum;
    }
}

namespace {

#if !defined(__CUDACC__)
// The quads of two half spectra of n pixels in rows of nx (hd_2d_frac_quads8):
// quad i holds in1[i], in2[i] and the same below; zeros past the spectra, up
// to quad n.
ZK_KERNEL(cuda_epa_quads, const float* in1, const float* in2, float* quads, size_t n, size_t nx)
{
    const size_t i = ZK_GLOBAL_X;
    if (i <= n) {
        const bool here = i < n, below = i + nx < n;
        quads[4 * i] = here ? in1[i] : 0.0f;
        quads[4 * i + 1] = here ? in2[i] : 0.0f;
        quads[4 * i + 2] = below ? in1[i + nx] : 0.0f;
        quads[4 * i + 3] = below ? in2[i + nx] : 0.0f;
    }
}

// Are all n values at p finite? (The host's device memory is its own.)
bool all_finite(const float* p, size_t n)
{
    unsigned bad = 0;
#pragma omp simd reduction(| : bad)
    for (size_t i = 0; i < n; i++) {
        uint32_t b;
        memcpy(&b, p + i, sizeof b);
        bad |= (b & 0x7f800000u) == 0x7f800000u;
    }
    return bad == 0;
}
#endif

// Launches the EPA kernel over the len samples; in2 and out2 may be null.
// Where the host runs kernels for processors with 8-float registers, the
// spectra are first stored as quads for the vector form of the sums.
cudaError_t launch_epa(const float* in, float* out, const float* in2, float* out2, int ovs, float apix, int nxh, int ny, float kV,
                       float cs, float U, float V, float A, float resL, float resH)
{
    const long long len = (long long)(nxh - 1) * ovs + 1;
    const dim3 grid(len > 0 && len <= 0x7fffffff ? (unsigned)len : 0u);
    const dim3 block(kEpaThreads);
    if (!zk::config_ok(grid, block, 0)) return cudaDeviceSynchronize();
    float* quads = nullptr;
    int finite = 0;
#if !defined(__CUDACC__)
    if (zk::wide_cpu()) {
        const size_t n = (size_t)nxh * (size_t)(ny > 0 ? ny : 0);
        quads = spectra_device_alloc<float>(4 * (n + 1), "hcuda_2d_half_EPA_X_res", "ctf", __LINE__);
        launch_1d(n + 1, [&](dim3 g, dim3 b) {
            ZK_LAUNCH(cuda_epa_quads, g, b, 0)(in, in2 ? in2 : in, quads, n, (size_t)nxh);
        });
        cudaDeviceSynchronize();
        finite = all_finite(in, n) && (!in2 || all_finite(in2, n));
    }
#endif
    ZK_LAUNCH(cuda_2d_half_EPA_X_res, grid, block, 0)(in, out, in2, out2, quads, finite, ovs, apix, nxh, ny, kV, cs,
                                                      U, V, A, resL, resH);
    const cudaError_t done = cudaDeviceSynchronize();
    if (quads) cudaFree(quads);
    return done;
}

} // namespace

cudaError_t hcuda_2d_half_EPA_X_res(float* in, float* out, int ovs, float apix, int nxh, int ny,
                                    float P, float kV, float cs, float ac, float U, float V, float A,
                                    float resL, float resH)
{
    (void)P;
    (void)ac;
    return launch_epa(in, out, nullptr, nullptr, ovs, apix, nxh, ny, kV, cs, U, V, A, resL, resH);
}

cudaError_t hcuda_2d_half_EPA_X_res_pair(float* in1, float* out1, float* in2, float* out2, int ovs, float apix,
                                         int nxh, int ny, float kV, float cs, float U, float V, float A, float resL,
                                         float resH)
{
    return launch_epa(in1, out1, in2, out2, ovs, apix, nxh, ny, kV, cs, U, V, A, resL, resH);
}

namespace {

// The three profiles of one micrograph and the band indices derived from them.
struct EpaProfiles {
    int len = 0;
    std::vector<float> ctf1d;   // simulated |CTF| along angle 0, no envelope
    std::vector<float> bg;      // EPA of the background-subtracted spectrum
    std::vector<float> raw;     // EPA of the raw log spectrum
    std::vector<float> smooth;  // smoothed windowed correlation
    int iL = 0, iH = 0, w_max = 0, w_min = 0;
};

constexpr int kSmoothWidth = 20;  // samples of the Gaussian smoothing

// Steps shared by both entry points: the simulated curve, the two EPA
// profiles, the windowed correlation and its smoothed form.
void epa_profiles_and_ccc(EpaProfiles& e, const char* func, float* spectrum, float* spectrum_raw, int ovs,
                          float apix, int nxh, int ny, float P, float kV, float cs, float ac, float U,
                          float V, float A, float resL, float resH)
{
    const int len = (nxh - 1) * ovs + 1;
    e.len = len;
    const float a_r = (float)((double)A * 3.141592653589793 / 180.0);
    const float ca = cosf(a_r), sa = sinf(a_r);
    const float z0 = U * ca * ca + V * sa * sa;

    float* d_ctf = spectra_device_alloc<float>((size_t)len, func, "ctf", __LINE__);
    float* d_bg = spectra_device_alloc<float>((size_t)len, func, "ctf", __LINE__);
    float* d_raw = spectra_device_alloc<float>((size_t)len, func, "ctf", __LINE__);
    hcuda_ctf_mod_simulate_1d(d_ctf, apix, len, P, kV, cs, ac, z0, 0.0f, resL, 2.0f * apix);
    hcuda_2d_half_EPA_X_res_pair(spectrum, d_bg, spectrum_raw, d_raw, ovs, apix, nxh, ny, kV, cs, U, V, A, resL,
                                 resH);
    if (cudaGetLastError() != cudaSuccess) zk_fatal(func, "ctf", __LINE__, "equiphase average on the device failed");
    e.ctf1d.assign((size_t)len, 0.0f);
    e.bg.assign((size_t)len, 0.0f);
    e.raw.assign((size_t)len, 0.0f);
    cudaMemcpy(e.ctf1d.data(), d_ctf, (size_t)len * sizeof(float), cudaMemcpyDeviceToHost);
    cudaMemcpy(e.bg.data(), d_bg, (size_t)len * sizeof(float), cudaMemcpyDeviceToHost);
    cudaMemcpy(e.raw.data(), d_raw, (size_t)len * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(d_ctf);
    cudaFree(d_bg);
    cudaFree(d_raw);

    // Window sizes and band indices.
    const int w_max = (256 * nxh) / 513;
    const int w_min = (64 * nxh) / 513;
    const int iL = (int)((float)(2 * len) * apix / resL);
    const int iH = (int)((float)(2 * len) * apix / resH);
    e.w_max = w_max;
    e.w_min = w_min;
    e.iL = iL;
    e.iH = iH;

    // Windowed correlation of the background-subtracted profile with |CTF|.
    std::vector<float> ccc((size_t)len, 0.0f);
    for (int k = 0; k < w_max / 2 + iL && k < len; k++) ccc[(size_t)k] = 1.0f;
    std::vector<float> wa((size_t)(w_max > 0 ? w_max : 1)), wb((size_t)(w_max > 0 ? w_max : 1));
    for (int k = w_max / 2 + iL; k < iH - w_min && k < len; k++) {
        if (k < 0) continue;
        const int wk = (int)((float)((k - iL) * (w_min - w_max)) / (float)(iH - w_min - iL) + (float)w_max);
        const int start = k - wk / 2;
        float c = 0.0f;
        if (wk >= 2 && wk <= w_max && start >= 0 && start + wk <= len) {
            for (int j = 0; j < wk; j++) {
                wa[(size_t)j] = e.bg[(size_t)(start + j)];
                wb[(size_t)j] = e.ctf1d[(size_t)(start + j)];
            }
            c = hm_ccc_norm_inplace(wa.data(), wb.data(), (size_t)wk);
        }
        if (!(c >= -1.0f && c <= 1.0f)) c = 0.0f;
        ccc[(size_t)k] = c;
    }

    // Gaussian smoothing over twenty samples (one more below k than above);
    // samples below index 0 take no part.
    e.smooth = ccc;
    const int g = kSmoothWidth;
    const float div = 400.0f / 4.5f;
    for (int k = iL + 1; k < iH - g - g / 2 && k < iH - w_min - g / 2; k++) {
        if (k < 0 || k >= len) continue;
        float num = 0.0f, den = 0.0f;
        for (int p = k - g / 2; p < k + g / 2; p++) {
            if (p < 0 || p >= len) continue;
            const float d = (float)(p - k);
            const float ep = expf(-(d * d) / div);
            num += ccc[(size_t)p] * ep;
            den += ep;
        }
        e.smooth[(size_t)k] = num / den;
    }
}

// The rows of the "_EPA.log" table (written when table is not null) and the
// resolution limit they give: the first row whose smoothed correlation is
// negative at a resolution finer than res_max, else the last row.
void epa_rows_and_limit(const EpaProfiles& e, FILE* table, float& res_limit, float res_max, float apix)
{
    const int g = kSmoothWidth;
    bool found = false, any = false;
    float last = res_limit;
    for (int k = e.iL + 1; k < e.iH - e.w_min - g / 2 && k < e.len; k++) {
        if (k <= 0) continue;
        const size_t i = (size_t)k;
        const float res = (float)e.len * (2.0f * apix) / (float)k;
        if (table)
            fprintf(table, "%12.6f  %12.6f  %12.6f   %12.6f   %12.6f \n", res, e.ctf1d[i], e.raw[i], e.bg[i],
                    e.smooth[i]);
        if (!found && e.smooth[i] < 0.0f && res < res_max) {
            res_limit = res;
            found = true;
        }
        last = res;
        any = true;
    }
    if (!found && any) res_limit = last;
}

} // namespace

int ctf_epa_1d_ccf_B_estimation(FILE* log, char* path, float& res_limit, float res_max, float* spectrum,
                                float* spectrum_raw, int ovs, float apix, int nxh, int ny, float P,
                                float kV, float cs, float ac, float U, float V, float A, float resL,
                                float resH, float B_resL, float B_resH, int estimate_B)
{
    static const char* func = "ctf_epa_1d_ccf_B_estimation";
    EpaProfiles e;
    epa_profiles_and_ccc(e, func, spectrum, spectrum_raw, ovs, apix, nxh, ny, P, kV, cs, ac, U, V, A, resL,
                         resH);

    // The table is opened only now, after all computing.
    char name[ZK_TEXT_BUFFER];
    replace_file_suffix(name, "_EPA.log", path, ".mrc");
    FILE* table = zk_open_output(name, func, "ctf", __LINE__);
    if (!table) return -1;
    fprintf(table, "  Resolution      |CTFsim|    EPA( Ln|F| )    EPA(Ln|F| - Bg)    CCC\n");
    epa_rows_and_limit(e, table, res_limit, res_max, apix);

    printf("Resolution limit estimated by EPA: \e[1m %.3f \e[m\n", res_limit);
    if (log) fprintf(log, "Resolution limit estimated by EPA: RES_LIMIT %.3f \n", res_limit);
    if (estimate_B != 0) {
        const float B = bfac_estimation_from_epa_1d2(e.raw.data(), apix, e.len, B_resL, B_resH);
        if (std::isfinite(B)) {
            printf("Estimated Bfactor: \e[1m %.2f \e[m\n", B);
            if (log) fprintf(log, "Estimated Bfactor: B_FACTOR  %.2f \n", B);
        } else {
            // No number goes out: a log without a B_FACTOR line reads as one
            // of a run that does not estimate it.
            char line[160];
            snprintf(line, sizeof(line), "Bfactor not estimated: the band from %.2f to %.2f A gives no finite estimate.\n",
                     B_resL, B_resH);
            fputs(line, stdout);
            if (log) fputs(line, log);
        }
    }
    return zk_close_output(table, name, func, "ctf", __LINE__);
}

int ctf_epa_1d_ccf(float& res_limit, float res_max, float* spectrum, float* spectrum_raw, int ovs,
                   float apix, int nxh, int ny, float P, float kV, float cs, float ac, float U, float V,
                   float A, float resL, float resH, float B_resL, float B_resH)
{
    (void)B_resL;
    (void)B_resH;
    EpaProfiles e;
    epa_profiles_and_ccc(e, "ctf_epa_1d_ccf", spectrum, spectrum_raw, ovs, apix, nxh, ny, P, kV, cs, ac, U, V,
                         A, resL, resH);
    epa_rows_and_limit(e, nullptr, res_limit, res_max, apix);
    return 0;
}

namespace {

// The profile samples [ia, ib) between res_a and res_b (either order) of a
// profile of n samples spanning 2 (n - 1) apix / i A at sample i.
struct BfacBand {
    float span;
    int ia, ib;
};

BfacBand bfac_band(float apix, int n, float res_a, float res_b)
{
    if (res_b > res_a) swap_xy(res_a, res_b);
    BfacBand b;
    b.span = (float)(2 * (n - 1)) * apix;
    b.ia = (int)(b.span / res_a);
    b.ib = (int)(b.span / res_b);
    if (b.ia < 0) b.ia = 0;
    if (b.ib > n) b.ib = n;
    return b;
}

} // namespace

int bfac_band_samples(float apix, int n, float res_a, float res_b)
{
    const BfacBand b = bfac_band(apix, n, res_a, res_b);
    return b.ib > b.ia ? b.ib - b.ia : 0;
}

float bfac_estimation_from_epa_1d2(float* epa, float apix, int n, float res_a, float res_b)
{
    const BfacBand band = bfac_band(apix, n, res_a, res_b);
    const float span = band.span;
    const int ia = band.ia, ib = band.ib;
    if (ib - ia < 2) return NAN;  // a slope needs two samples
    std::vector<float> x((size_t)ib, 0.0f);
    for (int i = ia; i < ib; i++) {
        const float r = span / (float)i;
        x[(size_t)i] = 1.0f / (r * r);
    }
    float k = 0.0f, b = 0.0f;
    line_fit(x.data() + ia, epa + ia, ib - ia, k, b);
    return -4.0f * k;
}

float bfac_estimation_from_epa_1d(float* epa, float* phase, float apix, int n, float resL, float resH)
{
    const float span = (float)(2 * (n - 1)) * apix;
    const int iL = (int)(span / resL);
    const int iH = (int)(span / resH);
    const float half_pi = 1.5707963f;
    std::vector<float> s2, val;
    for (int i = iL > 1 ? iL : 1; i < iH && i < n; i++) {
        const int a = (int)(2.0f * phase[i] / 3.14159265f);
        const int b = (int)(2.0f * phase[i - 1] / 3.14159265f);
        if (a <= b) continue;
        const float q = (float)b * half_pi;
        const int j = (q - phase[i - 1] > phase[i] - q) ? i : i - 1;
        const float s = (float)j / span;
        s2.push_back(s * s);
        val.push_back(epa[j]);
    }
    const int m = (int)val.size();
    for (int p = 1; p + 1 < m; p++) {
        const float diff = fabsf(val[(size_t)p] - (val[(size_t)p - 1] + val[(size_t)p + 1]) / 2.0f);
        printf("id res PT  PTdiff %d %f %f %f\n", p, s2[(size_t)p], val[(size_t)p], diff);
    }
    if (m < 4) return NAN;
    float k = 0.0f, b = 0.0f;
    line_fit(s2.data() + 1, val.data() + 1, m - 2, k, b);
    return -4.0f * k;
}
