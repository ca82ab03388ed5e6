# Compiler settings shared by every target of ours.

# Bit-exact arithmetic: every float operation rounded on its own. GCC fuses a*b+c into one
# multiply-add by default, so contraction is off everywhere, and fast-math is refused outright.
add_compile_options(-ffp-contract=off)
foreach(flags IN ITEMS CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_RELEASE
                       CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_DEBUG)
  if("${${flags}}" MATCHES "fast-math|Ofast|ffp-contract=fast")
    message(FATAL_ERROR "${flags} asks for inexact float arithmetic: ${${flags}}")
  endif()
endforeach()

if(SPALLOW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

if(SPALLOW_TSAN)
  if(SPALLOW_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer does not combine with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(SPALLOW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SPALLOW_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  # Coverage for everything; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings are errors for our own code; third-party headers come in as system includes.
function(spallow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wcast-qual -Wundef -Werror)
endfunction()

# A plug-in that a host loads: only the names of its version script leave it, and every symbol is
# resolved at link time (under the sanitizers their runtime is the executable's).
function(spallow_plugin_exports target exports_map)
  if(APPLE)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports_map}
                                        -Wl,--exclude-libs,ALL)
  if(NOT SPALLOW_SANITIZE AND NOT SPALLOW_TSAN)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports_map})
endfunction()
