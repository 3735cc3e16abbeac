// MRC files: the header record and the voxel data.
#pragma once

#include "io/mrc_data.h"
#include "io/mrc_head.h"
