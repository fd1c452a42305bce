// The main dialog: moves the user's settings into the job record and starts jobs.
#include "shell.h"

#include <climits>
#include <commctrl.h>
#include <commdlg.h>
#include <cstring>

#include "difference_engine.h"
#include "resource.h"
#include "user_texts.h"

char TextBuffer[PathBufferSize];

// The structure sizes of the 32-bit program (88 and 36 bytes); a 64-bit build has larger ones.
static_assert(sizeof(void*) != 4 || sizeof(OPENFILENAMEA) == 88, "OPENFILENAMEA of Windows 2000 and later");
static_assert(sizeof(void*) != 4 || sizeof(CHOOSECOLORA) == 36, "CHOOSECOLORA");

// The colour dialog's record, prepared once; it keeps the last colour so the dialog reopens on it.
static CHOOSECOLORA ColorDialog;

// The user's custom colours, kept for the whole run.
static COLORREF CustomColors[16];

// Reads a tolerance as "%d" would: leading white space, an optional sign, decimal digits, anything
// after them ignored. A number beyond 32 bits saturates instead of wrapping into a wrong sign.
// False when the text holds no number; tolerance is then unchanged.
bool ScanTolerance(const char* text, int32_t* tolerance)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            magnitude = static_cast<long long>(INT_MAX) + 1;
    }
    long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        value = INT_MAX;
    *tolerance = static_cast<int32_t>(value);
    return true;
}

// A Japanese input method gives full-width characters: the digits ０-９ and, for the minus key,
// － (also what Windows makes of the minus sign − in code page 932), ー (in hiragana mode) or ‐. They are turned
// into their ASCII counterparts, in place, before the tolerance is scanned; every other character
// stays. The code page 932 bytes are read two at a time from a lead byte, so that a trail byte is
// never taken for a character of its own; under another code page nothing is changed.
void ReadFullWidthDigitsAsAscii(char* text)
{
    if (GetACP() != 932)
        return;
    char* out = text;
    for (const char* in = text; *in;) {
        unsigned char lead = static_cast<unsigned char>(in[0]);
        if (!IsDBCSLeadByte(lead) || in[1] == '\0') {
            *out++ = *in++;
            continue;
        }
        unsigned char trail = static_cast<unsigned char>(in[1]);
        if (lead == 0x82 && trail >= 0x4F && trail <= 0x58) {
            *out++ = static_cast<char>('0' + (trail - 0x4F));
        } else if (lead == 0x81 && (trail == 0x7C || trail == 0x5B || trail == 0x5D)) {
            *out++ = '-';
        } else {
            *out++ = in[0];
            *out++ = in[1];
        }
        in += 2;
    }
    *out = '\0';
}

bool ChooseVideoFile(HWND owner, const char* title)
{
    OPENFILENAMEA openFile = {};
    openFile.lStructSize = sizeof openFile;
    openFile.hwndOwner = owner;
    openFile.lpstrFilter = VideoFileFilter;
    openFile.lpstrFile = TextBuffer;
    openFile.nMaxFile = PathBufferSize;
    openFile.lpstrTitle = title;
    openFile.Flags = OFN_FILEMUSTEXIST;
    openFile.lpstrDefExt = DefaultExtension;
    // The buffer may still hold the tolerance text; the file-name box starts empty instead.
    TextBuffer[0] = '\0';
    return GetOpenFileNameA(&openFile) != FALSE;
}

// Whether the path the open-file dialog returned is cut. Windows refuses a path longer than the
// buffer (FNERR_BUFFERTOOSMALL); Wine's ANSI dialog cuts it to fit and reports success. The chosen
// file must exist (OFN_FILEMUSTEXIST), so a buffer filled to its last character or two that names
// no file holds a cut path.
static bool ChosenPathIsCut()
{
    DWORD attributes = GetFileAttributesA(TextBuffer);
    bool namesFile = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    return !namesFile && strlen(TextBuffer) >= PathBufferSize - 2;
}

