// The checks both programs make before a comparison, and how many workers they may run.
// Needs nothing of OpenCV.
#pragma once

// Largest frame side accepted: beyond it a reported size is garbage rather than a picture,
// and the bytes of one frame would no longer fit the encoders' own limits.
constexpr double LargestFrameSide = 32768;

// A reported width or height that a frame can have: 1 to LargestFrameSide (false for NaN).
bool IsUsableFrameSide(double side);

// Exact equality: 29.97 against 30 does not match, and a rate that is not a number never does.
bool FrameRatesMatch(double framesPerSecond1, double framesPerSecond2);

// True when both paths (UTF-8, as the video libraries take them) name one existing file,
// however each is spelt, links included.
bool SameExistingFile(const char* nativePath1, const char* nativePath2);

// The cores this process may run on: its CPU affinity, and the container's CPU quota
// where it has one; at least 1. Every pool of workers is sized from it.
unsigned UsableCoreCount();
