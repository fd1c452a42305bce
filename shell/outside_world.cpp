// The engine's outside-world functions, carried out with the Win32 calls.
#include <windows.h>

#include <commctrl.h>
#include <cstring>

#include "difference_engine.h"
#include "shell.h"
#include "user_texts.h"

static const char* JobErrorText(JobError error)
{
    switch (error) {
    case JobErrorCannotOpenVideo:    return CannotOpenVideoText;
    case JobErrorFrameRateMismatch:  return FrameRateMismatchText;
    case JobErrorCannotCreateWriter: return CannotCreateWriterText;
    case JobErrorBadFrameSize:       return BadFrameSizeText;
    case JobErrorAlreadyRunning:     return AlreadyRunningText;
    case JobErrorInputIsOutput:      return InputIsOutputText;
    case JobErrorNoOutputPath:       return NoOutputPathText;
    case JobErrorCannotWriteOutput:  return CannotWriteOutputText;
    case JobErrorOutOfMemory:        return OutOfMemoryText;
    case JobErrorOpenOutOfMemory:    return OpenOutOfMemoryText;
    case JobErrorOpenOutOfThreads:   return OpenOutOfThreadsText;
    case JobErrorOpenOutOfFiles:     return OpenOutOfFilesText;
    case JobErrorVideoUnreadable:    return VideoUnreadableFormat;
    case JobErrorVideoSizeChanged:   return VideoSizeChangedFormat;
    }
    return CannotOpenVideoText;
}

void ReportJobError(void* owner, JobError error)
{
    // The texts of an input that stopped part way name it and its frame.
    char text[512];
    if (error == JobErrorVideoUnreadable || error == JobErrorVideoSizeChanged)
        wsprintfA(text, JobErrorText(error), int(JobState.FailedVideo), int(JobState.FailedFrame));
    else
        lstrcpynA(text, JobErrorText(error), sizeof text);
    MessageBoxA(static_cast<HWND>(owner), text, ErrorCaption, MB_OK);
}

void SignalJobStarted(void* owner)
{
    PostMessageA(static_cast<HWND>(owner), WM_STARTJOB, 0, 0);
}

void SetJobProgress(void* progressBar, unsigned int position)
{
    SendMessageA(static_cast<HWND>(progressBar), PBM_SETPOS, position, 0);
}

#ifdef __WINE__
// Wine's kernel32 exports this; Windows does not. It takes a DOS or Unix path (relative ones against
// the current directory) and returns the Unix path in UTF-8, allocated on the process heap.
typedef char* (CDECL* WineUnixFileNameFunction)(LPCWSTR dosPath);

static WineUnixFileNameFunction FindWineUnixFileName()
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel)
        return nullptr;
    return reinterpret_cast<WineUnixFileNameFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "wine_get_unix_file_name")));
}

static bool CopyIfFits(const char* text, char* target, size_t targetSize)
{
    size_t length = strlen(text);
    if (length >= targetSize)
        return false;
    memcpy(target, text, length + 1);
    return true;
}
#endif

// UTF-16 -> for the Winelib program, whose video library is the Unix one, the Unix path; for the
// Windows program UTF-8, the only narrow form FFmpeg opens on Windows (it converts to UTF-16 itself),
// also when that program runs under Wine.
static bool ConvertWidePathForVideoLibrary(const WCHAR* widePath, char* nativePath, size_t nativePathSize)
{
    if (!widePath[0] || nativePathSize == 0)
        return false;
#ifdef __WINE__
    WineUnixFileNameFunction unixFileName = FindWineUnixFileName();
    if (!unixFileName)
        return false;
    char* unixPath = unixFileName(widePath);
    if (!unixPath)
        return false;
    bool copied = CopyIfFits(unixPath, nativePath, nativePathSize);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return copied;
#else
    return WideCharToMultiByte(CP_UTF8, 0, widePath, -1, nativePath,
                               static_cast<int>(nativePathSize), nullptr, nullptr) != 0;
#endif
}

// ANSI (the user's code page) -> UTF-16 -> the path the video library opens.
bool ConvertPathForVideoLibrary(const char* userPath, char* nativePath, size_t nativePathSize)
{
    if (!userPath || !userPath[0])
        return false;
    // An ANSI character never becomes more than one UTF-16 unit.
    WCHAR widePath[MAX_PATH + PathBufferSize];
    if (!MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, userPath, -1, widePath,
                             static_cast<int>(sizeof widePath / sizeof widePath[0])))
        return false;
    return ConvertWidePathForVideoLibrary(widePath, nativePath, nativePathSize);
}

// From the UTF-16 form the program entry fixed, which its ANSI text may not spell.
bool ConvertOutputPathForVideoLibrary(char* nativePath, size_t nativePathSize)
{
    return JobState.OutputPath[0] && ConvertWidePathForVideoLibrary(OutputPathW, nativePath, nativePathSize);
}
