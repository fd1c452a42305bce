// The HTML report: one self-contained page (no file, script or style from elsewhere, the
// pictures inside it) with the run's summary, a timeline of the share of differing pixels
// and the frames that differ most, each of which opens larger to compare side by side, by
// flipping between the videos, or with the difference faded over video 1.
//
// The run writes the page to its pending file, with the other outputs (run_outputs.h). Its
// pictures take at most ReportPictureBudget bytes (report_frames.h, which gathers them).
#pragma once

#include "input_source.h"

#include <cstddef>
#include <cstdio>

// Starts gathering the page's frames.
void OpenHtmlReport(const InputSource& input1, const InputSource& input2, int outputWidth, int outputHeight);

// Writes the whole page to stream (not closed); false when a picture is missing or a write
// failed (errno then tells why). Call after the run's summary (RunReport) is complete.
bool WriteHtmlReport(FILE* stream);

// Forgets everything gathered for the page.
void CloseHtmlReport();
