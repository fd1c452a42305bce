#include "still_pair.h"

#include "png_still.h"
#include "stop_signals.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Output bytes per band: big enough for all cores to compress a band at once, small
// enough that the bands in flight (two per input, one output) stay far below the images.
constexpr double BandBytes = 8.0 * 1024 * 1024;

// One input's rows of a band: those of top..bottom-1 that it has.
struct InputBand {
    cv::Mat Rows;
    cv::Mat Buffer;
    bool Read;
};

void DecodeBand(InputSource* input, int top, int bottom, InputBand* band)
{
    int end = std::min(bottom, input->Height);
    band->Rows = cv::Mat();
    band->Read = top >= end || ReadStillRows(*input, end - top, band->Rows, band->Buffer);
}

// Decodes a band of both inputs at once, each on a thread of its own.
struct BandDecoding {
    std::thread First, Second;
};

void StartDecoding(BandDecoding& decoding, InputSource& a, InputSource& b, int top, int bottom, InputBand bands[2])
{
    decoding.First = std::thread(DecodeBand, &a, top, bottom, &bands[0]);
    decoding.Second = std::thread(DecodeBand, &b, top, bottom, &bands[1]);
}

void FinishDecoding(BandDecoding& decoding)
{
    if (decoding.First.joinable())
        decoding.First.join();
    if (decoding.Second.joinable())
        decoding.Second.join();
}

}  // namespace

bool CanCompareStillsInBands(const InputSource& a, const InputSource& b, bool outputsAllow)
{
    return outputsAllow && a.IsStill && b.IsStill && !a.StillTaken && !b.StillTaken
        && a.RowsRead == 0 && b.RowsRead == 0;
}

bool CompareStillsInBands(InputSource& a, InputSource& b, const CompareLayout& layout,
                          int outputWidth, int outputHeight, const char* pngPath,
                          int32_t tolerance, const uint8_t fillColor[3], int32_t probeTolerance,
                          FrameDifference& difference, FrameDifference& probe,
                          MessageId* failure, int* failedInput)
{
    a.StillTaken = b.StillTaken = true;
    PngWriteSession* writer = nullptr;
    if (pngPath) {
        writer = StartPngImage(pngPath, outputWidth, outputHeight);
        if (!writer) {
            *failure = MsgCannotCreateImage;
            return false;
        }
    }
    int bandRows = int(std::clamp(BandBytes / (3.0 * outputWidth), 1.0, double(outputHeight)));
    // Two sets of bands: the next is decoded while this one is compared and written.
    InputBand bands[2][2];
    cv::Mat output;
    std::vector<uint8_t> scratchRow;
    StartFrameDifference(difference);
    StartFrameDifference(probe);
    // The probe matters only where the tolerance is below it.
    bool probing = tolerance < probeTolerance;

    BandDecoding decoding;
    StartDecoding(decoding, a, b, 0, bandRows, bands[0]);
    FinishDecoding(decoding);
    bool succeeded = true;
    int current = 0;
    for (int top = 0; top < outputHeight && succeeded; top += bandRows, current ^= 1) {
        int bottom = std::min(top + bandRows, outputHeight);
        InputBand* band = bands[current];
        if (!band[0].Read || !band[1].Read) {
            *failure = MsgDamagedImage;
            *failedInput = band[0].Read ? 2 : 1;
            succeeded = false;
            break;
        }
        if (bottom < outputHeight)
            StartDecoding(decoding, a, b, bottom, std::min(bottom + bandRows, outputHeight), bands[current ^ 1]);

        cv::Mat* out = nullptr;
        if (writer) {
            output.create(bottom - top, outputWidth, CV_8UC3);
            out = &output;
        }
        int compareEnd = std::min(bottom, layout.CompareHeight);
        if (top < compareEnd) {
            int64_t differingBefore = difference.DifferingPixels;
            ComposeRowBand(layout, top, compareEnd, band[0].Rows, band[1].Rows, out, tolerance, fillColor,
                           scratchRow, difference);
            // A band with no pixel differing at the tolerance has none at the larger probe's either.
            if (probing && difference.DifferingPixels > differingBefore)
                ComposeRowBand(layout, top, compareEnd, band[0].Rows, band[1].Rows, nullptr, probeTolerance,
                               fillColor, scratchRow, probe);
        }
        if (out) {
            FillOutsideArea(*out, top, layout.CompareWidth, layout.CompareHeight, fillColor);
            if (!WritePngRows(writer, out->data, out->step, out->rows)) {
                *failure = MsgCannotWriteImage;
                succeeded = false;
            }
        }
        FinishDecoding(decoding);
        if (StopRequested()) {
            *failure = MsgInterrupted;
            succeeded = false;
        }
    }
    FinishDecoding(decoding);
    if (writer) {
        if (succeeded && !FinishPngImage(&writer)) {
            *failure = MsgCannotWriteImage;
            succeeded = false;
        }
        AbandonPngImage(&writer);
    }
    return succeeded;
}
