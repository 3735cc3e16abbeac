// The shape of a particle stack cut out of an MRC file by a coordinate file,
// settled before anything is allocated, opened or written: the particle size
// is box 0's (after any resize), each box gives `frames` sections, and no
// particle may be wider or taller than the file's sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../io/boxfile.h"

struct ParticleStackShape {
    int w = 0;           // particle width and height
    int h = 0;
    int n = 0;           // boxes read
    int frames = 0;      // sections cut per box
    int64_t floats = 0;  // w * h * frames * n
};

// Reads the boxes of box_path (made size x size about their centres when size
// is not 0) for a source of frames sections of nx x ny, the MRC file mrc_path.
// Returns "" with boxes and shape filled, or the reason that names the file
// and the box or size at fault when no such stack can be made: no boxes, no
// particle size, a size below 0, a size or box wider or taller than the
// source, more sections than an MRC file holds, or more floats than a host
// buffer may hold. Only an unopenable box file ends the run here.
std::string particle_stack_refusal(const char* mrc_path, int nx, int ny, int frames, const char* box_path, int size,
                                   std::vector<PTCL_BOX>& boxes, ParticleStackShape& shape);
