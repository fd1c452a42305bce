// Reading one input in order through its stretches, several decoded at once ahead of the reader,
// each by a fresh decoder on one thread (VideoStretchCursor): the frames are those of reading in
// stretches, whatever the number of workers. For video_io.cpp, which reads an input so where its
// decoder could conceal damage otherwise on threads than on one.
#pragma once

#include "video_io.h"

struct AVFrame;
struct StretchesAhead;

// Starts workers decoding the input's stretches ahead, frames width x height as shown, pictures
// as decoded laid out as firstPicture (frame 0, decoded at opening): in all at most budget bytes
// of decoders (decoderBytes each) and pictures not taken, but the first run's decoder and a couple
// of its pictures always. Null where it cannot start (no memory, no thread): the input is then
// read in order.
StretchesAhead* StartStretchesAhead(const char* nativePath, double width, double height, const AVFrame* firstPicture,
                                    double decoderBytes, int workers, double budget);

// The next frame, number number, as decoded, into picture (to be converted as reading in order
// converts it); a frame to be dropped where picture is null. *timeMs its time as VideoFrameTime
// gives it. VideoEnded after the input's last frame; VideoFailed where the stretches cannot tell
// the frame (a stretch not as foretold, packets that cannot tell, no memory): it is then to be
// read in order, from number on.
VideoReadResult TakeStretchesAheadPicture(StretchesAhead* ahead, int64_t number, AVFrame* picture, double* timeMs);

// Frames before number will be dropped: the workers need not keep their pictures.
void DropStretchesAheadBefore(StretchesAhead* ahead, int64_t number);

// Stops the workers wherever they are and releases everything; null is left alone.
void StopStretchesAhead(StretchesAhead* ahead);

// A stretch cursor's next frame as decoded, moved into picture (video_io.cpp): as
// ReadVideoStretchFrame, unconverted.
VideoReadResult ReadVideoStretchPicture(VideoStretchCursor* cursor, AVFrame* picture, int64_t* number, double* timeMs);
