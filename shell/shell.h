// The dialog program's shell: program entry, main message loop, job pump, main dialog and file chooser.
// Win32 only; the engine is reached through difference_engine.h, which pulls in no OpenCV.
#pragma once

#include <windows.h>

#include <cstdint>

// How a job pump ended: the job ran out of frames, or the user asked the program to quit.
enum JobOutcome {
    JobFinished,
    JobAborted,
};

// The 16 x 16 application icon, loaded once at start-up and set on the dialog as its small icon.
extern HICON AppSmallIcon;

// Runs a started job between window messages until it finishes or the quit message arrives.
// dialog owns the completion and abort boxes.
JobOutcome RunJobPump(HWND dialog);

// The main dialog's procedure, given to CreateDialogParamA.
INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Runs the open-file dialog; true when the user chose a file, whose full path is then in TextBuffer.
bool ChooseVideoFile(HWND owner, const char* title);

// Reads a tolerance as "%d" would; a number beyond 32 bits saturates. False when the text holds
// no number, and tolerance is then unchanged.
bool ScanTolerance(const char* text, int32_t* tolerance);
// Full-width digits and minus signs of code page 932 turned into ASCII, in place.
void ReadFullWidthDigitsAsAscii(char* text);

// The dialog's shared text buffer: the open-file dialog's file name, and the tolerance text read on OK.
extern char TextBuffer[];

// ---- Program entry, in the order WinMain runs it.

// Loads the 16 x 16 image of icon group IDI_APP into AppSmallIcon.
void LoadAppSmallIcon(HINSTANCE instance);

// The output file's full path in UTF-16, as the program fixed it: it keeps a folder name that the ANSI
// code page cannot hold (café under code page 932) whole. JobState.OutputPath holds its ANSI form,
// with '?' for such characters: the boxes show this one, and the video library opens this one.
extern WCHAR OutputPathW[];

// Writes the folder of modulePath, a backslash and "Output.avi" to outputPath (PathBufferSize units).
// When the result would not fit, outputPath is left empty and false is returned.
bool ComposeOutputPath(const WCHAR* modulePath, WCHAR* outputPath);

// Makes path (UTF-16) the output path: OutputPathW and JobState.OutputPath. When either form would not
// fit in PathBufferSize, both are left empty (every start is then refused) and false is returned.
bool SetOutputPath(const WCHAR* path);

// Fixes the output path beside the executable, from the program's own path in UTF-16
// (GetModuleFileNameW), so that it names the folder whatever its name; empty when too long to hold.
void FixOutputPath();

// Registers the invisible owner window's class and creates the window; null on failure.
HWND CreateOwnerWindow(HINSTANCE instance);

// Registers the progress-bar class, then creates and shows the modeless main dialog; null on failure.
HWND CreateMainDialog(HINSTANCE instance, HWND owner);

// The program's message loop; hands every WM_STARTJOB to the job pump. Returns the exit code.
// It and the pump take messages with GetMessageW and dispatch them with DispatchMessageW, so that a
// typed kanji reaches an edit box as one character. Through GetMessageA a double-byte character comes
// as two WM_CHAR messages, lead byte and trail byte, which Wine's edit control, unlike Windows', turns
// one byte at a time into two wrong characters. On Windows the dialog's ANSI window
// procedures get the same messages either way, converted at dispatch; the program's own texts stay
// ANSI (Shift_JIS).
int RunMainLoop(HWND dialog);

// Everything WinMain does; returns the exit code.
int RunProgram(HINSTANCE instance);
