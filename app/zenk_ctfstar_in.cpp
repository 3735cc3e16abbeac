// Reader of the input CTF STAR file.
#include "app/zenk_ctfstar_in.h"

#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/starfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One accepted data row: its CTF values and its micrograph name.
struct CtfStarRow {
    CTF_INFO ctf;
    std::string name;
};

// The word of a 1-based column, or null when the column is absent or lies
// beyond the words of the row.
const char* column_word(char* const words[], int nwords, int column)
{
    if (column < 1 || column > nwords) return nullptr;
    return words[column - 1];
}

// Reads every accepted data row of the table at path in one pass, so the
// values and the names of a row can never drift apart. Lines are read whole;
// rows with fewer words than the table has labels are skipped and counted in
// one warning. func names the caller in the messages.
std::vector<CtfStarRow> read_ctfstar_rows(const char* path, const char* func, bool print_check_line)
{
    std::vector<CtfStarRow> rows;
    FILE* fp = fopen_regular_read(path);
    if (fp == nullptr) zk_open_read_failed_errno(func, "ctf", __LINE__, path, errno);
    StarHead* head = star_head_new();
    star_read_head(fp, head);
    ParticleInfoIndex* index = particle_info_index_new();
    set_info_index_from_star_head(head, index);
    const int ncol = head->count;
    std::vector<char*> words(static_cast<size_t>(ncol) + 1, nullptr);
    star_set_pointer(fp, 0);
    long long data_rows = 0, short_rows = 0;
    std::string line;
    while (star_next_table_line(fp, line)) {
        if (!star_is_data_line(line)) continue;
        const int nw = strnsplit_inplace_byspace(&line[0], words.data(), ncol > 1 ? ncol : 1);
        if (nw < 1) continue;
        if (words[0][0] == '#') continue;  // comment line
        if (is_words_starhead(words.data(), nw)) continue;
        data_rows += 1;
        if (ncol <= 1) continue;
        if (nw != ncol) {
            short_rows += 1;
            continue;
        }
        CtfStarRow row;
        row.ctf = ctf2d_default();
        row.ctf.res_limit = 0.0f;
        row.ctf.ccc = 0.0f;
        row.ctf.set_err(0.0f, 0.0f, 0.0f, 0.0f);
        const struct {
            int column;
            float* field;
        } columns[] = {
            {index->DefocusU, &row.ctf.defocus_U},
            {index->DefocusV, &row.ctf.defocus_V},
            {index->DefocusAngle, &row.ctf.angle},
            {index->Voltage, &row.ctf.kV},
            {index->SphericalAberration, &row.ctf.cs},
            {index->AmplitudeContrast, &row.ctf.ac},
            {index->Bfactor, &row.ctf.bfac},
            {index->PhaseShift, &row.ctf.phase_shift},
        };
        for (const auto& c : columns) {
            const char* w = column_word(words.data(), nw, c.column);
            if (w != nullptr) *c.field = static_cast<float>(std::atof(w));
        }
        const char* name = column_word(words.data(), nw, index->MicrographName);
        row.name = name != nullptr ? name : "";
        // A start value must be a number as a whole: "15,123" would start
        // the fit at 15 A. Such a row keeps no start values (its entry is
        // not valid), and its micrograph is searched from scratch.
        const struct {
            int column;
            const char* label;
        } start_values[] = {
            {index->DefocusU, "_rlnDefocusU"},
            {index->DefocusV, "_rlnDefocusV"},
            {index->DefocusAngle, "_rlnDefocusAngle"},
            {index->PhaseShift, "_rlnPhaseShift"},
        };
        for (const auto& c : start_values) {
            const char* w = column_word(words.data(), nw, c.column);
            if (w == nullptr || is_number_text(w, true)) continue;
            const std::string reason = "Row " + std::to_string(data_rows) + " (" + row.name + ") of the input CTF table " +
                                       path + ": its " + c.label + " \"" + w + "\" is not a number; the row keeps no " +
                                       "start values and the micrograph is searched from scratch";
            zk_warning(func, "ctf", __LINE__, reason.c_str());
            const CTF_INFO none = ctf2d_default();
            row.ctf.defocus_U = none.defocus_U;
            row.ctf.defocus_V = none.defocus_V;
            row.ctf.angle = none.angle;
            row.ctf.phase_shift = none.phase_shift;
            break;
        }
        if (print_check_line)
            std::printf("999 ctf2d_default  df[i].phase_shift %f PhaseShiftIndex %d %f \n ",
                        static_cast<double>(row.ctf.phase_shift), index->PhaseShift, static_cast<double>(row.ctf.cs));
        rows.push_back(row);
    }
    // Rows that are not read are announced, with how many and why.
    char reason[ZK_TEXT_BUFFER + 160];
    if (ncol <= 1 && data_rows > 0) {
        std::snprintf(reason, sizeof(reason), "the table of %s has %d labelled column%s; its %lld rows are not read",
                      path, ncol, ncol == 1 ? "" : "s", data_rows);
        zk_warning(func, "ctf", __LINE__, reason);
    } else if (short_rows > 0) {
        std::snprintf(reason, sizeof(reason), "%lld row%s of %s with fewer than the %d columns of its labels skipped",
                      short_rows, short_rows == 1 ? "" : "s", path, ncol);
        zk_warning(func, "ctf", __LINE__, reason);
    }
    std::free(head);
    std::free(index);
    std::fclose(fp);
    return rows;
}

} // namespace

