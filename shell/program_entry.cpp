// Program entry: start-up in its fixed order, and the program's one message loop.
#include "shell.h"

#include <commctrl.h>
#include <cstdio>
#include <cstring>

#include "difference_engine.h"
#include "resource.h"

HICON AppSmallIcon;
WCHAR OutputPathW[PathBufferSize];

static const char OwnerWindowClass[] = "Quorvane";
// Spelt out: a wide literal is 32-bit wchar_t in Winelib, whose WCHAR has 16 bits.
static const WCHAR OutputFileName[] = {'O', 'u', 't', 'p', 'u', 't', '.', 'a', 'v', 'i', 0};

void LoadAppSmallIcon(HINSTANCE instance)
{
    AppSmallIcon = static_cast<HICON>(
        LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
}

bool ComposeOutputPath(const WCHAR* modulePath, WCHAR* outputPath)
{
    outputPath[0] = 0;
    size_t folderLength = lstrlenW(modulePath);
    for (size_t i = folderLength; i > 0; --i)
        if (modulePath[i - 1] == '\\') {
            folderLength = i - 1;
            break;
        }
    size_t nameLength = sizeof OutputFileName / sizeof OutputFileName[0];  // with its terminator
    // A cut path would name another file: keep none, and every start is refused instead.
    if (folderLength + 1 + nameLength > PathBufferSize)
        return false;
    memcpy(outputPath, modulePath, folderLength * sizeof(WCHAR));
    outputPath[folderLength] = '\\';
    memcpy(outputPath + folderLength + 1, OutputFileName, sizeof OutputFileName);
    return true;
}

bool SetOutputPath(const WCHAR* path)
{
    OutputPathW[0] = 0;
    JobState.OutputPath[0] = '\0';
    if (!path || lstrlenW(path) >= PathBufferSize)
        return false;
    // No best fit: a character the code page lacks becomes '?', which no file name holds, rather
    // than a look-alike that may name another file.
    if (!WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, JobState.OutputPath, PathBufferSize,
                             nullptr, nullptr)) {
        JobState.OutputPath[0] = '\0';
        return false;
    }
    lstrcpynW(OutputPathW, path, PathBufferSize);
    return true;
}

void FixOutputPath()
{
    WCHAR modulePath[MAX_PATH + PathBufferSize];
    const DWORD size = sizeof modulePath / sizeof modulePath[0];
    WCHAR outputPath[PathBufferSize];
    DWORD length = GetModuleFileNameW(nullptr, modulePath, size);
    // A length that fills the buffer means the path was cut (and may lack its terminator).
    bool fixed = length != 0 && length < size && ComposeOutputPath(modulePath, outputPath);
    SetOutputPath(fixed ? outputPath : nullptr);
}

HWND CreateOwnerWindow(HINSTANCE instance)
{
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = instance;
    windowClass.hIcon = static_cast<HICON>(LoadImageA(nullptr, MAKEINTRESOURCEA(32512), IMAGE_ICON,
                                                      0, 0, LR_SHARED | LR_DEFAULTSIZE));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = static_cast<HCURSOR>(LoadImageA(nullptr, MAKEINTRESOURCEA(32512),
                                                          IMAGE_CURSOR, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = OwnerWindowClass;
    if (!RegisterClassExA(&windowClass))
        return nullptr;
    // Never shown: it only owns the dialog, which therefore gets no taskbar button.
    return CreateWindowExA(0, OwnerWindowClass, OwnerWindowClass, WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           nullptr, nullptr, instance, nullptr);
}

HWND CreateMainDialog(HINSTANCE instance, HWND owner)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), owner, MainDialogProc, 0);
    if (dialog)
        ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// No IsDialogMessage and no accelerators: Tab, Enter and Escape do nothing in the dialog.
// Both loops take and dispatch messages in their wide-character forms (see shell.h).
int RunMainLoop(HWND dialog)
{
    MSG message;
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1)
            return 0;
        // Whatever window it was posted to, the started job runs here and is never dispatched.
        if (message.message == WM_STARTJOB) {
            if (RunJobPump(dialog) == JobAborted)
                return 0;
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

int RunProgram(HINSTANCE instance)
{
    LoadAppSmallIcon(instance);
    FixOutputPath();
    HWND owner = CreateOwnerWindow(instance);
    if (!owner)
        return 1;
    // Without a dialog nothing could ever post the quit message.
    HWND dialog = CreateMainDialog(instance, owner);
    if (!dialog)
        return 1;
    return RunMainLoop(dialog);
}
