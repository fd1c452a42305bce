// Two stills compared a band of rows at a time: each input's rows are decoded as they are
// needed, compared, and the difference image is compressed and written band by band, so
// that a pair of very large stills takes a few bands of memory, whatever their size.
#pragma once

#include "cli_messages.h"
#include "engine/frame_composition.h"
#include "input_source.h"

// True when the pair can be compared in bands: two stills, neither taken yet (an offset
// takes one), and outputsAllow: no output wants the whole images (a video or the report does).
bool CanCompareStillsInBands(const InputSource& a, const InputSource& b, bool outputsAllow);

// Compares a and b over layout and, when pngPath is not null, writes the difference image
// of outputWidth x outputHeight there; probe counts the pixels that differ at probeTolerance
// too (see WantsSlightnessProbe). Every row of both files is decoded, so a damaged end
// refuses the pair as a whole read would. False with *failure set (MsgDamagedImage with
// *failedInput 1 or 2, MsgCannotCreateImage, MsgCannotWriteImage, MsgInterrupted).
bool CompareStillsInBands(InputSource& a, InputSource& b, const CompareLayout& layout,
                          int outputWidth, int outputHeight, const char* pngPath,
                          int32_t tolerance, const uint8_t fillColor[3], int32_t probeTolerance,
                          FrameDifference& difference, FrameDifference& probe,
                          MessageId* failure, int* failedInput);
