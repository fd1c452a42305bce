// Reading one input in order through its stretches, several decoded at once ahead of the reader,
// each by a fresh decoder on one thread (VideoStretchCursor): the frames are those of reading in
// stretches, whatever the number of workers. For video_io.cpp, which reads an input so where its
// decoder could conceal damage otherwise on threads than on one.
#pragma once

#include "video_io.h"

struct StretchesAhead;

// Starts workers decoding the input's stretches ahead, frames width x height, holding at most
// heldBytes of frames converted and not taken (the stretch being taken is never held back). Null
// where it cannot start (no memory, no thread): the input is then read in order.
StretchesAhead* StartStretchesAhead(const char* nativePath, double width, double height, int workers, double heldBytes);

// The next frame, number number, converted into convertBuffer (frame shares it), or dropped when
// frame is null; *timeMs its time as VideoFrameTime gives it. VideoEnded after the input's last
// frame; VideoFailed where the stretches cannot tell the frame (a stretch not as foretold, packets
// that cannot tell, no memory): it is then to be read in order, from number on.
VideoReadResult TakeStretchesAheadFrame(StretchesAhead* ahead, int64_t number, cv::Mat* frame, cv::Mat* convertBuffer,
                                        double* timeMs);

// Frames before number will be dropped: the workers need not convert them.
void DropStretchesAheadBefore(StretchesAhead* ahead, int64_t number);

// Stops the workers wherever they are and releases everything; null is left alone.
void StopStretchesAhead(StretchesAhead* ahead);
