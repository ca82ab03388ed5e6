// The vector kernels of Squared Random.
#define SPALLOW_VECTOR_SELECT SelectSquaredRandom
#define SPALLOW_VECTOR_SOURCE SquaredRandomSource
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/vector_squared_random.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include "render/vector_unit-inl.h"
