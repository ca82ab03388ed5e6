// The vector kernels of Squared Animation.
#define SPALLOW_VECTOR_SELECT SelectSquaredAnimation
#define SPALLOW_VECTOR_SOURCE AnimatedSource<NoiseShape::Squared>
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/vector_squared_animation.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include "render/vector_unit-inl.h"
