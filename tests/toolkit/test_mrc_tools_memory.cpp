// The file tools when device memory or an FFT plan cannot be had: with the
// GPU layer's countdown armed at every allocation (and every plan) a tool
// makes, each run ends with status 1 and the clear message, never by a
// signal, and leaves no output; with the countdown past the last one the
// tool writes exactly what it writes without faults. Each run is a child
// process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../child_process.h"
#include "../io/io_test_util.h"
#include "platform/zk_gpu.h"
#include "toolkit/band_filter.h"
#include "toolkit/box_filter.h"
#include "toolkit/mrc_tools.h"

using namespace iotest;

namespace {

// n values of a fixed pseudo-random sequence in [-1, 1) (seed picks it).
std::vector<double> noise(size_t n, unsigned seed)
{
    std::vector<double> v(n);
    uint32_t state = 2654435761u * (seed + 1);
    for (double& x : v) {
        state = state * 1664525u + 1013904223u;
        x = (double)(state >> 8) / 8388608.0 - 1.0;
    }
    return v;
}

// How a child run ended and what it printed, and (when the tool returned) the
// device allocations and FFT plans it made.
struct Outcome : child_process::Ended {
    long allocations = -1, plans = -1;
};

// Runs tool() in a child process whose first `alloc_after` device
// allocations (and `plan_after` FFT plans) succeed and the next one fails;
// -1 arms no fault.
Outcome run_child(const std::function<int()>& tool, int alloc_after, int plan_after, const std::string& scratch)
{
    const std::string counts = scratch + "/child.counts";
    unlink(counts.c_str());
    Outcome o;
    static_cast<child_process::Ended&>(o) = child_process::run(scratch + "/child.log", [&] {
        zk::fail_allocation_after(alloc_after);
        zk::fail_fft_plan_after(plan_after);
        const zk::LayerCalls before = zk::layer_calls();
        const int r = tool();
        const zk::LayerCalls after = zk::layer_calls();
        if (FILE* f = std::fopen(counts.c_str(), "w")) {
            std::fprintf(f, "%zu %zu\n", after[zk::Call::allocation] - before[zk::Call::allocation],
                         after[zk::Call::fft_plan] - before[zk::Call::fft_plan]);
            std::fclose(f);
        }
        return r;
    });
    if (FILE* f = std::fopen(counts.c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &o.allocations, &o.plans) != 2) o.allocations = o.plans = -1;
        std::fclose(f);
    }
    return o;
}

// One file tool, run in `dir` on the inputs made there, and the outputs it
// writes (names in dir).
struct FileTool {
    const char* name;
    std::function<int(const std::string& dir)> run;
    std::vector<std::string> outputs;
};

std::string at(const std::string& dir, const char* name) { return dir + "/" + name; }

int run_argv(int (*tool)(int, char**), const std::string& in, const std::string& out)
{
    std::string a0 = "tool", a1 = in, a2 = out;
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    return tool(3, argv);
}

const float2 kShifts[2] = {{1.5f, -0.5f}, {-2.0f, 1.0f}};

