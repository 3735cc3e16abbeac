// RELION-style STAR tables: the header (column labels with their "#N"
// numbers), the index of known particle labels, positioning at data lines,
// counting rows, the micrograph-name column, and the particle STAR writer.
//
// Reading rules: blank lines and lines starting "data_" or "loop_" are
// skipped; a line whose first word begins with '#' is a comment and is skipped
// everywhere; a label line "label #N" is part of the header whether or not the
// label is known (unknown labels keep their column but never reach the
// index); a label without "#N" ends the header; a column number outside
// 1..(words of the row) is treated as absent. Lines are read whole, whatever
// their length.
//
// The table is the first data block that holds _rlnMicrographName (RELION 3.1
// and later write an optics block before it); when that is the first block or
// no block holds the label, the file is read from its start. A data block
// that opens after the table's labels or rows ends the table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int STAR_HEAD_MAX_COLUMNS = 512;
constexpr int STAR_HEAD_MAX_LINES = 512;
constexpr int STAR_KEYWORD_LEN = 256;
constexpr int STAR_HEAD_KEYWORD_COUNT = 228;

// The label lines of one table's header, in line order.
struct StarHead {
    int32_t count;                                        // label lines recorded
    int32_t number[STAR_HEAD_MAX_COLUMNS];                // column number N of each
    char keyword[STAR_HEAD_MAX_COLUMNS][STAR_KEYWORD_LEN]; // the label, NUL-terminated
};

// 1-based column number of each known particle label, 0 when absent.
struct ParticleInfoIndex {
    int32_t Bfactor, MicrographName, ImageName, CoordinateX, CoordinateY, Voltage, PhaseShift, DefocusU, DefocusV,
        DefocusAngle, SphericalAberration, DetectorPixelSize, Magnification, AmplitudeContrast, CtfFigureOfMerit,
        CtfMaxResolution, ClassNumber, GroupNumber, RandomSubset, NormCorrection, OriginX, OriginY, AngleRot,
        AngleTilt, AnglePsi, LogLikeliContribution, NrOfSignificantSamples, MaxValueProbDistribution,
        AutopickFigureOfMerit;
};

// One particle's values under the known labels.
struct ParticleInfo {
    char MicrographName[256];
    char ImageName[256];
    float Bfactor, CoordinateX, CoordinateY, Voltage, PhaseShift, DefocusU, DefocusV, DefocusAngle,
        SphericalAberration, DetectorPixelSize, Magnification, AmplitudeContrast, CtfFigureOfMerit,
        CtfMaxResolution;
    int32_t ClassNumber, GroupNumber, RandomSubset;
    float NormCorrection, OriginX, OriginY, AngleRot, AngleTilt, AnglePsi, LogLikeliContribution;
    int32_t NrOfSignificantSamples;
    float MaxValueProbDistribution, AutopickFigureOfMerit;
};

// The known labels: 228 names, then an empty record that ends the table.
extern const char STAR_HEAD_KEYWORDS[STAR_HEAD_KEYWORD_COUNT + 1][STAR_KEYWORD_LEN];

// Header and index
StarHead* star_head_new();
int star_head_empty(StarHead* head);
int is_star_head_keyword(const char* label);
int star_read_head(FILE* fp, StarHead* head);
int starf_read_head(const char* path, StarHead* head);
ParticleInfoIndex* particle_info_index_new();
int particle_info_index_init(ParticleInfoIndex* index);
int set_info_index_from_keyword_number(const char* label, int n, ParticleInfoIndex* index);
int set_info_index_from_star_head(const StarHead* head, ParticleInfoIndex* index);
int get_info_index_from_keyword(const char* label, const ParticleInfoIndex* index);
int set_info_index_from_starf(const char* path, ParticleInfoIndex* index);
int starf_read_head_info_index(const char* path, StarHead* head, ParticleInfoIndex* index);
int particle_info_init(ParticleInfo* info);

// Positioning and counting
int star_set_pointer(FILE* fp, long n);
// The next line of the table, read whole; false at the end of the file, on a
// read error, or at the start of the next data block (the stream then stays
// before it). Used after star_set_pointer to walk the table's rows.
bool star_next_table_line(FILE* fp, std::string& line);
// 1 when a line is a data line as the positioning and the row count see it
// (not blank, a comment, data_/loop_ or a "label #N" line); every reader of
// rows looks only at such lines, so no reader takes more rows than counted.
int star_is_data_line(const std::string& line);
int get_lineN_from_star(FILE* fp);
int get_lineN_from_starf(const char* path);
int is_words_starhead(char** words, int n);
int is_star_comment_line(const char* line);   // first word begins with '#'
int star_set_next_line(FILE* fp);
int read_words_from_star_line(char** words, int n, FILE* fp);
int get_starf_suffixn(const char* name);

// Micrograph list: N + 1 buffers of 1024 bytes in one block (one free).
char** get_all_micrographs_from_ctfstar(const char* path);

// Placeholders for per-particle image reading (nothing uses them).
int star_read_one_image();
int starf_read_one_image();
int starf_read_some_image();
int starf_read_all_images();
int starf_read_one_info();
int starf_read_some_info();
int starf_read_all_info();
int star_particle_split();

// Particle STAR writer ("_local.star")
int particle_star_write_head(FILE* fp);
int particle_star_write_oneline(FILE* fp, const char* name, int x, int y, float defocus_U, float defocus_V,
                                float angle, float voltage, float cs, float ac, float magnification, float pixel,
                                float ctf_fom, float autopick_fom, float phase_shift);