static void BrowseIntoBox(HWND dialog, const char* title, int boxId)
{
    bool chosen = ChooseVideoFile(dialog, title);
    if (chosen && !ChosenPathIsCut())
        SetDlgItemTextA(dialog, boxId, TextBuffer);
    else if (chosen || CommDlgExtendedError() == FNERR_BUFFERTOOSMALL)
        MessageBoxA(dialog, VideoPathTooLongText, ErrorCaption, MB_OK);
}

// Reads a path box into path (PathBufferSize bytes). False, with path left as it was, when the box
// holds more bytes than fit: the box counts characters, and a full-width character takes two bytes,
// so 199 of them would be cut in the middle and name another file.
static bool ReadPathBox(HWND dialog, int boxId, char* path)
{
    // Room for the box's 199 characters at two bytes each, so that a longer text shows as such.
    char wholeText[2 * PathBufferSize];
    GetDlgItemTextA(dialog, boxId, wholeText, sizeof wholeText);
    size_t length = strlen(wholeText);
    if (length >= PathBufferSize)
        return false;
    memcpy(path, wholeText, length + 1);
    return true;
}

static void ReadSettingsAndStartJob(HWND dialog)
{
    // A running job keeps the paths and tolerance it started with; StartJob shows the refusal.
    if (JobIsRunning()) {
        StartJob(dialog);
        return;
    }
    bool pathsFit = ReadPathBox(dialog, IDC_VIDEO1, JobState.Video1Path);
    pathsFit = ReadPathBox(dialog, IDC_VIDEO2, JobState.Video2Path) && pathsFit;
    GetDlgItemTextA(dialog, IDC_TOLERANCE, TextBuffer, PathBufferSize);
    ReadFullWidthDigitsAsAscii(TextBuffer);
    ScanTolerance(TextBuffer, &JobState.Tolerance);
    if (!pathsFit) {
        MessageBoxA(dialog, VideoPathTooLongText, ErrorCaption, MB_OK);
        return;
    }
    StartJob(dialog);
}

static void ChooseFillColor()
{
    // A cancelled dialog leaves rgbResult as it was, so the fill colour stays.
    ChooseColorA(&ColorDialog);
    JobState.FillColor[0] = GetBValue(ColorDialog.rgbResult);
    JobState.FillColor[1] = GetGValue(ColorDialog.rgbResult);
    JobState.FillColor[2] = GetRValue(ColorDialog.rgbResult);
}

static void InitializeDialog(HWND dialog)
{
    SendMessageA(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(AppSmallIcon));

    HWND progressBar = GetDlgItem(dialog, IDC_PROGRESS);
    JobState.ProgressBar = progressBar;
    SendMessageA(progressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));

    // GetDlgItemTextA cuts a longer text silently, which would open a different file.
    static const int LimitedBoxes[] = {IDC_VIDEO1, IDC_VIDEO2, IDC_TOLERANCE};
    for (int boxId : LimitedBoxes)
        SendDlgItemMessageA(dialog, boxId, EM_LIMITTEXT, PathBufferSize - 1, 0);

    // White, as the system's colour dialog shows unused custom colours.
    for (COLORREF& color : CustomColors)
        color = RGB(255, 255, 255);
    ColorDialog = {};
    ColorDialog.lStructSize = sizeof ColorDialog;
    ColorDialog.hwndOwner = dialog;
    ColorDialog.rgbResult = RGB(0, 0, 0);
    ColorDialog.lpCustColors = CustomColors;
    ColorDialog.Flags = CC_RGBINIT | CC_FULLOPEN;
}

static void HandleCommand(HWND dialog, int controlId)
{
    switch (controlId) {
    case IDC_BROWSE1:       BrowseIntoBox(dialog, Video1Title, IDC_VIDEO1); break;
    case IDC_BROWSE2:       BrowseIntoBox(dialog, Video2Title, IDC_VIDEO2); break;
    case IDC_CANCEL_BUTTON: PostQuitMessage(0); break;
    case IDC_OK_BUTTON:     ReadSettingsAndStartJob(dialog); break;
    case IDC_CHOOSE_COLOR:  ChooseFillColor(); break;
    }
}

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        InitializeDialog(dialog);
        return TRUE;  // the system focuses the first tab stop, the video 1 box
    case WM_COMMAND:
        HandleCommand(dialog, LOWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        // The dialog is never destroyed; it goes with the program.
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}
