// MRC files: the header record and the voxel data.
#pragma once

#include "mrc_data.h"
#include "mrc_head.h"
