// Lane kernels for any x86-64 processor (the vectors split into halves).
#define LANE_NAMESPACE baseline_lanes
#include "synth/lanes/kernel_table.h"
