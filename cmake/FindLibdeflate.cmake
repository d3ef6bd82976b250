# libdeflate: whole-buffer inflate, deflate and CRC-32 for the PNG codec.
# Debian's package ships no CMake config; defines Libdeflate::Libdeflate.
find_path(Libdeflate_INCLUDE_DIR libdeflate.h)
find_library(Libdeflate_LIBRARY NAMES deflate)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libdeflate REQUIRED_VARS Libdeflate_LIBRARY Libdeflate_INCLUDE_DIR)
if(Libdeflate_FOUND AND NOT TARGET Libdeflate::Libdeflate)
  add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED)
  set_property(TARGET Libdeflate::Libdeflate PROPERTY IMPORTED_LOCATION "${Libdeflate_LIBRARY}")
  target_include_directories(Libdeflate::Libdeflate INTERFACE "${Libdeflate_INCLUDE_DIR}")
endif()
