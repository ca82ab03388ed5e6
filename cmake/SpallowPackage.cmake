# The Debian package spallow_<version>_<arch>.deb, made by CPack from the install rules: every
# component in one package, run-time dependencies of the binaries found by dpkg-shlibdeps.
set(SPALLOW_MAINTAINER "Spallow maintainers <maintainers@spallow.invalid>"
    CACHE STRING "The package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spallow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SPALLOW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module links no libpython, so dpkg-shlibdeps cannot see what it needs.
if(TARGET spallow_python)
  string(REGEX REPLACE "^3\\." "" minor "${SPALLOW_PYTHON_VERSION}")
  math(EXPR next "${minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${SPALLOW_PYTHON_VERSION}), python3 (<< 3.${next}), python3-numpy")
endif()
if(TARGET spallow_python)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                         ${PROJECT_SOURCE_DIR}/packaging/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg | melt | gstreamer1.0-plugins-bad, gegl")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "alpha noise for images, video and compositing hosts")
# CPack puts the summary first and indents the rest; an empty line starts a paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Spallow draws a pseudo-random noise value for every pixel, mixes it into the
pixel's alpha by one of four rules, folds overflow back into range by one of
three rules and keeps the colour. The results are exact to the bit on every
machine.

This package holds the spallow command-line tool (images in PNG, TIFF,
OpenEXR, DPX, WebP and other formats, frame sequences, raw video streams,
Slurm job arrays) with its manual page and bash completion; the plug-in module for the compositing host; a frei0r
filter for ffmpeg, MLT and GStreamer; a GEGL operation for the gegl tool and
GIMP; and the Python module spallow for numpy arrays.")

# What Debian's policy asks of every package: the copyright and a changelog, compressed.
set(doc ${PROJECT_BINARY_DIR}/package-doc)
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
string(REPLACE "@VERSION@" "${PROJECT_VERSION}" changelog "${changelog}")
string(REPLACE "@MAINTAINER@" "${SPALLOW_MAINTAINER}" changelog "${changelog}")
string(REPLACE "@DATE@" "${date}" changelog "${changelog}")
file(WRITE ${doc}/changelog "${changelog}")
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/spallow COMPONENT doc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog)

include(CPack)
