// What a difference video is made of, as both programs choose it: its codec and its frame rate.
// Needs nothing of OpenCV or FFmpeg, so brinmoss-diff decides these before loading any video library.
#pragma once

enum DifferenceCodec {
    DifferenceCodecMotionJpeg,  // fourcc MJPG, every frame a JPEG at a fine quantiser
    DifferenceCodecFfv1,        // fourcc FFV1, lossless: the frames read back are those written
};

struct VideoFrameRate {
    int Numerator, Denominator;  // frames per second = Numerator / Denominator
};

// The rate as the nearest fraction with a denominator up to 100000, which keeps 30000/1001
// and its kin exact; 25/1 for a rate that is not positive or not a number.
VideoFrameRate FrameRateFromDouble(double framesPerSecond);

// The codec a fourcc names (MJPG or FFV1, in any case); false for one the writer does not offer.
bool DifferenceCodecFromFourcc(const char fourcc[4], DifferenceCodec* codec);
