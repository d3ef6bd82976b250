# The OpenCV parts we link (core, imgcodecs, highgui) as the target
# OpenCV::parts. OpenCV's own CMake config comes first; Debian splits
# OpenCV into per-module -dev packages and only the umbrella package ships
# OpenCVConfig.cmake, so without it the parts are found by hand.
set(_parts core imgcodecs highgui)
include(FindPackageHandleStandardArgs)

find_package(OpenCV QUIET CONFIG COMPONENTS ${_parts})
if(OpenCV_FOUND)
  find_package_handle_standard_args(OpenCVParts REQUIRED_VARS OpenCV_DIR VERSION_VAR OpenCV_VERSION)
  if(NOT TARGET OpenCV::parts)
    add_library(OpenCV::parts INTERFACE IMPORTED)
    list(TRANSFORM _parts PREPEND opencv_ OUTPUT_VARIABLE _targets)
    set_target_properties(OpenCV::parts PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "${_targets}")
  endif()
  return()
endif()

find_path(OpenCVParts_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_path(OpenCVParts_CONFIG_DIR opencv2/cvconfig.h
          PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
          PATH_SUFFIXES opencv4)
set(OpenCVParts_LIBRARIES)
foreach(part IN LISTS _parts)
  find_library(OpenCVParts_${part}_LIBRARY opencv_${part})
  list(APPEND OpenCVParts_LIBRARIES ${OpenCVParts_${part}_LIBRARY})
endforeach()

find_package_handle_standard_args(OpenCVParts REQUIRED_VARS
  OpenCVParts_INCLUDE_DIR OpenCVParts_core_LIBRARY
  OpenCVParts_imgcodecs_LIBRARY OpenCVParts_highgui_LIBRARY)

if(OpenCVParts_FOUND AND NOT TARGET OpenCV::parts)
  add_library(OpenCV::parts INTERFACE IMPORTED)
  set_target_properties(OpenCV::parts PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCVParts_INCLUDE_DIR};${OpenCVParts_CONFIG_DIR}"
    INTERFACE_LINK_LIBRARIES "${OpenCVParts_LIBRARIES}")
endif()
