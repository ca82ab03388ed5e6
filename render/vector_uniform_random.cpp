// The vector kernels of Uniform Random.
#define SPALLOW_VECTOR_SELECT SelectUniformRandom
#define SPALLOW_VECTOR_SOURCE UniformRandomSource
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/vector_uniform_random.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include "render/vector_unit-inl.h"
