// What a worker made of one frame pair: the record every sink of the run reads (pair_sinks.h).
#pragma once

#include "run_report.h"

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Marked: the differing pixels in one strong colour on a dimmed, grey copy of video 1, which
// shows them where the fill colour would vanish on content of its own colour. The page shows
// the first four; the thumbnails (the difference and the marked picture, fitting
// ReportThumbnailWidth x ReportThumbnailHeight) are for the batch's index.
enum ReportImageKind {
    ReportImageVideo1, ReportImageVideo2, ReportImageDifference, ReportImageMarked,
    ReportThumbnailDifference, ReportThumbnailMarked, ReportImageCount
};
constexpr int ReportShownImageCount = ReportThumbnailDifference;

// One frame pair's images, shrunk by the run's picture shrink.
struct ReportPicture {
    cv::Mat Images[ReportImageCount];
    std::vector<uint8_t> Files[ReportImageCount];  // the images as PNG or JPEG files, once encoded
    int Widths[ReportImageCount], Heights[ReportImageCount];  // the encoded images' sizes
    bool Png;
    bool Encoded;  // Files, Widths and Heights are complete (the images may be gone)
};


struct PairResult {
    int64_t Index1, Index2;  // each frame's index in its input
    PairTimes Times;         // when each frame is shown
    FrameDifference Difference;
    FrameMetrics Metrics;           // with --metrics
    int64_t SlightnessProbePixels;  // differing at SlightDifferenceTolerance; -1 when not counted
    std::vector<uint8_t> Packet;    // the difference frame encoded, with a video output
    cv::Mat Output;                 // the difference frame, where the output composes one
    ReportPicture Picture;          // for the HTML report, when the pair may be shown there
    bool HasPicture;
    // The two frames compared; empty when the worker let go of them, and then no sink may
    // need them.
    cv::Mat Frame1, Frame2;
};

// A worker's buffers, kept from one pair to the next (allocating them for each costs more).
struct PairScratch {
    std::vector<uint8_t> Row;  // the composition's row of counts
    cv::Mat Frame;             // a difference frame the output does not want but the report does
    // The worker lets go of the frames before the pair is handed on: whatever a sink may want of
    // them is made here, whatever the pairs before turn out to be.
    bool FramesLetGo = false;
};
