// PNG stills read and written with libpng directly, so that comparing two PNG files needs
// none of the video libraries (see video_module.h). Every other still goes to OpenCV.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Reads an 8-bit PNG into 8-bit blue-green-red, with the same libpng transformations as
// OpenCV's imread in colour mode, so the pixels are the same. False for anything it leaves
// to OpenCV: not a PNG, 16-bit samples, an EXIF block (OpenCV may turn the image), damage.
bool ReadPngStill(const char* path, cv::Mat& image);

// An 8-bit blue-green-red image as the bytes of a PNG file, compressed on all cores.
bool EncodePngImage(const cv::Mat& image, std::vector<uint8_t>& png);

// Writes an 8-bit blue-green-red image as a PNG, compressed on all cores; false when that failed.
bool WritePngImage(const char* path, const cv::Mat& image);
