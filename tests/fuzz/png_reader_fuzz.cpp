// libFuzzer harness for brinmoss-diff's PNG reader, differential against OpenCV's decoder,
// which reads PNGs with the same libpng: every input must be accepted by both or by
// neither, and where accepted give the same pixels. Rows are read in bands of a few rows,
// as the comparison of two stills reads them. Built and run by scripts/fuzz-png-reader.sh.
#include "cli/files/png_still.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Larger pictures take the fuzzer's time without reaching new code.
constexpr double LargestFuzzedPixels = 4e6;
constexpr int RowsPerBand = 7;

[[noreturn]] void Disagree(const char* what)
{
    std::fprintf(stderr, "png_reader_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return 0;
    PngReadSession* session = nullptr;
    int width = 0, height = 0;
    bool interlaced = false;
    PngOpenResult opened = OpenPngRows(file, &session, &width, &height, &interlaced);
    // Files the program does not read as PNG stills are not the reader's to judge.
    if (opened == PngNotPng || opened == PngTooLarge)
        return 0;
    if (opened == PngOpened && double(width) * height > LargestFuzzedPixels) {
        ClosePngRows(&session);
        return 0;
    }
    cv::Mat ours;
    bool accepted = false;
    if (opened == PngOpened) {
        ours.create(height, width, CV_8UC3);
        accepted = true;
        if (interlaced)
            accepted = ReadPngRows(session, ours.data, ours.step, height);
        for (int y = 0; !interlaced && accepted && y < height; y += RowsPerBand)
            accepted = ReadPngRows(session, ours.ptr<uint8_t>(y), ours.step, std::min(RowsPerBand, height - y));
        accepted = accepted && FinishPngRows(session);
        ClosePngRows(&session);
    }

    cv::Mat theirs;
    try {
        theirs = cv::imdecode(cv::Mat(1, int(size), CV_8UC1, const_cast<uint8_t*>(data)),
                              cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        theirs.release();
    }
    if (accepted != !theirs.empty())
        Disagree(accepted ? "accepted a file OpenCV refuses" : "refused a file OpenCV reads");
    if (accepted && (theirs.size() != ours.size() || cv::norm(theirs, ours, cv::NORM_INF) != 0))
        Disagree("pixels differ from OpenCV's");
    return 0;
}