CTF_INFO* get_all_ctfinfo_from_ctfstar(const char* path, int* nrows)
{
    const std::vector<CtfStarRow> rows = read_ctfstar_rows(path, "get_all_ctfinfo_from_ctfstar", true);
    CTF_INFO* out = static_cast<CTF_INFO*>(std::calloc(rows.size() + 1, sizeof(CTF_INFO)));
    if (out == nullptr) zk_fatal("get_all_ctfinfo_from_ctfstar", "ctf", __LINE__, "Not enough memory");
    for (size_t k = 0; k < rows.size(); k++) out[k] = rows[k].ctf;
    if (nrows != nullptr) *nrows = static_cast<int>(rows.size());
    return out;
}

int get_all_initctf_from_ctfstar(ZENK_Para* para, const char* path, CTF_INIT* initctf, char* files[], int& n)
{
    (void)para;
    const std::vector<CtfStarRow> rows = read_ctfstar_rows(path, "get_all_ctfinfo_from_ctfstar", true);
    int appended = 0;
    long long too_long = 0;
    for (const CtfStarRow& row : rows) {
        // A name that no name buffer holds refuses only its own row.
        if (row.name.size() >= static_cast<size_t>(ZK_TEXT_BUFFER)) {
            too_long += 1;
            continue;
        }
        // The file list points into these names for the rest of the run.
        char* name = static_cast<char*>(std::calloc(static_cast<size_t>(ZK_TEXT_BUFFER), 1));
        if (name == nullptr) zk_fatal("get_all_initctf_from_ctfstar", "ctf", __LINE__, "Not enough memory");
        std::memcpy(name, row.name.c_str(), row.name.size() + 1);
        initctf[n] = ctf2d_to_ctfinit(row.ctf);
        files[n] = name;
        n++;
        appended++;
    }
    if (too_long > 0) {
        char reason[ZK_TEXT_BUFFER + 160];
        std::snprintf(reason, sizeof(reason),
                      "%lld row%s of %s skipped: the micrograph name is longer than %d characters", too_long,
                      too_long == 1 ? "" : "s", path, ZK_TEXT_BUFFER - 1);
        zk_warning("get_all_initctf_from_ctfstar", "ctf", __LINE__, reason);
    }
    return appended;
}

float* get_all_defocus_from_ctfstar(const char* path, int* nrows)
{
    const std::vector<CtfStarRow> rows = read_ctfstar_rows(path, "get_all_defocus_from_ctfstar", false);
    float* out = static_cast<float*>(std::calloc(3 * rows.size() + 3, sizeof(float)));
    if (out == nullptr) zk_fatal("get_all_defocus_from_ctfstar", "ctf", __LINE__, "Not enough memory");
    for (size_t k = 0; k < rows.size(); k++) {
        out[3 * k] = rows[k].ctf.defocus_U;
        out[3 * k + 1] = rows[k].ctf.defocus_V;
        out[3 * k + 2] = rows[k].ctf.angle;
    }
    if (nrows != nullptr) *nrows = static_cast<int>(rows.size());
    return out;
}
