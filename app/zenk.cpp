// Entry point and run loop: banner, help dispatch, run configuration, the
// once-per-run set-up, the loop over micrographs with the resume skip and the
// stage timers, the summary and a closing tip.
#include "app/zenk.h"

#include "app/pipeline.h"
#include "app/stage_timer.h"
#include "app/zenk_help.h"
#include "app/zenk_options.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/mrcfile.h"
#include "platform/zk_gpu.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int run(int argc, char* argv[]);

} // namespace

// Host memory that cannot be had anywhere in the run (a container, a string,
// a record) ends it with the standard fatal line, status 1, never an abort:
// the micrograph in work gets no completion line and no STAR row.
int zenk_main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        zk_end_on_memory_exception("main", "zenk");
    }
}

namespace {

int run(int argc, char* argv[])
{
    zenk_put_info(argv[0]);
    if (argc <= 1) {
        zenk_search_refine_defocus_help(argv[0]);
        return 0;
    }
    if (is_keywd_help(argv[1])) {
        zenk_search_refine_defocus_help_full(argv[0]);
        return 0;
    }
    zenk_timer_push();  // TOTAL
    zenk_timer_push();  // PREPARATION

    // The configuration, the name buffers and the run-long buffers live until
    // the process ends; static pointers keep them reachable to the end.
    static ZENK_Para* para;
    static char* logname;
    static PipelineBuffers* buf;
    para = new ZENK_Para;
    Zenk_init_parameters(argc, argv, para);
    Zenk_get_parameters(argc, argv, para);
    // The list is complete: each file in it once, whatever its spellings.
    zenk_drop_repeated_files(para);
    cudaSetDevice(para->gid);

    logname = static_cast<char*>(std::calloc(ZENK_TEXT_LEN, 1));
    char* ctfname = static_cast<char*>(std::calloc(ZENK_TEXT_LEN, 1));
    if (logname == nullptr || ctfname == nullptr) zk_fatal("main", "zenk", __LINE__, "Not enough memory");
    buf = new PipelineBuffers;
    buf->ctfname = ctfname;
    zenk_pipeline_setup(argc, argv, para, buf);
    zenk_timer_pop("PREPARATION");

    int nfinished = 0;
    int nskipped = 0;
    int nfailed = 0;
    int nrefused = 0;  // skipped without being done: missing, unreadable, refused
    for (int i = 0; i < para->nfiles; i++) {
        // Batch jobs write the console to a file: the run's head and every
        // finished micrograph reach it before the next micrograph starts.
        std::fflush(stdout);
        const char* path = para->files[i];
        if (check_file_access(path, "FR") != 0) {
            nskipped++;
            nrefused++;
            continue;
        }
        if (zenk_check_output_names(para, path) != 0) {
            nfailed++;
            continue;
        }
        set_outname_by_suffix(logname, path, para->logsuffix);
        // Micrographs done before were found at the set-up, and their STAR
        // rows are already written; their outputs were claimed there, so no
        // other micrograph may overwrite them.
        if (para->do_unfinished && buf->done.count(path) != 0) {
            std::printf("CTF parameter of \033[42m%s\033[m already determined. Automatically skipped.\n", path);
            nskipped++;
            continue;
        }
        const int result = zenk_pipeline_body(para, buf, i, path, logname);
        if (result == ZENK_BODY_DONE)
            nfinished++;
        else if (result == ZENK_BODY_FAILED)
            nfailed++;
        else {
            nskipped++;
            nrefused++;
        }
    }
    std::fflush(stdout);

    zenk_put_rule('#', 129);
    std::printf("All %d files finished successfully:\n", nfinished);
    if (nskipped > 0) std::printf("%d files skipped.\n", nskipped);
    if (nfailed > 0) std::printf("%d files failed.\n", nfailed);
    zenk_close_star(para, buf);
    zenk_timer_pop("TOTAL");
    zenk_put_rule('#', 129);
    std::printf("\n");
    zenk_put_one_random_tip();
    std::fflush(stdout);
    // Scripts and schedulers read the status: 0 only when every micrograph
    // was done in this run or skipped as done by an earlier one.
    return nfailed + nrefused > 0 ? 1 : 0;
}

} // namespace
