// What running a job through the job pump costs against calling StepJob in a plain loop, measured side
// by side in one run (alternating, medians), plus the cost of one empty-queue PeekMessageA under Wine.
//
// Usage: pump_bench WORK_FOLDER [WIDTH HEIGHT FRAMES REPETITIONS]   (run it with run-pump-bench.sh)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "difference_engine.h"
#include "shell.h"
#include "test_videos.h"

// The frequency is a zero-initialised static, so the query runs on the first call only and later
// calls cost a single counter read.
static double Seconds()
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

// The vector is taken by value, so sorting leaves the caller's order alone. An even count gives
// the upper of the two middle values, and an empty vector is not allowed, so the program needs at
// least one repetition.
static double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The completion box ends the pump's work: note the time and close it.
static double CompletionBoxShownAt;

static LRESULT CALLBACK CloseBoxes(int code, WPARAM wParam, LPARAM lParam)
{
    // For this code wParam is the window about to be activated. Only a window with a child control
    // of id 0xFFFF counts as the completion box; others pass untouched. The OK command is posted,
    // not sent, so the box handles it in its own message loop after this hook has returned.
    if (code == HCBT_ACTIVATE) {
        HWND window = reinterpret_cast<HWND>(wParam);
        if (GetDlgItem(window, 0xFFFF)) {
            CompletionBoxShownAt = Seconds();
            PostMessageA(window, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

static void RemoveStartMessage()
{
    // The null window covers this whole thread, and the equal bounds remove no other message. Both
    // timed variants thus begin their steps with no start message queued.
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_STARTJOB, WM_STARTJOB, PM_REMOVE)) {
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        printf("usage: pump_bench WORK_FOLDER [WIDTH HEIGHT FRAMES REPETITIONS]\n");
        return 2;
    }
    std::string work = argv[1];
    // The four numbers are taken together or not at all: with fewer than four, every one keeps its
    // default.
    int width = argc > 5 ? atoi(argv[2]) : 640;
    int height = argc > 5 ? atoi(argv[3]) : 360;
    int frames = argc > 5 ? atoi(argv[4]) : 150;
    int repetitions = argc > 5 ? atoi(argv[5]) : 7;

    const uint8_t sky[3] = {220, 160, 40}, brick[3] = {40, 60, 200};
    std::string video1 = work + "/bench1.avi", video2 = work + "/bench2.avi";
    if (!WriteTestVideo(video1.c_str(), width, height, 25, frames, sky, sky) ||
        !WriteTestVideo(video2.c_str(), width, height, 25, frames, sky, brick)) {
        printf("cannot write the fixtures in %s\n", work.c_str());
        return 1;
    }

    HINSTANCE instance = GetModuleHandleA(nullptr);
    LoadAppSmallIcon(instance);
    HWND owner = CreateOwnerWindow(instance);
    HWND dialog = owner ? CreateMainDialog(instance, owner) : nullptr;
    if (!dialog) {
        printf("cannot create the dialog\n");
        return 1;
    }
    HHOOK hook = SetWindowsHookExA(WH_CBT, CloseBoxes, nullptr, GetCurrentThreadId());
    snprintf(JobState.Video1Path, PathBufferSize, "%s", video1.c_str());
    snprintf(JobState.Video2Path, PathBufferSize, "%s", video2.c_str());
    // Wine maps drive Z: to the Unix root, so the work folder has to be an absolute path: /tmp/w
    // becomes Z:\tmp\w\Output.avi.
    std::string output = "Z:" + work + "/Output.avi";
    std::replace(output.begin(), output.end(), '/', '\\');
    std::vector<WCHAR> outputW(output.size() + 1);
    MultiByteToWideChar(CP_UTF8, 0, output.c_str(), -1, outputW.data(), int(outputW.size()));
    SetOutputPath(outputW.data());
    JobState.Tolerance = 30;

    std::vector<double> direct, pumped;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        double start = Seconds();
        StartJob(dialog);
        RemoveStartMessage();
        while (!StepJob()) {
        }
        EndJob();
        direct.push_back(Seconds() - start);

        start = Seconds();
        StartJob(dialog);
        RemoveStartMessage();
        RunJobPump(dialog);
        // The pumped time ends when the box appears, not when RunJobPump returns, so closing the
        // box is not charged to the pump.
        pumped.push_back(CompletionBoxShownAt - start);
    }
    UnhookWindowsHookEx(hook);

    const int peeks = 200000;
    MSG message;
    double peekStart = Seconds();
    // PM_NOREMOVE takes nothing from the queue, so each pass meets the same state.
    for (int i = 0; i < peeks; ++i)
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    double peekSeconds = Seconds() - peekStart;

    double directMedian = Median(direct), pumpedMedian = Median(pumped);
    printf("job of %d frame pairs, %dx%d, %d repetitions each, alternating\n", frames, width, height,
           repetitions);
    printf("StepJob loop:  median %.1f ms per job, %.3f ms per frame pair\n", directMedian * 1e3,
           directMedian * 1e3 / frames);
    printf("job pump:      median %.1f ms per job, %.3f ms per frame pair\n", pumpedMedian * 1e3,
           pumpedMedian * 1e3 / frames);
    printf("pump / loop:   %.3f\n", pumpedMedian / directMedian);
    printf("empty-queue PeekMessageA: %.2f us per call\n", peekSeconds * 1e6 / peeks);
    return 0;
}
