# Debian splits OpenCV into per-module -dev packages; only the umbrella
# package ships OpenCVConfig.cmake, so find the parts we link by hand.
find_path(OpenCVParts_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_path(OpenCVParts_CONFIG_DIR opencv2/cvconfig.h
          PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
          PATH_SUFFIXES opencv4)
set(_parts core imgcodecs highgui)
set(OpenCVParts_LIBRARIES)
foreach(part IN LISTS _parts)
  find_library(OpenCVParts_${part}_LIBRARY opencv_${part})
  list(APPEND OpenCVParts_LIBRARIES ${OpenCVParts_${part}_LIBRARY})
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVParts REQUIRED_VARS
  OpenCVParts_INCLUDE_DIR OpenCVParts_core_LIBRARY
  OpenCVParts_imgcodecs_LIBRARY OpenCVParts_highgui_LIBRARY)

if(OpenCVParts_FOUND AND NOT TARGET OpenCV::parts)
  add_library(OpenCV::parts INTERFACE IMPORTED)
  set_target_properties(OpenCV::parts PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCVParts_INCLUDE_DIR};${OpenCVParts_CONFIG_DIR}"
    INTERFACE_LINK_LIBRARIES "${OpenCVParts_LIBRARIES}")
endif()
