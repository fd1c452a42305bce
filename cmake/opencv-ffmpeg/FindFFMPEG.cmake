# FFmpeg for OpenCV's own build when it targets Windows (scripts/build-windows.sh puts this folder on
# CMAKE_MODULE_PATH and passes -DOPENCV_FFMPEG_USE_FIND_PACKAGE=FFMPEG): OpenCV runs no pkg-config
# for a Windows target, so this does, on the cross-built libraries the toolchain file points it at.
# Sets what OpenCV reads: FFMPEG_FOUND, FFMPEG_INCLUDE_DIRS, FFMPEG_LIBRARIES, FFMPEG_<lib>_VERSION.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG libavformat libavcodec libswscale libavutil)
if(FFMPEG_FOUND)
  # Static libraries: the full file names, in the order pkg-config gives (dependents first).
  set(FFMPEG_LIBRARIES ${FFMPEG_LINK_LIBRARIES})
endif()
