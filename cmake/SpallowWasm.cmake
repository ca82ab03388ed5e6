# The WebAssembly build (Emscripten's toolchain): the render core, the declaration table and the
# bindings' wrapper as standalone modules, and the render core's tests run under Node.

if(NOT EMSCRIPTEN)
  message(FATAL_ERROR "cmake/SpallowWasm.cmake is for Emscripten's toolchain; use the wasm preset")
endif()

# No auto-vectorised code: clang 14's SLP vectoriser with SIMD128 was seen to change the animated
# noise's scalar values (AnimatedNoise.ContinuousAcrossKeyShifts fails at -O3 -msimd128 and passes
# with -fno-slp-vectorize). Highway's explicit SIMD does the vector work.
add_compile_options(-fno-slp-vectorize -fno-vectorize)

# Header-only libraries from the system's /usr/include: that folder itself cannot be on the path
# (it would shadow Emscripten's libc), so a folder of links to just these stands in for it.
set(SPALLOW_WASM_INCLUDE ${PROJECT_BINARY_DIR}/wasm-include)
file(MAKE_DIRECTORY ${SPALLOW_WASM_INCLUDE})
foreach(library IN ITEMS hwy CLI nlohmann gtest gmock)
  find_path(found_${library} ${library} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT found_${library})
    message(FATAL_ERROR "/usr/include/${library} is missing; scripts/setup installs it")
  endif()
  file(CREATE_LINK ${found_${library}}/${library} ${SPALLOW_WASM_INCLUDE}/${library} SYMBOLIC)
endforeach()

# Highway's static WASM target: its headers and SIMD128, none of its .cc files (dispatch is
# static here). Its CMake package describes the host's 64-bit build, so it is not used.
add_library(hwy::hwy INTERFACE IMPORTED)
set_target_properties(hwy::hwy PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${SPALLOW_WASM_INCLUDE}
                                          INTERFACE_COMPILE_OPTIONS -msimd128)
add_library(spallow_wasm_headers INTERFACE IMPORTED)
set_target_properties(spallow_wasm_headers PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${SPALLOW_WASM_INCLUDE})

# Node runs the build's packaging script and the tests.
find_program(SPALLOW_NODE node REQUIRED)