// Every file tool of the toolkit, on 64 x 64 images (two sections where the
// tool works on stacks; the tiled spectrum needs one tile of 512 x 512).
std::vector<FileTool> file_tools()
{
    using S = const std::string&;
    std::vector<FileTool> tools = {
        {"fft_r2c_2d", [](S d) { return run_argv(mrcf_fft_r2c_2d, at(d, "one.mrc"), at(d, "out.mrc")); }, {"out.mrc"}},
        {"fft_r2c_amp_2d", [](S d) { return run_argv(mrcf_fft_r2c_amp_2d, at(d, "one.mrc"), at(d, "out.mrc")); },
         {"out.mrc"}},
        {"2ds_fft_r2c_amp_ave",
         [](S d) { return run_argv(mrcf_2ds_fft_r2c_amp_ave, at(d, "two.mrc"), at(d, "out.mrc")); }, {"out.mrc"}},
        {"2ds_fft_r2c_amp_ave2",
         [](S d) { return run_argv(mrcf_2ds_fft_r2c_amp_ave2, at(d, "two.mrc"), at(d, "out.mrc")); }, {"out.mrc"}},
        {"2ds_fft_r2c_amp_ave3",
         [](S d) { return run_argv(mrcf_2ds_fft_r2c_amp_ave3, at(d, "big.mrc"), at(d, "out.mrc")); }, {"out.mrc"}},
        {"flipyz", [](S d) { return mrcf_flipyz(at(d, "two.mrc").c_str(), at(d, "out.mrc").c_str()); }, {"out.mrc"}},
        {"upsidedown", [](S d) { return mrcf_upsidedown(at(d, "two.mrc").c_str(), at(d, "out.mrc").c_str()); },
         {"out.mrc"}},
        {"split", [](S d) { return mrcf_split(at(d, "two.mrc").c_str(), at(d, "sec").c_str()); },
         {"sec000000.mrc", "sec000001.mrc"}},
        {"rotate", [](S d) { return mrcf_cuda_2d_rotate(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), 30.0f); },
         {"out.mrc"}},
        {"translate_rotate",
         [](S d) {
             return mrcf_cuda_2d_translate_rotate(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), 1.0f, 2.0f,
                                                  30.0f);
         },
         {"out.mrc"}},
        {"shrink", [](S d) { return mrcf_cuda_2d_shrink(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), 2); },
         {"out.mrc"}},
        {"scale", [](S d) { return mrcf_cuda_2ds_scale(at(d, "two.mrc").c_str(), at(d, "out.mrc").c_str(), 0.5f); },
         {"out.mrc"}},
        {"transform",
         [](S d) {
             return mrcf_cuda_2d_transform(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), RT_Mat2D(), 0);
         },
         {"out.mrc"}},
        {"mask2d_create",
         [](S d) { return mrcf_mask2d_create(at(d, "out.mrc").c_str(), 64, 64, 30.0f, 33.0f, 20.0f, 4.0f); },
         {"out.mrc"}},
        {"mass_center", [](S d) { return get_mrcf_mass_center(at(d, "two.mrc").c_str()); }, {}},
        {"gpu_mass_center",
         [](S d) {
             std::free(gpu_get_mrcf_mass_center(at(d, "two.mrc").c_str()));
             return 0;
         },
         {}},
        {"x2d_ccf",
         [](S d) { return mrcf_x2d_ccf(at(d, "one.mrc").c_str(), at(d, "other.mrc").c_str(), at(d, "out.mrc").c_str()); },
         {"out.mrc"}},
        {"2d_fourier_shift",
         [](S d) { return mrcf_2d_fourier_shift(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), 1.5f, -0.5f); },
         {"out.mrc"}},
        {"2ds_fourier_shift",
         [](S d) {
             return mrcf_2ds_fourier_shift(at(d, "two.mrc").c_str(), at(d, "stack.mrc").c_str(),
                                           at(d, "out.mrc").c_str(), kShifts, 0, 1);
         },
         {"stack.mrc", "out.mrc"}},
        {"2ds_average", [](S d) { return mrcf_2ds_average(at(d, "two.mrc").c_str(), at(d, "out.mrc").c_str()); },
         {"out.mrc"}},
        {"read_ptcls_to_mrcf",
         [](S d) {
             return mrcf_2d_read_ptcls_to_mrcf_from_boxf(at(d, "out.mrc").c_str(), at(d, "one.mrc").c_str(),
                                                         at(d, "picks.box").c_str());
         },
         {"out.mrc"}},
        {"extract_ptcls",
         [](S d) {
             return mrcf_x2d_extract_ptcls_from_micrograph(at(d, "one.mrc").c_str(), at(d, "picks.box").c_str(), 0, 1);
         },
         {"one_particles.mrcs"}},
        {"cp_ptcls",
         [](S d) {
             return mrcf_x2d_cp_ptcls_to_micrograph(at(d, "one.mrc").c_str(), at(d, "ptcls.mrcs").c_str(),
                                                    at(d, "picks.box").c_str());
         },
         {"one_prp.mrc"}},
        {"norm_cp_ptcls",
         [](S d) {
             return mrcf_x2d_norm_cp_ptcls_to_micrograph(at(d, "one.mrc").c_str(), at(d, "ptcls.mrcs").c_str(),
                                                         at(d, "ptcls.mrcs").c_str(), at(d, "picks.box").c_str());
         },
         {"one_prp.mrc"}},
        {"box_filter",
         [](S d) {
             return box_filter(64, 64, 12.0f, 0.0f, 1.0f, 16, 16, make_int2(0, 0), at(d, "scored.box").c_str(), "NONE",
                               at(d, "out.box").c_str(), 0);
         },
         {"out.box"}},
    };
    // The band-pass filter of every type: Gaussian, soft-edged, sharp, mirror-padded Gaussian.
    for (const auto& type : {std::make_pair(1, "2d_bandpass gaussian"), std::make_pair(2, "2d_bandpass soft"),
                             std::make_pair(3, "2d_bandpass sharp"), std::make_pair(4, "2d_bandpass padded")})
        tools.push_back({type.second,
                         [type](S d) {
                             return mrcf_2d_bandpass(at(d, "one.mrc").c_str(), at(d, "out.mrc").c_str(), 1.0f, 20.0f,
                                                     3.0f, 2.0f, type.first);
                         },
                         {"out.mrc"}});
    return tools;
}

