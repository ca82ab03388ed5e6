# The plug-in module the host loads. Only the names in host/exported_symbols.txt leave it.
file(STRINGS ${PROJECT_SOURCE_DIR}/host/exported_symbols.txt SPALLOW_EXPORTED_SYMBOLS
     REGEX "^[A-Za-z_]")

add_library(spallow_plugin MODULE
  ${PROJECT_SOURCE_DIR}/effect/dispatch.cpp
  ${PROJECT_SOURCE_DIR}/effect/entry_points.cpp
  ${PROJECT_SOURCE_DIR}/effect/param_refresh.cpp
  ${PROJECT_SOURCE_DIR}/effect/param_setup.cpp
  ${PROJECT_SOURCE_DIR}/effect/suite_access.cpp
  ${PROJECT_SOURCE_DIR}/registration/registration.cpp
  ${PROJECT_SOURCE_DIR}/render/render_entry.cpp
  ${PROJECT_SOURCE_DIR}/strings/string_table.cpp)
target_link_libraries(spallow_plugin PRIVATE spallow_render spallow_controls spallow_registration)
spallow_warnings(spallow_plugin)
set_target_properties(spallow_plugin PROPERTIES OUTPUT_NAME Spallow PREFIX ""
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/module)

if(APPLE)
  # The host loads an x86_64 bundle named Spallow.plugin.
  list(TRANSFORM SPALLOW_EXPORTED_SYMBOLS PREPEND "_" OUTPUT_VARIABLE mach_symbols)
  list(JOIN mach_symbols "\n" mach_list)
  file(WRITE ${PROJECT_BINARY_DIR}/exported_symbols.list "${mach_list}\n")
  set_target_properties(spallow_plugin PROPERTIES
    BUNDLE TRUE
    BUNDLE_EXTENSION plugin
    OSX_ARCHITECTURES x86_64)
  target_link_options(spallow_plugin PRIVATE
    -Wl,-exported_symbols_list,${PROJECT_BINARY_DIR}/exported_symbols.list)
else()
  # Hidden visibility alone leaves libstdc++'s templates exported; the version script does not.
  list(JOIN SPALLOW_EXPORTED_SYMBOLS ";\n    " global_list)
  file(WRITE ${PROJECT_BINARY_DIR}/exports.map
       "{\n  global:\n    ${global_list};\n  local: *;\n};\n")
  # -Bsymbolic: the module's own uses of its exported names (the render command calling Render)
  # bind inside it, never to a same-named symbol the host process happens to export.
  target_link_options(spallow_plugin PRIVATE
    -Wl,--version-script=${PROJECT_BINARY_DIR}/exports.map
    -Wl,--exclude-libs,ALL
    -Wl,-Bsymbolic)
  if(NOT SPALLOW_SANITIZE AND NOT SPALLOW_TSAN)
    # Every symbol resolved at link time; under the sanitizers their runtime is the executable's.
    target_link_options(spallow_plugin PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET spallow_plugin APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/exports.map)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/host/exported_symbols.txt)

# No host looks here on its own: a host is pointed at this folder, or the module linked into its.
install(TARGETS spallow_plugin LIBRARY DESTINATION lib/spallow COMPONENT plugin)
