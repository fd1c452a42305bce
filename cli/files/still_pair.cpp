#include "still_pair.h"

#include "png_still.h"
#include "stop_signals.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Output bytes per band: small enough that a band is still in the caches when it is compared
// and that the bands in flight stay far below the images (fresh memory costs page faults).
constexpr double BandBytes = 256.0 * 1024;
// The difference image is compressed this much at a time (whole bands), so that all cores
// compress at once; on a thread of its own, while the next rows are decoded and composed.
constexpr double OutputBytesAtOnce = 4.0 * 1024 * 1024;
// Bands each input may be decoded ahead of the comparison.
constexpr int BandsInFlight = 3;

// One input's rows of a band: those of top..bottom-1 that it has.
struct InputBand {
    cv::Mat Rows;
    cv::Mat Buffer;
    bool Read;
};

// Each input is decoded on a thread of its own, for the whole image, into a ring of bands,
// at its own pace: the two decoders never wait for each other, only for the comparison to
// hand a band back. One thread per input keeps each decoder's state in one core's caches.
struct BandRing {
    std::mutex Lock;
    std::condition_variable Changed;
    InputBand Bands[2][BandsInFlight];
    int Decoded[2];   // bands of each input decoded so far
    int Compared;     // bands handed back by the comparison
    bool Stopping;
};

void RunBandDecoder(BandRing* ring, InputSource* input, int which, int bandRows, int height)
{
    for (int band = 0, top = 0; top < height; ++band, top += bandRows) {
        {
            std::unique_lock<std::mutex> lock(ring->Lock);
            ring->Changed.wait(lock, [&] { return ring->Stopping || band - ring->Compared < BandsInFlight; });
            if (ring->Stopping)
                return;
        }
        InputBand& slot = ring->Bands[which][band % BandsInFlight];
        int end = std::min(top + bandRows, input->Height);
        slot.Rows = cv::Mat();
        slot.Read = top >= end || ReadStillRows(*input, end - top, slot.Rows, slot.Buffer);
        {
            std::lock_guard<std::mutex> lock(ring->Lock);
            ring->Decoded[which] = band + 1;
        }
        ring->Changed.notify_all();
        if (!slot.Read)
            return;  // the comparison stops at this band
    }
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
    // The rule sums the three channels' differences alike, so two PNGs whose rows nobody sees
    // are compared in the file's order, red first.
    if (!pngPath && a.PngRows && b.PngRows) {
        KeepPngFileOrder(a.PngRows);
        KeepPngFileOrder(b.PngRows);
    }
    PngWriteSession* writer = nullptr;
    if (pngPath) {
        writer = StartPngImage(pngPath, outputWidth, outputHeight);
        if (!writer) {
            *failure = MsgCannotCreateImage;
            return false;
        }
    }
    int bandRows = int(std::clamp(BandBytes / (3.0 * outputWidth), 1.0, double(outputHeight)));
    int outputRows = bandRows * std::max(1, int(OutputBytesAtOnce / (3.0 * outputWidth * bandRows)));
    // Two buffers of output rows: one being composed, the other being compressed and written.
    cv::Mat outputs[2];
    int composing = 0;
    int outputTop = 0;  // the image row of the first row being composed
    std::thread writing;
    bool written = true;
    auto finishWriting = [&] {
        if (writing.joinable())
            writing.join();
        return written;
    };
    std::vector<uint8_t> scratchRow;
    StartFrameDifference(difference);
    StartFrameDifference(probe);
    // The probe matters only where the tolerance is below it.
    bool probing = tolerance < probeTolerance;

    BandRing ring;
    ring.Decoded[0] = ring.Decoded[1] = 0;
    ring.Compared = 0;
    ring.Stopping = false;
    std::thread decoder1(RunBandDecoder, &ring, &a, 0, bandRows, outputHeight);
    std::thread decoder2(RunBandDecoder, &ring, &b, 1, bandRows, outputHeight);
    bool succeeded = true;
    for (int index = 0, top = 0; top < outputHeight && succeeded; ++index, top += bandRows) {
        int bottom = std::min(top + bandRows, outputHeight);
        {
            std::unique_lock<std::mutex> lock(ring.Lock);
            ring.Changed.wait(lock, [&] { return ring.Decoded[0] > index && ring.Decoded[1] > index; });
        }
        InputBand* band[2] = {&ring.Bands[0][index % BandsInFlight], &ring.Bands[1][index % BandsInFlight]};
        if (!band[0]->Read || !band[1]->Read) {
            *failure = MsgDamagedImage;
            *failedInput = band[0]->Read ? 2 : 1;
            succeeded = false;
            break;
        }

        cv::Mat rowsOut;
        cv::Mat* out = nullptr;
        if (writer) {
            if (top == outputTop)
                outputs[composing].create(std::min(outputRows, outputHeight - top), outputWidth, CV_8UC3);
            rowsOut = outputs[composing].rowRange(top - outputTop, bottom - outputTop);
            out = &rowsOut;
        }
        int compareEnd = std::min(bottom, layout.CompareHeight);
        if (top < compareEnd) {
            int64_t differingBefore = difference.DifferingPixels;
            ComposeRowBand(layout, top, compareEnd, band[0]->Rows, band[1]->Rows, out, tolerance, fillColor,
                           scratchRow, &difference);
            // A band with no pixel differing at the tolerance has none at the larger probe's either.
            if (probing && difference.DifferingPixels > differingBefore)
                ComposeRowBand(layout, top, compareEnd, band[0]->Rows, band[1]->Rows, nullptr, probeTolerance,
                               fillColor, scratchRow, &probe);
        }
        {
            std::lock_guard<std::mutex> lock(ring.Lock);
            ring.Compared = index + 1;
        }
        ring.Changed.notify_all();
        if (out) {
            FillOutsideArea(*out, top, layout.CompareWidth, layout.CompareHeight, fillColor);
            if (bottom - outputTop == outputs[composing].rows) {
                // The rows before these must be written first, and their buffer is the next one.
                if (!finishWriting()) {
                    *failure = MsgCannotWriteImage;
                    succeeded = false;
                }
                const cv::Mat* full = &outputs[composing];
                writing = std::thread([&written, writer, full] { written = WritePngRows(writer, full->data, full->step, full->rows); });
                composing ^= 1;
                outputTop = bottom;
            }
        }
        if (StopRequested()) {
            *failure = MsgInterrupted;
            succeeded = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(ring.Lock);
        ring.Stopping = true;
    }
    ring.Changed.notify_all();
    decoder1.join();
    decoder2.join();
    if (!finishWriting() && succeeded) {
        *failure = MsgCannotWriteImage;
        succeeded = false;
    }
    if (writer) {
        if (succeeded && !FinishPngImage(&writer)) {
            *failure = MsgCannotWriteImage;
            succeeded = false;
        }
        AbandonPngImage(&writer);
    }
    return succeeded;
}