// The inputs every tool of the table reads.
void make_inputs(const std::string& d)
{
    write_bytes(at(d, "one.mrc"), raw_mrc(64, 64, 1, 2, noise(64 * 64, 1)));
    write_bytes(at(d, "other.mrc"), raw_mrc(64, 64, 1, 2, noise(64 * 64, 2)));
    write_bytes(at(d, "two.mrc"), raw_mrc(64, 64, 2, 2, noise(2 * 64 * 64, 3)));
    write_bytes(at(d, "big.mrc"), raw_mrc(512, 512, 1, 2, noise(512 * 512, 4)));
    write_bytes(at(d, "ptcls.mrcs"), raw_mrc(16, 16, 3, 2, noise(3 * 16 * 16, 5)));
    write_text(at(d, "picks.box"), "4 6 16 16\n30 20 16 16\n40 40 16 16\n");
    write_text(at(d, "scored.box"), "4 6 16 16 0.9 1 0\n30 20 16 16 0.8 1 0\n40 40 16 16 0.7 1 0\n");
}

void remove_outputs(const std::string& d, const FileTool& t)
{
    for (const std::string& o : t.outputs) unlink(at(d, o.c_str()).c_str());
}

// A run that ends on a fault: status 1 with the standard fatal line and the
// reason, no output and no temporary file left behind.
void expect_clean_failure(const Outcome& o, const std::string& d, const FileTool& t, const std::regex& reason,
                          const std::string& fault)
{
    EXPECT_TRUE(o.exited) << t.name << ", " << fault << ": ended by signal " << o.signal << "\n" << o.printed;
    EXPECT_EQ(o.status, 1) << t.name << ", " << fault << "\n" << o.printed;
    EXPECT_TRUE(std::regex_search(o.printed, reason)) << t.name << ", " << fault << "\n" << o.printed;
    for (const std::string& out : t.outputs)
        EXPECT_FALSE(access(at(d, out.c_str()).c_str(), F_OK) == 0) << t.name << ", " << fault << ": " << out;
    EXPECT_TRUE(hidden_files(d).empty()) << t.name << ", " << fault;
}

} // namespace

// Device allocations, then FFT plans: at every one a tool makes, a failure
// ends the tool cleanly; past the last one its outputs are those of a run
// without faults, byte for byte.
TEST(MrcToolsMemory, EveryFailedAllocationOrPlanEndsTheToolCleanly)
{
    TempDir dir;
    make_inputs(dir.path);
    const std::regex alloc_reason(
        "Error in function [A-Za-z0-9_]+\\(\\), file [A-Za-z0-9_]+ on line [0-9]+: [^\n]*(GPU|host) memory "
        "allocation failed[^\n]*! Exit now!\n");
    const std::regex plan_reason(
        "Error in function [A-Za-z0-9_]+\\(\\), file [A-Za-z0-9_]+ on line [0-9]+: FFT plan creation failed! Exit "
        "now!\n");
    for (const FileTool& t : file_tools()) {
        remove_outputs(dir.path, t);
        const Outcome ref = run_child([&] { return t.run(dir.path); }, -1, -1, dir.path);
        ASSERT_TRUE(ref.exited && ref.status == 0) << t.name << "\n" << ref.printed;
        ASSERT_GE(ref.allocations, 0) << t.name;
        std::vector<std::vector<unsigned char>> want;
        for (const std::string& out : t.outputs) want.push_back(read_bytes(at(dir.path, out.c_str())));

        struct Sweep {
            const char* kind;
            long count;
            const std::regex& reason;
        } sweeps[] = {{"allocation", ref.allocations, alloc_reason}, {"FFT plan", ref.plans, plan_reason}};
        for (const Sweep& s : sweeps) {
            for (long k = 0; k <= s.count; ++k) {
                remove_outputs(dir.path, t);
                const bool alloc = std::string(s.kind) == "allocation";
                const Outcome o = run_child([&] { return t.run(dir.path); }, alloc ? int(k) : -1, alloc ? -1 : int(k),
                                            dir.path);
                const std::string fault = std::string(s.kind) + " " + std::to_string(k) + " failing";
                if (k < s.count) {
                    expect_clean_failure(o, dir.path, t, s.reason, fault);
                    continue;
                }
                // Past the last one: the work completes as without faults.
                ASSERT_TRUE(o.exited && o.status == 0) << t.name << ", " << fault << "\n" << o.printed;
                for (size_t j = 0; j < t.outputs.size(); ++j)
                    EXPECT_TRUE(read_bytes(at(dir.path, t.outputs[j].c_str())) == want[j])
                        << t.name << ": " << t.outputs[j];
            }
        }
        remove_outputs(dir.path, t);
    }
}
