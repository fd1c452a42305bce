#include "report_sink.h"

#include "cli_options.h"
#include "html_report.h"
#include "memory_guard.h"
#include "pair_pipeline.h"
#include "pair_sinks.h"
#include "report_frames.h"
#include "run_outputs.h"
#include "run_state.h"

#include "engine/frame_composition.h"

#include <cerrno>
#include <cstdio>

namespace {

// The report's picture of the pair. Without an output the difference frame is composed into
// scratch.Frame, kept by the worker between pairs (allocating a frame each time costs more).
bool MakePairPicture(PairResult& pair, PairScratch& scratch)
{
    cv::Mat* difference = &pair.Output;
    if (!OutputKindOf(RunOutputs.Kind).ComposesFrames) {
        ComparePair(pair, &scratch.Frame, scratch.Row);
        difference = &scratch.Frame;
    }
    // Composed again with another fill colour: where both hold their fill, the pixel differs.
    // Made for this picture alone: kept by every worker, the frames would add up.
    cv::Mat alternate(Run.OutputHeight, Run.OutputWidth, CV_8UC3);
    uint8_t otherFill[3];
    AlternateFillColour(otherFill);
    ComposeFramePair(Run.Layout, pair.Frame1, pair.Frame2, &alternate, CliOptions.Tolerance, otherFill, scratch.Row,
                     nullptr);
    return MakeReportPicture(pair.Frame1, pair.Frame2, *difference, alternate, pair.Picture);
}

// On the worker: the picture of a pair the report may keep. Without an output, only these few
// pairs get a difference frame.
void PreparePicture(PairResult& pair, PairScratch& scratch)
{
    bool wanted = scratch.FramesLetGo ? ReportMayWantPicture(pair.Difference, pair.Metrics)
                                      : ReportWantsPicture(pair.Difference, pair.Metrics);
    pair.HasPicture = wanted && MakePairPicture(pair, scratch);
}

// The report's picture of a pair no worker made one for, made on the main thread.
bool MakeMissingPicture(PairResult& pair)
{
    try {
        PairScratch scratch;
        return MakePairPicture(pair, scratch);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            ExitForLackOfMemory();
        return false;
    }
}

bool TakeReportPair(PairResult& pair, int64_t, RunFailure*)
{
    if (!ReportGathered())
        return true;
    // A pair that starts a differing range is one a worker cannot judge. Its picture is made
    // here while its frames are at hand; a pair whose worker let go of them comes without one.
    if (!pair.HasPicture && !pair.Frame1.empty() && !pair.Frame2.empty()
        && ReportKeepsPair(pair.Difference, pair.Metrics))
        pair.HasPicture = MakeMissingPicture(pair);
    NoteReportPair(pair.Index1, pair.Index2, pair.Times, pair.Difference, pair.HasPicture ? &pair.Picture : nullptr,
                   &pair.Metrics);
    return true;
}

bool OpenReport(const InputSource& input1, const InputSource& input2, int width, int height, RunFailure*)
{
    if (ReportGathered())
        OpenHtmlReport(input1, input2, width, height);
    return true;
}

bool WritePage(FILE* stream, RunFailure* failure)
{
    errno = 0;
    if (!WriteHtmlReport(stream)) {
        *failure = CannotWrite(PageOutput, errno);
        return false;
    }
    return true;
}

// The page in its pending file; one for standard output waits until the files are in place.
bool CompletePage(RunFailure* failure)
{
    if (!CliOptions.ReportPath || WrittenToStandardOutput(PageOutput))
        return true;
    int error = 0;
    FILE* page = OpenPendingStream(RunOutputs.Files[PageOutput], &error);
    if (!page) {
        *failure = CannotWrite(PageOutput, error);
        return false;
    }
    bool written = WritePage(page, failure);
    if (std::fclose(page) != 0 && written) {
        *failure = CannotWrite(PageOutput, errno);
        written = false;
    }
    return written;
}

bool PublishPage(RunFailure* failure)
{
    if (WrittenToStandardOutput(PageOutput))
        return WritePage(stdout, failure);
    return true;
}

}  // namespace

void AddReportSink()
{
    AddPairSink(PairSink{PreparePicture, TakeReportPair, OpenReport, CompletePage, PublishPage, CloseHtmlReport});
}
