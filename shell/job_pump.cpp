// The job pump: a second message loop that runs a started comparison on the interface thread.
#include "shell.h"

#include "difference_engine.h"
#include "user_texts.h"

// The output path in its UTF-16 form, which spells the folder whatever its name; the caption is ANSI,
// as every text of the program, made UTF-16 as MessageBoxA would make it.
static void ShowOutputPathBox(HWND dialog, const char* caption)
{
    WCHAR captionW[PathBufferSize];
    if (!MultiByteToWideChar(CP_ACP, 0, caption, -1, captionW, PathBufferSize))
        captionW[0] = 0;
    MessageBoxW(dialog, OutputPathW, captionW, MB_OK);
}

// The user asked to quit while a job ran: say so, and only after the box is closed complete the
// output with the frames stepped so far (should that fail, EndJob has shown why).
static JobOutcome AbortJob(HWND dialog)
{
    ShowOutputPathBox(dialog, AbortCaption);
    EndJob();
    return JobAborted;
}

// The shorter input has run out, or a frame could not be written: complete the output, then
// show where it is. After a failure EndJob has shown the error box instead.
static JobOutcome CompleteJob(HWND dialog)
{
    if (EndJob())
        ShowOutputPathBox(dialog, CompletionCaption);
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
