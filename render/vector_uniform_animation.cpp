// The vector kernels of Uniform Animation.
#define SPALLOW_VECTOR_SELECT SelectUniformAnimation
#define SPALLOW_VECTOR_SOURCE AnimatedSource<NoiseShape::Uniform>
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/vector_uniform_animation.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include "render/vector_unit-inl.h"
