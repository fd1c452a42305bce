// The one downscale of brinmoss-diff (the program keeps clear of OpenCV's imgproc library,
// whose loading would slow every short run): for the report's pictures and for the frames the
// offset search scores.
#pragma once

#include <opencv2/core.hpp>

// Shrinks an 8-bit three-channel image by a whole factor, each pixel the mean of a factor x
// factor square, rounded to the nearest (fewer pixels at the right and bottom edges). Always
// a copy: the decoders reuse their frames' pixels.
cv::Mat ShrinkImage(const cv::Mat& image, int factor);
