// Particle boxes: the PTCL_BOX record, coordinate files (EMAN ".box" and STAR),
// the line buffer operations shared by the text readers, and the neighbour
// boxes laid around a particle for local refinement.
#pragma once

#include <cstdint>
#include <cstdio>

// Standard capacity of a PTCL_BOX array.
constexpr int MAX_PTCL_BOXES = 10240;

// One particle box. (x, y) is the corner with the smallest indices when w, h
// are set, the particle centre when they are 0 (STAR coordinates).
struct PTCL_BOX {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
    float score;   // figure of merit, or the Gaussian weight of a neighbour box
    int32_t cls;   // class number
    float angle;   // in-plane angle from the file
    float dist;    // distance of a neighbour box from its reference particle
};

// Line buffer (1024 bytes)
int empty_line(char* line);
int read_one_line(char* line, FILE* fp);


// Box records and arrays
PTCL_BOX one_new_ptcl_box();
// The box of a ".box" line split into n words (4 to 7): x, y, w, h as decimal
// integer prefixes, then score, class and angle when given (else 0).
PTCL_BOX ptcl_box_from_words(char** words, int n);
// Does the word begin with a decimal number (an optional sign, then a digit
// or a point and a digit)? The readers take such a prefix; a word without one
// ("sixty", "nan", "-") is no number, and its line is skipped.
bool is_number_word(const char* s);
// Are the first n words numbers?
bool all_number_words(char* const words[], int n);
int empty_all_ptcl_boxes(PTCL_BOX* boxes, int n);
void empty_all_ptcl_distances(float* dist);
int resize_ptcl_boxes(PTCL_BOX* boxes, int n, int size);

// Coordinate files: kind 1 STAR (".star"), 2 EMAN (".box"), 0 other.
int get_boxf_suffixf(const char* name);
int get_ptcl_number_from_boxf(const char* name);
int read_all_ptcl_boxes(PTCL_BOX* boxes, int max, const char* path);
int print_all_ptcl_boxes(const PTCL_BOX* boxes);
int fprint_all_ptcl_boxes(const char* path, const PTCL_BOX* boxes);
int output_starbox_head(FILE* fp);
int output_starbox_head_XYonly(FILE* fp);

// Neighbour boxes around a reference particle. n is the capacity of out;
// boxes beyond it are dropped with a warning. Both return the number written.
// Number of neighbour boxes the grid lays around any particle for a radius R
// and a pitch step (it does not depend on the particle), counted up to
// limit + 1 at most; 0 for a step below 1.
int count_neighbor_boxes(float R, int step, int limit);
int auto_generate_neighbor_boxes(PTCL_BOX* out, int n, const PTCL_BOX& ref, float R, int size, int step);
int generate_neighbor_boxes_from_boxf(PTCL_BOX* out, int n, const PTCL_BOX& ref, float R, int size,
                                      const char* path);
