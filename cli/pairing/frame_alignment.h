// Pairing frames when the two inputs do not run frame for frame. --align matches frames by their
// content through dropped and repeated frames; --pair-by time meets each frame of video 1 with
// the frame of video 2 shown at the same moment. Each input's reader thread asks for the frame
// of its input that the next pair takes; frames are read ahead only as far as the pairing needs.
#pragma once

#include "cli_options.h"
#include "engine/frame_composition.h"
#include "input_source.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Consecutive frame indexes of one input: frames that differ (by video 1's numbers), or
// frames left without a partner.
struct FrameRun {
    int64_t First, Last;
};

// Starts pairing the two open inputs, whose next frames have the indexes firstIndex1 and
// firstIndex2 (an offset may have skipped some). Content is judged over the compared area of
// layout, its ignored regions left out.
void StartFramePairing(FramePairing pairing, InputSource* input1, InputSource* input2,
                       int64_t firstIndex1, int64_t firstIndex2, const CompareLayout& layout);

// On the reader thread of video (1 or 2): that video's frame for the next pair, its
// index in the input and its time (InputFrameSeconds). False when there is no further pair, or the pairing was stopped. With
// --pair-by time, video 2 may give a frame for a pair that does not exist (video 1 has ended):
// it has frames left, which makes it the longer input.
bool ReadPairedFrame(int video, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds);

// Makes a reader waiting for the other input give up (a failure or an interrupt).
void StopFramePairing();

// Once both readers have returned: the frames of each input that found no partner, in order.
// Releases every frame still held.
void FinishFramePairing(std::vector<FrameRun>& unmatched1, std::vector<FrameRun>& unmatched2);
