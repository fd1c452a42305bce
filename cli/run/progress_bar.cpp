/*
 * Draws a one-line bar on standard error from a single record that the start call fills. Updates
 * return at once when the bar is hidden or was drawn less than the redraw interval ago, so they
 * can be called for every frame. Ending wipes the line and hides the bar, which makes later
 * updates do nothing until the next start.
 */
#include "progress_bar.h"

#include "cli_messages.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Redraws closer together than this only flicker.
constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr int BarCells = 30;

struct ProgressBarRecord {
    bool Shown;
    int64_t TotalFrames;  // the reported estimate; 0 or less when unknown
    Clock::time_point Started;
    Clock::time_point LastDrawn;
};

ProgressBarRecord ProgressBar;

// Leaves text untouched for a negative, NaN or huge value, so the caller's placeholder stays.
// 3725.4 seconds gives 1:02:05.
void FormatDuration(double seconds, char* text, size_t size)
{
    // A container may announce any count: a wait beyond a century is no estimate.
    if (!(seconds >= 0 && seconds < 3.2e9))
        return;
    long whole = long(seconds + 0.5);
    std::snprintf(text, size, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
}

}  // namespace

void StartProgressBar(bool show, int64_t totalFrames)
{
    ProgressBar.Shown = show && isatty(STDERR_FILENO);
    ProgressBar.TotalFrames = totalFrames;
    ProgressBar.Started = Clock::now();
    // Counts as a drawing, so a run shorter than the interval shows no bar.
    ProgressBar.LastDrawn = ProgressBar.Started;
}

void UpdateProgressBar(int64_t framesDone)
{
    if (!ProgressBar.Shown)
        return;
    Clock::time_point now = Clock::now();
    if (now - ProgressBar.LastDrawn < RedrawInterval)
        return;
    ProgressBar.LastDrawn = now;

    double elapsed = std::chrono::duration<double>(now - ProgressBar.Started).count();
    double rate = elapsed > 0 ? framesDone / elapsed : 0;
    // The frame count is the container's estimate: the bar never runs past full.
    int64_t total = ProgressBar.TotalFrames > framesDone ? ProgressBar.TotalFrames : framesDone;
    char bar[BarCells + 1];
    // Rounds down: 50 of 200 frames fill int(7.5) = 7 of the 30 cells.
    int filled = total > 0 ? int(double(framesDone) * BarCells / double(total)) : 0;
    for (int i = 0; i < BarCells; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[BarCells] = '\0';
    char left[32] = "?:??:??";
    if (rate > 0 && ProgressBar.TotalFrames > 0)
        FormatDuration(double(total - framesDone) / rate, left, sizeof left);
    std::fprintf(stderr, "\r[%s] ", bar);
    std::fprintf(stderr, Text(MsgProgress), (long long)framesDone, (long long)total, rate, left);
    // Erases what a longer line before left behind the new text.
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
}

void EndProgressBar()
{
    if (!ProgressBar.Shown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    ProgressBar.Shown = false;
}
