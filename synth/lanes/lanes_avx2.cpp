// Lane kernels for processors with AVX2. The build compiles this file alone
// with -mavx2 (and never with FMA: every target keeps -ffp-contract=off).
#if defined(__AVX2__)
#define LANE_NAMESPACE avx2_lanes
#include "synth/lanes/kernel_table.h"
#endif
