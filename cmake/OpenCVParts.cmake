# OpenCV's core where only its own package is installed (Debian's libopencv-core-dev, without
# libopencv-dev and its CMake files): the same imported target and variables as OpenCV's own
# CMake files give.
find_path(OpenCV_INCLUDE_DIRS opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCV_CORE_LIBRARY opencv_core)
if(NOT OpenCV_INCLUDE_DIRS OR NOT OpenCV_CORE_LIBRARY)
  message(FATAL_ERROR "OpenCV's core was not found (scripts/install-deps.sh --cli installs it)")
endif()

file(STRINGS ${OpenCV_INCLUDE_DIRS}/opencv2/core/version.hpp version_lines
     REGEX "#define CV_VERSION_(MAJOR|MINOR|REVISION) ")
set(OpenCV_VERSION "")
foreach(line IN LISTS version_lines)
  string(REGEX REPLACE ".* ([0-9]+).*" "\\1" number "${line}")
  string(APPEND OpenCV_VERSION ".${number}")
endforeach()
string(SUBSTRING "${OpenCV_VERSION}" 1 -1 OpenCV_VERSION)
if(OpenCV_VERSION VERSION_LESS 4)
  message(FATAL_ERROR "OpenCV 4 is needed; ${OpenCV_INCLUDE_DIRS} holds ${OpenCV_VERSION}")
endif()

add_library(opencv_core SHARED IMPORTED)
set_target_properties(opencv_core PROPERTIES IMPORTED_LOCATION ${OpenCV_CORE_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIRS})
message(STATUS "OpenCV ${OpenCV_VERSION}: core in ${OpenCV_INCLUDE_DIRS}")
