// Text and memory helpers shared by the option parser, the STAR and box
// readers, the resume test and the output-name logic: one-block 2-D and 3-D
// arrays, token splitting, option keywords, line search in text files and
// file-name suffixes. Names, paths and text lines live in 1024-byte buffers
// (ZK_TEXT_BUFFER); helpers that fill such a buffer refuse a text that does not
// fit it instead of writing past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Size of every name, path and text-line buffer of the system.
constexpr int ZK_TEXT_BUFFER = 1024;

// ---- one-block arrays

// n row pointers followed by n rows of a*b bytes, in one allocation that one
// free2d releases; null (after a message) when memory runs out.
void** malloc2d(int n, int a, int b);
// A list of n text rows of len bytes (not cleared), laid out as malloc2d.
char** strmalloc2d(int n, int len);
// n first-level pointers, n*m second-level pointers, then n*m rows of a*b
// bytes, in one allocation that one free3d releases; null when memory runs out.
void*** malloc3d(int n, int m, int a, int b);
// Sets each of the n rows to a*b zero bytes.
void empty2d_array(void* rows, int n, int a, int b);
// Release a block made by malloc2d / strmalloc2d or malloc3d.
void free2d(void* block);
void free3d(void* block);
// Row i of a 2-D block receives the a*b bytes at src + i*a*b.
void memcpy_1d_to_2d(void* rows, const void* src, int n, int a, int b);
// dst + i*a*b receives row i of a 2-D block.
void memcpy_2d_to_1d(void* dst, const void* rows, int n, int a, int b);
// Row (i, j) of a 3-D block receives the a*b bytes at src + (i*m + j)*a*b.
void memcpy_1d_to_3d(void* arr3d, const void* src, int n, int m, int a, int b);
// dst + (i*m + j)*a*b receives row (i, j) of a 3-D block.
void memcpy_3d_to_1d(void* dst, const void* arr3d, int n, int m, int a, int b);

// ---- token splitting
// Each splitter stores pointers to the tokens (maximal runs outside the
// delimiter set) in dest and returns how many it stored; the delimiter after
// each token is overwritten by a zero. The "inplace" forms cut the text itself.
// The copying forms cut a private duplicate that begins at the first token, so
// when they return n > 0 the caller releases it with free(dest[0]) once the
// tokens are no longer needed (when they return 0 nothing is kept).
int strsplit(const char* text, const char* delim, char* dest[]);
int strnsplit(const char* text, const char* delim, char* dest[], int count);
int strsplit_inplace(char* text, const char* delim, char* dest[]);
int strnsplit_inplace(char* text, const char* delim, char* dest[], int count);
int strsplit_byspace(const char* text, char* dest[]);
int strnsplit_byspace(const char* text, char* dest[], int count);
int strsplit_inplace_byspace(char* text, char* dest[]);
int strnsplit_inplace_byspace(char* text, char* dest[], int count);

// ---- keywords and text tests (1 true, 0 false)

// Does arg spell the option name with one or two leading dashes, any case?
int keywd_cmp(const char* arg, const char* name);
// Is arg one of -h, --h, -help, --help (any case)?
int is_keywd_help(const char* arg);
// Does s mean "no file": null, "NULL" or "NONE" (any case), empty, or a line
// that begins with a newline?
int is_str_null(const char* s);
// Optional sign, then only digits and at most one '.'.
int is_float_number(const char* s);
// Whether the whole word is a number: an optional sign and digits, and when
// decimal is set also a decimal point and an exponent ("1.06", "-.5",
// "2e4"). Words that the C conversions would read in part ("1,06", "300kV",
// " 3") or as something else ("0x1A", "inf", "nan") are not numbers.
bool is_number_text(const char* word, bool decimal);
// Clears the 1024-byte text buffer dst, copies src with its zero and returns
// its length. A src that does not fit the buffer ends the run with an error.
// (Two arguments: a C++ overload beside the C library's three-argument one.)
size_t strlcpy(char* dst, const char* src);

// ---- reading lines and searching text files

// Reads the next line whole, line break included, whatever its length; false
// when nothing is left (end of file or a read error). The text readers read
// every line through it, so no long line is cut or split.
bool read_full_line(FILE* fp, std::string& line);
// Reads the next line but keeps at most keep bytes of it in head (without the
// line break); the rest of a longer line is read past, in pieces, and cut is
// set. false when nothing is left. Memory stays bounded whatever the line's
// length, for files that are searched for a few short lines.
bool read_line_head(FILE* fp, std::string& head, size_t keep, bool& cut);

// From the file's start, the byte offset of the first line containing pattern,
// with the file positioned there; -1 (file at its end) when none does.
int64_t FILE_find_str_line(FILE* fp, const char* pattern);
// The same over at most N + 1 lines.
int64_t FILE_Nfind_str_line(FILE* fp, const char* pattern, int N);
// Lines are read whole.
// The 1-based number of the first of at most N + 1 lines of the file at path
// that contains pattern, else -1; an unopenable file ends the run.
int f_Nfind_str_line(const char* path, const char* pattern, int N);

// ---- file-name suffixes

// strlen(suffix) when name is longer than suffix and ends with it, else 0.
int get_file_suffixn(const char* name, const char* suffix);
// dst (a 1024-byte buffer) = name without a final old_suffix, then new_suffix;
// returns 0. dst may be name itself. A result that does not fit the buffer
// ends the run with an error.
int replace_file_suffix(char* dst, const char* new_suffix, const char* name, const char* old_suffix);
