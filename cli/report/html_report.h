// The HTML report: one self-contained page (no file, script or style from elsewhere, the
// pictures inside it) with the run's summary, a timeline of the share of differing pixels
// and the frames that differ most, each of which opens larger to compare side by side, by
// flipping between the videos, or with the difference faded over video 1.
//
// The page is written under a temporary name beside its place and renamed when complete,
// as the other outputs are (output_files.h). Its pictures take at most ReportPictureBudget
// bytes, so that the page stays under 8 MB however long the videos are.
#pragma once

#include "input_source.h"

#include <cstddef>

constexpr size_t ReportPictureBudget = 5000000;

// Creates the pending page at path ("-": standard output) and starts gathering its frames.
// False when the page cannot be created.
bool OpenHtmlReport(const char* path, const InputSource& input1, const InputSource& input2,
                    int outputWidth, int outputHeight);

// Writes the whole page and moves it into place; false when that failed. Call after the run's
// summary (RunReport) is complete.
bool FinishHtmlReport();

// Removes the pending page, if any, and everything gathered for it.
void CloseHtmlReport();
