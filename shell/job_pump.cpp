// The job pump: a second message loop that runs a started comparison on the interface thread.
#include "shell.h"

#include "difference_engine.h"
#include "user_texts.h"

// The user asked to quit while a job ran: say so, and only after the box is closed complete the
// output with the frames stepped so far (should that fail, EndJob has shown why).
static JobOutcome AbortJob(HWND dialog)
{
    MessageBoxA(dialog, JobState.OutputPath, AbortCaption, MB_OK);
    EndJob();
    return JobAborted;
}

// The shorter input has run out, or a frame could not be written: complete the output, then
// show where it is. After a failure EndJob has shown the error box instead.
static JobOutcome CompleteJob(HWND dialog)
{
    if (EndJob())
        MessageBoxA(dialog, JobState.OutputPath, CompletionCaption, MB_OK);
    return JobFinished;
}

// Every waiting message is handled before the next frame pair, so the dialog answers within one step.
// It never sleeps: with an empty queue it keeps stepping. Wide-character forms, as the main loop's.
JobOutcome RunJobPump(HWND dialog)
{
    MSG message;
    for (;;) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
            // -1 cannot happen without a window filter; should it, ending the job keeps the output.
            if (GetMessageW(&message, nullptr, 0, 0) <= 0)
                return AbortJob(dialog);
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        if (StepJob())
            return CompleteJob(dialog);
    }
}
