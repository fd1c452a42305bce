// The progress bar on standard error: frames done of total, frames per second, time left.
#pragma once

#include <cstdint>

// Shows the bar only when standard error is a terminal and show is true.
void StartProgressBar(bool show, int64_t totalFrames);

// Redraws at most a few times a second.
void UpdateProgressBar(int64_t framesDone);

// Wipes the bar so that the summary line starts on a clean line.
void EndProgressBar();
