// In-process tests of the dialog program: the real shell, engine and resources linked into one Winelib
// program, run under Wine on a virtual display. Every message box and common dialog is caught by a CBT
// hook, which reads it and answers it the way the current case asks.
//
// Usage: shell_test WORK_FOLDER [CASE...]   (WORK_FOLDER: a writable Unix folder for fixtures)
// This file is compiled with UTF-8 narrow literals; the program's ANSI texts are compared after
// conversion through code page 932, and the texts the user sees are compared as UTF-16.
#include <windows.h>

#include <algorithm>
#include <commctrl.h>
#include <commdlg.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "difference_engine.h"
#include "resource.h"
#include "shell.h"
#include "test_videos.h"

// ---- A minimal harness: a case is a function; a failed check prints where and why.

static int FailedChecks;

static void ReportFailure(const char* file, int line, const std::string& what)
{
    ++FailedChecks;
    printf("    %s:%d: %s\n", file, line, what.c_str());
}

#define CHECK(condition) \
    ((condition) ? (void)0 : ReportFailure(__FILE__, __LINE__, "CHECK(" #condition ")"))
#define CHECK_EQ(expected, actual) \
    (((expected) == (actual)) ? (void)0 \
     : ReportFailure(__FILE__, __LINE__, std::string(#actual " is ") + Show(actual) + ", expected " + Show(expected)))

static std::string Show(long long value) { return std::to_string(value); }
static std::string Show(const std::string& text) { return "\"" + text + "\""; }
static std::string Show(const std::u16string& text)
{
    std::string utf8(text.size() * 3 + 1, '\0');
    int length = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.c_str()), int(text.size()),
                                     &utf8[0], int(utf8.size()), nullptr, nullptr);
    utf8.resize(length > 0 ? length : 0);
    return "\"" + utf8 + "\"";
}

// ---- Text helpers. WCHAR is 16 bits in Winelib, as char16_t is.

static std::u16string Wide(LPCWSTR text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

static std::u16string Utf16(const std::string& utf8)
{
    std::vector<WCHAR> wide(utf8.size() + 1);
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), int(wide.size()));
    return length > 0 ? Wide(wide.data()) : std::u16string();
}

// The bytes a Shift_JIS (code page 932) program passes for a text.
static std::string Cp932(const std::u16string& text)
{
    std::string bytes(text.size() * 2 + 1, '\0');
    int length = WideCharToMultiByte(932, 0, reinterpret_cast<LPCWSTR>(text.c_str()), int(text.size()),
                                     &bytes[0], int(bytes.size()), nullptr, nullptr);
    bytes.resize(length > 0 ? length : 0);
    return bytes;
}

static std::u16string WindowTextW(HWND window)
{
    WCHAR text[1024];
    GetWindowTextW(window, text, 1024);
    return Wide(text);
}

static std::string WindowTextA(HWND window)
{
    char text[1024];
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// "Z:" followed by the Unix path with backslashes: the DOS name Wine gives a Unix path.
static std::string DosPath(const std::string& unixPath)
{
    std::string dos = "Z:" + unixPath;
    for (char& c : dos)
        if (c == '/')
            c = '\\';
    return dos;
}

// ---- The program under test, set up once as WinMain would.

static HWND Owner;
static HWND Dialog;
static std::string WorkFolder;  // Unix path, UTF-8

// ---- Catching message boxes and common dialogs.

struct SeenBox {
    HWND Window;
    std::string CaptionA;  // as the ANSI calls return it (code page 932)
    std::string TextA;
    std::u16string CaptionW;  // as the user sees it
    std::u16string TextW;
    HWND OwnerWindow;
    bool WriterOpen;  // the job's output was still open when the box appeared
    int FramesDone;
    int ProgressPosition;
    int LinesShown;  // lines the box's text takes as laid out: more than it has means it wrapped
};

static std::vector<SeenBox> SeenBoxes;
static std::set<HWND> HandledWindows;

// What to do with a common dialog (colour or open-file) of the current case; null: cancel it.
static void (*CommonDialogAction)(HWND dialog);
// Called after a message box was recorded and dismissed (for example to end the main loop).
static void (*AfterMessageBox)();

static bool IsMessageBox(HWND window)
{
    return GetDlgItem(window, 0xFFFF) != nullptr && GetDlgItem(window, IDOK) != nullptr
           && GetDlgItem(window, 0x2c2) == nullptr;
}

// The number of lines a static control shows its text in, laid out as it draws it.
static int LinesShown(HWND control)
{
    WCHAR text[1024];
    GetWindowTextW(control, text, 1024);
    RECT client;
    GetClientRect(control, &client);
    HDC dc = GetDC(control);
    HGDIOBJ previousFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    RECT needed = {0, 0, client.right, 0};
    DrawTextW(dc, text, -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, previousFont);
    ReleaseDC(control, dc);
    return metrics.tmHeight > 0 ? int(needed.bottom / metrics.tmHeight) : 0;
}

static void RecordMessageBox(HWND box)
{
    SeenBox seen;
    seen.Window = box;
    seen.CaptionA = WindowTextA(box);
    char textA[1024];
    GetDlgItemTextA(box, 0xFFFF, textA, sizeof textA);
    seen.TextA = textA;
    seen.CaptionW = WindowTextW(box);
    WCHAR textW[1024];
    GetDlgItemTextW(box, 0xFFFF, textW, 1024);
    seen.TextW = Wide(textW);
    seen.OwnerWindow = GetWindow(box, GW_OWNER);
    seen.WriterOpen = JobState.Writer != nullptr;
    seen.FramesDone = JobState.FramesDone;
    seen.ProgressPosition = int(SendMessageA(GetDlgItem(Dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0));
    seen.LinesShown = LinesShown(GetDlgItem(box, 0xFFFF));
    SeenBoxes.push_back(seen);
}

static LRESULT CALLBACK CatchDialogs(int code, WPARAM wParam, LPARAM lParam)
{
    HWND window = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_ACTIVATE && window != Dialog && !HandledWindows.count(window)) {
        char className[64];
        GetClassNameA(window, className, sizeof className);
        if (strcmp(className, "#32770") == 0) {
            HandledWindows.insert(window);
            if (IsMessageBox(window)) {
                RecordMessageBox(window);
                PostMessageA(window, WM_COMMAND, IDOK, 0);
                if (AfterMessageBox)
                    AfterMessageBox();
            } else if (CommonDialogAction) {
                CommonDialogAction(window);
            } else {
                PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

static void PostQuitAfterBox() { PostQuitMessage(0); }

// Clears what the previous case left: seen boxes, actions, queued messages.
static void StartCase()
{
    SeenBoxes.clear();
    HandledWindows.clear();
    CommonDialogAction = nullptr;
    AfterMessageBox = nullptr;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        if (message.message != WM_STARTJOB && message.message != WM_QUIT)
            DispatchMessageA(&message);
}

static void ClickButton(int controlId)
{
    SendMessageA(Dialog, WM_COMMAND, MAKEWPARAM(controlId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(Dialog, controlId)));
}

static bool StartJobIsQueued(HWND* target)
{
    MSG message;
    if (!PeekMessageA(&message, nullptr, WM_STARTJOB, WM_STARTJOB, PM_NOREMOVE))
        return false;
    if (target)
        *target = message.hwnd;
    return true;
}

static void SetBox(int controlId, const std::string& ansiText)
{
    SetDlgItemTextA(Dialog, controlId, ansiText.c_str());
}

static std::string BoxText(int controlId)
{
    char text[1024];
    GetDlgItemTextA(Dialog, controlId, text, sizeof text);
    return text;
}

// ---- Fixtures.

static const uint8_t Sky[3] = {220, 160, 40};     // blue, green, red
static const uint8_t Brick[3] = {40, 60, 200};
static const uint8_t Black[3] = {0, 0, 0};

static std::string Fixture(const std::string& name) { return WorkFolder + "/" + name; }

static std::string MakeVideo(const std::string& name, double framesPerSecond, int frameCount,
                             const uint8_t right[3], int width = 64, int height = 48)
{
    std::string path = Fixture(name);
    if (!WriteTestVideo(path.c_str(), width, height, framesPerSecond, frameCount, Sky, right))
        ReportFailure(__FILE__, __LINE__, "cannot write fixture " + path);
    return path;
}

// An existing video under 150 kanji (300 bytes in Shift_JIS), in three folders of 50.
static std::string MakeVideoUnder150Kanji()
{
    std::string fifty;
    for (int i = 0; i < 25; ++i)
        fifty += "長表";
    std::string name;
    for (int depth = 0; depth < 3; ++depth) {
        name += fifty + "/";
        mkdir(Fixture(name).c_str(), 0755);
    }
    return MakeVideo(name + "空.avi", 25, 1, Sky);
}

static const std::u16string VideoPathTooLongW = u"動画のパスが長すぎるため開けません\n（全角文字は2文字と数えて199文字まで）";

static std::string OutputUnixPath()
{
    char native[NativePathBufferSize];
    if (!ConvertOutputPathForVideoLibrary(native, sizeof native))
        return "";
    return native;
}

static bool NearColor(const double mean[3], const uint8_t expected[3])
{
    // Motion-JPEG is lossy; flat colours come back within a few steps.
    for (int channel = 0; channel < 3; ++channel)
        if (std::fabs(mean[channel] - expected[channel]) > 12)
            return false;
    return true;
}

// Checks the output video: frame count, size, and the colours of its left and right halves.
static void CheckOutput(int frames, int width, int height, const uint8_t left[3], const uint8_t right[3])
{
    std::string path = OutputUnixPath();
    TestVideoSummary summary = {};
    CHECK(ReadTestVideoSummary(path.c_str(), &summary));
    CHECK_EQ(frames, summary.FrameCount);
    CHECK_EQ(width, summary.Width);
    CHECK_EQ(height, summary.Height);
    for (int frame : {0, frames - 1}) {
        if (frame < 0)
            continue;
        double mean[3];
        CHECK(ReadTestVideoMeanColor(path.c_str(), frame, 4, 4, width / 2 - 8, height - 8, mean));
        CHECK(NearColor(mean, left));
        CHECK(ReadTestVideoMeanColor(path.c_str(), frame, width / 2 + 4, 4, width / 2 - 8, height - 8, mean));
        CHECK(NearColor(mean, right));
    }
}

static const std::u16string ErrorCaptionW = u"えらー";
static const std::u16string CompletionCaptionW = u"処理完了しました　出力動画のパス↓";
static const std::u16string AbortCaptionW = u"処理を安全に中断しました";

// Checks one completion or abort box: the exact Shift_JIS caption, and the output path as its text.
static void CheckJobBox(const SeenBox& box, const std::u16string& caption)
{
    CHECK_EQ(caption, box.CaptionW);
    CHECK_EQ(Cp932(caption), box.CaptionA);
    CHECK_EQ(std::string(JobState.OutputPath), box.TextA);
    CHECK_EQ(Wide(OutputPathW), box.TextW);
    CHECK(box.OwnerWindow == Dialog);
}

// ---- The dialog template as the resource script states it (resources/brinmoss.rc, with the control
// numbers of resource.h): the script is the one statement of the design, and both the compiled
// template and the created dialog are compared with what this reads from it.

struct ScriptControl {
    std::u16string Text;
    int Id;
    std::string ClassName;  // as the script names it: EDIT, BUTTON, STATIC or a registered class
    DWORD Style;
    short X, Y, Width, Height;
};

struct ScriptDialog {
    std::string Problem;  // empty when the script was read whole
    short X, Y, Width, Height;
    DWORD Style;
    std::u16string Caption;
    int FontSize;
    std::u16string FontName;
    std::vector<ScriptControl> Controls;
};

// A token of the script: a quoted text (escapes resolved, still UTF-8) or a word (a name or a number).
struct ScriptToken {
    bool Quoted;
    std::string Text;
};

static bool ReadWholeFile(const std::string& path, std::string* contents)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        contents->append(buffer, count);
    bool complete = !ferror(file);
    fclose(file);
    return complete;
}

// Words, quoted texts and nothing else: commas separate, comments and preprocessor lines are skipped.
static bool TokenizeScript(const std::string& script, std::vector<ScriptToken>* tokens, std::string* problem)
{
    size_t at = 0;
    while (at < script.size()) {
        char c = script[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
            ++at;
        } else if (script.compare(at, 2, "//") == 0 || c == '#') {
            at = script.find('\n', at);
        } else if (script.compare(at, 2, "/*") == 0) {
            at = script.find("*/", at);
            at = at == std::string::npos ? at : at + 2;
        } else if (c == '"') {
            std::string text;
            for (++at;; ++at) {
                if (at >= script.size()) {
                    *problem = "a text without its closing quote";
                    return false;
                }
                if (script[at] == '"' && script.compare(at, 2, "\"\"") == 0) {
                    text += '"';  // a doubled quote stands for one
                    ++at;
                } else if (script[at] == '"') {
                    ++at;
                    break;
                } else if (script[at] == '\\' && at + 1 < script.size()) {
                    const char escaped = script[++at];
                    const char* known = strchr("nt\\", escaped);
                    if (!known || !escaped) {
                        *problem = std::string("an escape this test does not know: \\") + escaped;
                        return false;
                    }
                    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : '\\';
                } else {
                    text += script[at];
                }
            }
            tokens->push_back({true, text});
        } else {
            size_t end = at;
            while (end < script.size() && !strchr(" \t\r\n,\"", script[end]))
                ++end;
            tokens->push_back({false, script.substr(at, end - at)});
            at = end;
        }
    }
    return true;
}

// The #define lines of resource.h: name and number.
static std::vector<std::pair<std::string, long long>> ReadResourceNumbers(const std::string& header)
{
    std::vector<std::pair<std::string, long long>> numbers;
    std::vector<ScriptToken> words;
    std::string ignored;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = std::min(header.find('\n', at), header.size());
        words.clear();
        if (header.compare(at, 7, "#define") == 0 &&
            TokenizeScript(header.substr(at + 7, end - at - 7), &words, &ignored) && words.size() == 2) {
            char* numberEnd = nullptr;
            long long value = strtoll(words[1].Text.c_str(), &numberEnd, 0);
            if (!*numberEnd)
                numbers.push_back({words[0].Text, value});
        }
        at = end + 1;
    }
    return numbers;
}

static ScriptDialog ReadScriptDialog()
{
    ScriptDialog dialog = {};
    const std::string folder = BRINMOSS_RESOURCES_DIR;
    std::string script, header;
    if (!ReadWholeFile(folder + "/brinmoss.rc", &script) || !ReadWholeFile(folder + "/resource.h", &header)) {
        dialog.Problem = "cannot read " + folder + "/brinmoss.rc or resource.h";
        return dialog;
    }
    std::vector<ScriptToken> tokens;
    if (!TokenizeScript(script, &tokens, &dialog.Problem))
        return dialog;
    const auto numbers = ReadResourceNumbers(header);

    size_t next = 0;
    std::string problem;
    auto take = [&](bool quoted) -> std::string {
        if (next >= tokens.size() || tokens[next].Quoted != quoted) {
            if (problem.empty())
                problem = std::string("expected ") + (quoted ? "a quoted text" : "a word") + " at token " +
                          std::to_string(next) + (next < tokens.size() ? " (" + tokens[next].Text + ")" : "");
            return "";
        }
        return tokens[next++].Text;
    };
    auto number = [&]() -> long long {
        std::string word = take(false);
        for (const auto& known : numbers)
            if (known.first == word)
                return known.second;
        char* end = nullptr;
        long long value = strtoll(word.c_str(), &end, 0);
        if (word.empty() || *end) {
            if (problem.empty())
                problem = "not a number nor a name of resource.h: " + word;
            return 0;
        }
        return value;
    };

    // IDD_MAIN DIALOG x, y, width, height, then its statements up to BEGIN.
    while (next + 1 < tokens.size() && !(tokens[next + 1].Text == "DIALOG" && !tokens[next + 1].Quoted))
        ++next;
    if (number() != IDD_MAIN || take(false) != "DIALOG") {
        dialog.Problem = "no DIALOG IDD_MAIN in the script";
        return dialog;
    }
    dialog.X = short(number());
    dialog.Y = short(number());
    dialog.Width = short(number());
    dialog.Height = short(number());
    for (std::string statement = take(false); problem.empty() && statement != "BEGIN"; statement = take(false)) {
        if (statement == "STYLE") {
            dialog.Style = DWORD(number());
        } else if (statement == "CAPTION") {
            dialog.Caption = Utf16(take(true));
        } else if (statement == "FONT") {
            dialog.FontSize = int(number());
            dialog.FontName = Utf16(take(true));
        } else if (problem.empty()) {
            problem = "a dialog statement this test does not know: " + statement;
        }
    }
    // CONTROL "text", id, "class", style, x, y, width, height ... END
    for (std::string statement = take(false); problem.empty() && statement != "END"; statement = take(false)) {
        if (statement != "CONTROL") {
            problem = "a control statement this test does not know: " + statement;
            break;
        }
        ScriptControl control = {};
        control.Text = Utf16(take(true));
        control.Id = int(number());
        control.ClassName = take(true);
        control.Style = DWORD(number());
        control.X = short(number());
        control.Y = short(number());
        control.Width = short(number());
        control.Height = short(number());
        dialog.Controls.push_back(control);
    }
    dialog.Problem = problem;
    return dialog;
}

static const ScriptDialog& DesignedDialog()
{
    static const ScriptDialog dialog = ReadScriptDialog();
    return dialog;
}

// The atom a template holds for a predefined class, 0 for one it names.
static uint16_t ClassAtom(const std::string& className)
{
    static const struct {
        const char* Name;
        uint16_t Atom;
    } predefined[] = {{"BUTTON", 0x80}, {"EDIT", 0x81}, {"STATIC", 0x82},
                      {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
    for (const auto& known : predefined)
        if (lstrcmpiA(known.Name, className.c_str()) == 0)
            return known.Atom;
    return 0;
}

// Reads a template string or ordinal: 0xFFFF then an ordinal, or a terminated UTF-16 string.
static const WORD* ReadSzOrOrdinal(const WORD* at, uint16_t* ordinal, std::u16string* text)
{
    *ordinal = 0;
    text->clear();
    if (*at == 0xFFFF) {
        *ordinal = at[1];
        return at + 2;
    }
    while (*at)
        text->push_back(char16_t(*at++));
    return at + 1;
}

// The compiled template carries exactly what the script says, control by control.
static void TestTemplateMatchesDesign()
{
    const ScriptDialog& design = DesignedDialog();
    CHECK_EQ(std::string(), design.Problem);
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), MAKEINTRESOURCEA(5));  // RT_DIALOG
    CHECK(found != nullptr);
    if (!found || !design.Problem.empty())
        return;
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    const DLGTEMPLATE* header = reinterpret_cast<const DLGTEMPLATE*>(data);
    // A classic template starts with its style; an extended one with 1, 0xFFFF.
    CHECK_EQ((long)design.Style, (long)header->style);
    CHECK_EQ(0L, (long)header->dwExtendedStyle);
    CHECK_EQ((long)design.Controls.size(), (long)header->cdit);
    CHECK_EQ(design.X, header->x);
    CHECK_EQ(design.Y, header->y);
    CHECK_EQ(design.Width, header->cx);
    CHECK_EQ(design.Height, header->cy);

    const WORD* at = reinterpret_cast<const WORD*>(data + 18);
    uint16_t ordinal;
    std::u16string text;
    at = ReadSzOrOrdinal(at, &ordinal, &text);
    CHECK(ordinal == 0 && text.empty());  // no menu
    at = ReadSzOrOrdinal(at, &ordinal, &text);
    CHECK(ordinal == 0 && text.empty());  // the standard dialog class
    at = ReadSzOrOrdinal(at, &ordinal, &text);
    CHECK_EQ(design.Caption, text);
    CHECK_EQ(design.FontSize, *at++);  // point size
    at = ReadSzOrOrdinal(at, &ordinal, &text);
    CHECK_EQ(design.FontName, text);

    for (size_t index = 0; index < design.Controls.size() && index < header->cdit; ++index) {
        const ScriptControl& expected = design.Controls[index];
        at = reinterpret_cast<const WORD*>((reinterpret_cast<UINT_PTR>(at) + 3) & ~UINT_PTR(3));
        const DLGITEMTEMPLATE* item = reinterpret_cast<const DLGITEMTEMPLATE*>(at);
        CHECK_EQ((long)expected.Style, (long)item->style);
        CHECK_EQ(0L, (long)item->dwExtendedStyle);
        CHECK_EQ(expected.X, item->x);
        CHECK_EQ(expected.Y, item->y);
        CHECK_EQ(expected.Width, item->cx);
        CHECK_EQ(expected.Height, item->cy);
        CHECK_EQ(expected.Id & 0xFFFF, item->id);
        at = reinterpret_cast<const WORD*>(item + 1);
        at = ReadSzOrOrdinal(at, &ordinal, &text);
        if (ClassAtom(expected.ClassName))
            CHECK_EQ(ClassAtom(expected.ClassName), ordinal);
        else
            CHECK_EQ(Utf16(expected.ClassName), text);
        at = ReadSzOrOrdinal(at, &ordinal, &text);
        CHECK_EQ(expected.Text, text);
        CHECK_EQ(0, *at++);  // no creation data
    }
}

static void TestCreatedDialogMatchesDesign()
{
    const ScriptDialog& design = DesignedDialog();
    CHECK_EQ(std::string(), design.Problem);
    CHECK_EQ(design.Caption, WindowTextW(Dialog));
    LONG style = GetWindowLongA(Dialog, GWL_STYLE);
    CHECK_EQ((long)(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU),
             (long)(style & (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)));
    CHECK_EQ(0L, (long)GetWindowLongA(Dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    CHECK(GetWindow(Dialog, GW_OWNER) == Owner);
    CHECK(!IsWindowVisible(Owner));

    RECT client;
    GetClientRect(Dialog, &client);
    RECT dialogSize = {0, 0, design.Width, design.Height};
    MapDialogRect(Dialog, &dialogSize);
    CHECK_EQ((long)dialogSize.right, (long)client.right);
    CHECK_EQ((long)dialogSize.bottom, (long)client.bottom);

    // Children come in template order.
    HWND child = GetWindow(Dialog, GW_CHILD);
    for (const ScriptControl& expected : design.Controls) {
        CHECK(child != nullptr);
        if (!child)
            return;
        CHECK_EQ(expected.Id & 0xFFFF, GetDlgCtrlID(child) & 0xFFFF);
        char className[64];
        GetClassNameA(child, className, sizeof className);
        CHECK_EQ(0, lstrcmpiA(expected.ClassName.c_str(), className));
        CHECK_EQ(expected.Text, WindowTextW(child));
        CHECK(IsWindowEnabled(child));
        // The template's bits are checked above. At run time the system turns an edit's WS_BORDER
        // into a client edge and moves the default-button bit to whichever button is the default.
        DWORD runtimeBits = ~DWORD(WS_BORDER);
        if (ClassAtom(expected.ClassName) == 0x80 && (expected.Style & 0xF) <= BS_DEFPUSHBUTTON)
            runtimeBits &= ~DWORD(BS_DEFPUSHBUTTON);
        DWORD childStyle = DWORD(GetWindowLongA(child, GWL_STYLE));
        CHECK_EQ((long)(expected.Style & runtimeBits), (long)(childStyle & expected.Style & runtimeBits));
        // The dialog manager converts position and size separately, so the right edge may differ by
        // a rounding from MapDialogRect of the whole rectangle.
        RECT position = {expected.X, expected.Y, 0, 0};
        RECT size = {0, 0, expected.Width, expected.Height};
        MapDialogRect(Dialog, &position);
        MapDialogRect(Dialog, &size);
        RECT actual;
        GetWindowRect(child, &actual);
        MapWindowPoints(nullptr, Dialog, reinterpret_cast<POINT*>(&actual), 2);
        CHECK_EQ((long)position.left, (long)actual.left);
        CHECK_EQ((long)position.top, (long)actual.top);
        CHECK_EQ((long)size.right, (long)(actual.right - actual.left));
        CHECK_EQ((long)size.bottom, (long)(actual.bottom - actual.top));
        child = GetWindow(child, GW_HWNDNEXT);
    }
    CHECK(child == nullptr);
}

// The width of one line of text in the control's own font, in pixels.
static int LineWidth(HDC dc, const std::u16string& line)
{
    SIZE extent = {};
    GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(line.c_str()), int(line.size()), &extent);
    return int(extent.cx);
}

static std::vector<std::u16string> SplitLines(const std::u16string& text)
{
    std::vector<std::u16string> lines(1);
    for (char16_t c : text) {
        if (c == u'\n')
            lines.emplace_back();
        else
            lines.back().push_back(c);
    }
    return lines;
}

// Every text of the dialog is shown whole in the font the dialog really got: each line of a static or
// button fits the control's width, a static's lines laid out as the control lays them out (word
// breaks) fit its height, and the help text's second column starts at the same place on every line.
static void TestTextsFitTheirControls()
{
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(Dialog, WM_GETFONT, 0, 0));
    CHECK(font != nullptr);
    HDC dc = GetDC(Dialog);
    HGDIOBJ previousFont = SelectObject(dc, font);
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    WCHAR face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    // TMPF_FIXED_PITCH set means a proportional font.
    printf("    dialog font %s (%s), %ld px high, space %d px, 色 %d px\n", Show(Wide(face)).c_str(),
           (metrics.tmPitchAndFamily & TMPF_FIXED_PITCH) ? "proportional" : "fixed width",
           (long)metrics.tmHeight, LineWidth(dc, u" "), LineWidth(dc, u"色"));

    for (HWND child = GetWindow(Dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char className[64];
        GetClassNameA(child, className, sizeof className);
        bool isStatic = lstrcmpiA(className, "Static") == 0;
        if (!isStatic && lstrcmpiA(className, "Button") != 0)
            continue;
        CHECK(reinterpret_cast<HFONT>(SendMessageA(child, WM_GETFONT, 0, 0)) == font);
        std::u16string text = WindowTextW(child);
        RECT client;
        GetClientRect(child, &client);
        for (const std::u16string& line : SplitLines(text)) {
            int width = LineWidth(dc, line);
            if (width > client.right)
                printf("    %s is %d px wide in a control of %ld\n", Show(line).c_str(), width, (long)client.right);
            CHECK(width <= client.right);
        }
        if (!isStatic)
            continue;
        // A left-aligned static draws with these flags; DT_CALCRECT gives the height its lines take.
        RECT needed = {0, 0, client.right, 0};
        DrawTextW(dc, reinterpret_cast<LPCWSTR>(text.c_str()), -1, &needed,
                  DT_CALCRECT | DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK);
        int lines = int(SplitLines(text).size());
        if (needed.bottom > client.bottom || needed.bottom != lines * metrics.tmHeight)
            printf("    %s needs %ld x %ld px in %ld x %ld\n", Show(text).c_str(), (long)needed.right,
                   (long)needed.bottom, (long)client.right, (long)client.bottom);
        CHECK(needed.right <= client.right);
        CHECK(needed.bottom <= client.bottom);
        CHECK_EQ((long)(lines * metrics.tmHeight), (long)needed.bottom);  // no line wrapped
    }

    // The help text's second column: after the first column's label and its spaces, or 34 spaces.
    // Spaces are the layout's only means, so it lines up within one full-width character.
    int columnStart = LineWidth(dc, std::u16string(34, u' '));
    const std::u16string labels[] = {
        u"動画1＆動画2" + std::u16string(12, u' '),
        u"色の誤差範囲" + std::u16string(13, u' '),
        u"差分を塗りつぶす色" + std::u16string(5, u' '),
    };
    int fullWidth = LineWidth(dc, u"色");
    printf("    second column at %d px after 34 spaces;", columnStart);
    for (const std::u16string& label : labels)
        printf(" %d", LineWidth(dc, label));
    printf(" px after the labels\n");
    for (const std::u16string& label : labels)
        CHECK(std::abs(LineWidth(dc, label) - columnStart) <= fullWidth);
    SelectObject(dc, previousFont);
    ReleaseDC(Dialog, dc);
}

static void TestInitDialog()
{
    CHECK(AppSmallIcon != nullptr);
    ICONINFO info = {};
    CHECK(GetIconInfo(AppSmallIcon, &info));
    BITMAP bitmap = {};
    GetObjectA(info.hbmColor, sizeof bitmap, &bitmap);
    CHECK_EQ(16, bitmap.bmWidth);
    CHECK_EQ(16, bitmap.bmHeight);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);

    CHECK(reinterpret_cast<HICON>(SendMessageA(Dialog, WM_GETICON, ICON_SMALL, 0)) == AppSmallIcon);
    CHECK(SendMessageA(Dialog, WM_GETICON, ICON_BIG, 0) == 0);

    HWND progress = GetDlgItem(Dialog, IDC_PROGRESS);
    CHECK(JobState.ProgressBar == progress);
    PBRANGE range = {};
    SendMessageA(progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    CHECK_EQ(0, range.iLow);
    CHECK_EQ(100, range.iHigh);

    for (int box : {IDC_VIDEO1, IDC_VIDEO2, IDC_TOLERANCE})
        CHECK_EQ(PathBufferSize - 1, (int)SendDlgItemMessageA(Dialog, box, EM_GETLIMITTEXT, 0, 0));
    CHECK(GetFocus() == GetDlgItem(Dialog, IDC_VIDEO1));
}

// The icon group holds the four designed sizes.
static void TestIconGroup()
{
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(IDI_APP), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    CHECK(found != nullptr);
    if (!found)
        return;
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    const WORD* header = reinterpret_cast<const WORD*>(data);
    CHECK_EQ(4, header[2]);
    std::set<int> sizes;
    for (int i = 0; i < header[2] && i < 8; ++i) {
        const BYTE* entry = data + 6 + 14 * i;
        sizes.insert(entry[0]);
        CHECK_EQ(entry[0], entry[1]);
        CHECK_EQ(24, *reinterpret_cast<const WORD*>(entry + 6));  // bits per pixel
    }
    CHECK((sizes == std::set<int>{16, 32, 48, 96}));
    CHECK(FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)) != nullptr);  // manifest
}

// Typing cannot overrun the boxes: GetDlgItemTextA would cut a longer text silently.
static void TestBoxesStopAt199Characters()
{
    for (int box : {IDC_VIDEO1, IDC_VIDEO2, IDC_TOLERANCE}) {
        HWND edit = GetDlgItem(Dialog, box);
        SetWindowTextA(edit, "");
        for (int i = 0; i < 250; ++i)
            SendMessageA(edit, WM_CHAR, 'a', 1);
        CHECK_EQ(199, GetWindowTextLengthA(edit));
        SetWindowTextA(edit, "");
        std::string pasted(250, 'b');
        SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pasted.c_str()));
        CHECK_EQ(199, GetWindowTextLengthA(edit));
        SetWindowTextA(edit, "");
    }
}

static void TestToleranceBox()
{
    struct Case { const char* text; int32_t before; int32_t after; };
    const Case cases[] = {
        {"25", 0, 25}, {"  25", 0, 25}, {"25abc", 0, 25}, {"-5", 0, -5}, {"+7", 0, 7},
        {"", 0, 0}, {"", 31, 31}, {"abc", 31, 31}, {"- 5", 31, 31}, {"\t12", 0, 12},
        {"99999999999", 0, INT_MAX}, {"-99999999999", 0, INT_MIN},
    };
    for (const Case& test : cases) {
        StartCase();
        JobState.Tolerance = test.before;
        SetBox(IDC_VIDEO1, "");
        SetBox(IDC_VIDEO2, "");
        SetBox(IDC_TOLERANCE, test.text);
        ClickButton(IDC_OK_BUTTON);  // the empty video box then refuses the start
        if (test.after != JobState.Tolerance)
            printf("    tolerance text \"%s\"\n", test.text);
        CHECK_EQ(test.after, JobState.Tolerance);
        CHECK_EQ(1, (int)SeenBoxes.size());
        CHECK(!StartJobIsQueued(nullptr));
    }

    // What a Japanese input method gives: full-width digits and minus signs read as ASCII ones,
    // and then exactly as above; any other full-width character ends or refuses the number.
    struct WideCase { std::u16string text; int32_t before; int32_t after; };
    const WideCase wideCases[] = {
        {u"１０", 0, 10}, {u"９", 31, 9}, {u"１0", 0, 10}, {u"  ７６６", 0, 766}, {u"２５ｐｘ", 0, 25},
        {u"－５", 0, -5}, {u"ー５", 0, -5}, {u"‐５", 0, -5}, {u"－ ５", 31, 31},
        {u"９９９９９９９９９９９", 0, INT_MAX}, {u"１表２", 0, 1}, {u"表", 31, 31}, {u"＋５", 31, 31},
        {u"１　２", 0, 1}, {u"　５", 31, 31},
    };
    for (const WideCase& test : wideCases) {
        StartCase();
        JobState.Tolerance = test.before;
        SetBox(IDC_VIDEO1, "");
        SetBox(IDC_VIDEO2, "");
        SetBox(IDC_TOLERANCE, Cp932(test.text));
        ClickButton(IDC_OK_BUTTON);
        if (test.after != JobState.Tolerance)
            printf("    tolerance text \"%s\" (code page 932)\n", Cp932(test.text).c_str());
        CHECK_EQ(test.after, JobState.Tolerance);
        CHECK_EQ(1, (int)SeenBoxes.size());
    }
    JobState.Tolerance = 0;
}

static uint8_t ChosenColor[3];  // red, green, blue typed into the colour dialog
static COLORREF ColorShownAtOpen;
static bool ColorDialogFullyOpen;

static COLORREF ReadColorDialogEdits(HWND colorDialog)
{
    return RGB(GetDlgItemInt(colorDialog, 0x2c2, nullptr, FALSE), GetDlgItemInt(colorDialog, 0x2c3, nullptr, FALSE),
               GetDlgItemInt(colorDialog, 0x2c4, nullptr, FALSE));
}

static void TypeColorAndAccept(HWND colorDialog)
{
    ColorShownAtOpen = ReadColorDialogEdits(colorDialog);
    // The dialog itself is not visible yet; the style bit says whether the full part is shown.
    ColorDialogFullyOpen = (GetWindowLongA(GetDlgItem(colorDialog, 0x2c2), GWL_STYLE) & WS_VISIBLE) != 0;
    // The red, green and blue boxes of the system's colour dialog.
    SetDlgItemInt(colorDialog, 0x2c2, ChosenColor[0], FALSE);
    SetDlgItemInt(colorDialog, 0x2c3, ChosenColor[1], FALSE);
    SetDlgItemInt(colorDialog, 0x2c4, ChosenColor[2], FALSE);
    PostMessageA(colorDialog, WM_COMMAND, IDOK, 0);
}

static void CancelColorDialog(HWND colorDialog)
{
    ColorShownAtOpen = ReadColorDialogEdits(colorDialog);
    PostMessageA(colorDialog, WM_COMMAND, IDCANCEL, 0);
}

// With no colour chosen the fill is black; a chosen colour is stored blue, green, red; a cancel keeps it.
static void TestColorDialog()
{
    CHECK_EQ(0, JobState.FillColor[0] | JobState.FillColor[1] | JobState.FillColor[2]);

    struct Step { uint8_t red, green, blue; bool accept; uint8_t expectBlue, expectGreen, expectRed; COLORREF shown; };
    const Step steps[] = {
        {200, 100, 30, true, 30, 100, 200, RGB(0, 0, 0)},      // opens on black
        {10, 20, 250, false, 30, 100, 200, RGB(200, 100, 30)},  // cancelled: opens on the last colour, keeps it
        {0, 255, 0, true, 0, 255, 0, RGB(200, 100, 30)},
    };
    for (const Step& step : steps) {
        StartCase();
        ChosenColor[0] = step.red;
        ChosenColor[1] = step.green;
        ChosenColor[2] = step.blue;
        ColorDialogFullyOpen = true;
        CommonDialogAction = step.accept ? TypeColorAndAccept : CancelColorDialog;
        ClickButton(IDC_CHOOSE_COLOR);
        CHECK_EQ((long)step.shown, (long)ColorShownAtOpen);
        CHECK(ColorDialogFullyOpen);
        CHECK_EQ(step.expectBlue, JobState.FillColor[0]);
        CHECK_EQ(step.expectGreen, JobState.FillColor[1]);
        CHECK_EQ(step.expectRed, JobState.FillColor[2]);
        CHECK(SeenBoxes.empty());
    }
}

// ---- Browsing.

static std::string TypedFileName;      // what the case types into the open-file dialog
static std::u16string FileDialogTitle;
static std::u16string FileDialogFilter;
static std::string FileNameAtOpen;

static void ReadFileDialog(HWND fileDialog)
{
    FileDialogTitle = WindowTextW(fileDialog);
    WCHAR filter[256] = {};
    HWND filterBox = GetDlgItem(fileDialog, cmb1);
    if (SendMessageW(filterBox, CB_GETCOUNT, 0, 0) == 1)
        SendMessageW(filterBox, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(filter));
    FileDialogFilter = Wide(filter);
    char name[1024] = "";
    GetDlgItemTextA(fileDialog, edt1, name, sizeof name);
    if (!name[0])
        GetDlgItemTextA(fileDialog, cmb13, name, sizeof name);
    FileNameAtOpen = name;
}

// The open-file dialog fills its boxes after it is activated: act once its start-up messages are
// handled, from a timer message, which the dialog's loop delivers only when nothing else waits.
static bool OpenTypedFile;

static void CALLBACK ActOnFileDialog(HWND fileDialog, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(fileDialog, timer);
    ReadFileDialog(fileDialog);
    if (!OpenTypedFile) {
        PostMessageA(fileDialog, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    if (!SetDlgItemTextA(fileDialog, edt1, TypedFileName.c_str()))
        SetDlgItemTextA(fileDialog, cmb13, TypedFileName.c_str());
    PostMessageA(fileDialog, WM_COMMAND, IDOK, 0);
}

static void ActOnFileDialogWhenReady(HWND fileDialog)
{
    SetTimer(fileDialog, 1, 1, ActOnFileDialog);
}

static void TestBrowse()
{
    std::string chosen = MakeVideo("chosen.avi", 25, 1, Sky);
    std::string deep = Cp932(Utf16(DosPath(MakeVideoUnder150Kanji())));
    // A file whose DOS path takes exactly the 199 bytes a path may take.
    size_t folderBytes = std::min(DosPath(WorkFolder).size() + 1, size_t(190));  // a longer folder fails below
    std::string full = DosPath(MakeVideo(std::string(199 - folderBytes - 4, 'x') + ".avi", 25, 1, Sky));
    CHECK_EQ(199, (int)full.size());

    struct Case {
        int button, box;
        std::u16string title;
        std::string typed;     // empty: cancel the dialog
        std::string expected;  // the box afterwards
        std::u16string error;  // the error box's text, if one is expected
    };
    const Case cases[] = {
        {IDC_BROWSE1, IDC_VIDEO1, u"動画1", DosPath(chosen), DosPath(chosen), u""},
        {IDC_BROWSE2, IDC_VIDEO2, u"動画2", DosPath(chosen), DosPath(chosen), u""},
        {IDC_BROWSE1, IDC_VIDEO1, u"動画1", "", "kept text", u""},
        {IDC_BROWSE2, IDC_VIDEO2, u"動画2", "", "kept text", u""},
        {IDC_BROWSE2, IDC_VIDEO2, u"動画2", full, full, u""},
        // A file whose path does not fit the program's 199 bytes: said so, the box keeps its text.
        {IDC_BROWSE1, IDC_VIDEO1, u"動画1", deep, "kept text", VideoPathTooLongW},
    };
    for (const Case& test : cases) {
        StartCase();
        SetBox(test.box, "kept text");
        SetBox(IDC_TOLERANCE, "17");
        ClickButton(IDC_OK_BUTTON);  // leaves the tolerance text in the shared buffer
        SeenBoxes.clear();
        TypedFileName = test.typed;
        FileDialogTitle.clear();
        OpenTypedFile = !test.typed.empty();
        CommonDialogAction = ActOnFileDialogWhenReady;
        ClickButton(test.button);
        CHECK_EQ(test.title, FileDialogTitle);
        CHECK_EQ(std::u16string(u"動画 avi,wmv,mov,mp4"), FileDialogFilter);
        CHECK_EQ(std::string(), FileNameAtOpen);
        CHECK_EQ(test.expected, BoxText(test.box));
        CHECK_EQ(test.error.empty() ? 0 : 1, (int)SeenBoxes.size());
        if (!test.error.empty() && SeenBoxes.size() == 1) {
            CHECK_EQ(ErrorCaptionW, SeenBoxes[0].CaptionW);
            CHECK_EQ(test.error, SeenBoxes[0].TextW);
        }
    }
    SetBox(IDC_VIDEO1, "");
    SetBox(IDC_VIDEO2, "");
    SetBox(IDC_TOLERANCE, "");
}

// ---- Jobs.

static const int ShortFrames = 25;

static void EnterSettings(const std::string& video1, const std::string& video2, const char* tolerance)
{
    SetBox(IDC_VIDEO1, video1);
    SetBox(IDC_VIDEO2, video2);
    SetBox(IDC_TOLERANCE, tolerance);
}

// OK on two small videos: the main loop takes WM_STARTJOB, the pump runs the job to its end, and the
// completion box shows the output path after the output is complete. OK again runs again.
static void TestJobRunsToCompletion()
{
    std::string video1 = MakeVideo("sky.avi", 25, ShortFrames, Sky);
    std::string video2 = MakeVideo("sky-brick.avi", 25, ShortFrames, Brick);
    const uint8_t* fill = JobState.FillColor;

    for (int run = 0; run < 2; ++run) {
        StartCase();
        // Video 1 as a DOS path, video 2 as a Unix path: both name files OpenCV opens.
        EnterSettings(DosPath(video1), video2, "30");
        ClickButton(IDC_OK_BUTTON);
        CHECK(SeenBoxes.empty());
        HWND target = nullptr;
        CHECK(StartJobIsQueued(&target));
        CHECK(target == Dialog);
        CHECK_EQ(0, (int)SendDlgItemMessageA(Dialog, IDC_PROGRESS, PBM_GETPOS, 0, 0));

        AfterMessageBox = PostQuitAfterBox;
        CHECK_EQ(0, RunMainLoop(Dialog));
        CHECK_EQ(1, (int)SeenBoxes.size());
        if (SeenBoxes.size() != 1)
            continue;
        CheckJobBox(SeenBoxes[0], CompletionCaptionW);
        CHECK(!SeenBoxes[0].WriterOpen);  // the output was complete before the box appeared
        CHECK_EQ(ShortFrames, SeenBoxes[0].FramesDone);
        CHECK_EQ(100, SeenBoxes[0].ProgressPosition);
        CHECK_EQ(30, JobState.Tolerance);
        CHECK(JobState.Capture1 == nullptr && JobState.Capture2 == nullptr && JobState.Writer == nullptr);
        CheckOutput(ShortFrames, 64, 48, Sky, fill);
    }
}

// Japanese folder and file names travel as Shift_JIS through the dialog and open as UTF-8 Unix paths.
static void TestJapaneseFileNames()
{
    std::string folder = Fixture("動画フォルダ");
    mkdir(folder.c_str(), 0755);
    std::string video1 = MakeVideo("動画フォルダ/表ソ能１.avi", 25, 12, Sky);
    std::string video2 = MakeVideo("動画フォルダ/比較.avi", 25, 12, Brick);
    StartCase();
    EnterSettings(Cp932(Utf16(DosPath(video1))), Cp932(Utf16(video2)), "30");
    ClickButton(IDC_OK_BUTTON);
    CHECK(SeenBoxes.empty());
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoop(Dialog));
    CHECK_EQ(1, (int)SeenBoxes.size());
    if (!SeenBoxes.empty())
        CHECK_EQ(CompletionCaptionW, SeenBoxes[0].CaptionW);
    CheckOutput(12, 64, 48, Sky, JobState.FillColor);
}

// An input that cannot be read on while the other has frames: an error box that names it and
// its frame, never the completion box, and the frames before it are all in the output.
static void TestAnInputThatStopsPartWay()
{
    std::string steady = Fixture("steady.mjpeg"), growing = Fixture("growing.mjpeg");
    if (!WriteSizeChangingTestVideo(steady.c_str(), 12, 64, 48, 12, 64, 48, Sky) ||
        !WriteSizeChangingTestVideo(growing.c_str(), 12, 64, 48, 12, 96, 72, Sky))
        ReportFailure(__FILE__, __LINE__, "cannot write the fixtures");
    StartCase();
    EnterSettings(steady, DosPath(growing), "30");
    ClickButton(IDC_OK_BUTTON);
    CHECK(SeenBoxes.empty());
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoop(Dialog));
    CHECK_EQ(1, (int)SeenBoxes.size());
    if (SeenBoxes.size() == 1) {
        CHECK_EQ(ErrorCaptionW, SeenBoxes[0].CaptionW);
        CHECK_EQ(std::u16string(u"動画2の13フレーム目で動画の大きさが変わるため処理を中止しました\n"
                                u"それまでに書き込んだフレームは出力動画に残っています"), SeenBoxes[0].TextW);
        CHECK(!SeenBoxes[0].WriterOpen);  // the file was complete before the box appeared
    }
    CheckOutput(12, 64, 48, Sky, Sky);
}

// Characters typed into a box, as the keyboard driver posts them: one wide WM_CHAR each.
static void PostTypedText(int controlId, const std::u16string& text)
{
    HWND box = GetDlgItem(Dialog, controlId);
    for (char16_t c : text)
        PostMessageW(box, WM_CHAR, WPARAM(c), 1);
}

// Kanji typed while the main loop waits, and while the job pump runs, reach the boxes whole: the
// loops must not hand them to the edit control byte by byte. The typed paths then open.
static void TestTypedJapanese()
{
    std::string folder = Fixture("動画 二");
    mkdir(folder.c_str(), 0755);
    std::string video1 = MakeVideo("動画 二/表ソ能.avi", 25, ShortFrames, Sky);
    std::string video2 = MakeVideo("動画 二/空と煉瓦.avi", 25, ShortFrames, Brick);
    const std::u16string typed1 = Utf16(DosPath(video1)), typed2 = Utf16(video2);

    // Into an idle dialog: the main loop dispatches them.
    StartCase();
    EnterSettings("", "", "30");
    PostTypedText(IDC_VIDEO1, typed1);
    PostTypedText(IDC_VIDEO2, typed2);
    PostQuitMessage(0);
    CHECK_EQ(0, RunMainLoop(Dialog));
    CHECK_EQ(typed1, WindowTextW(GetDlgItem(Dialog, IDC_VIDEO1)));
    CHECK_EQ(typed2, WindowTextW(GetDlgItem(Dialog, IDC_VIDEO2)));
    CHECK_EQ(Cp932(typed1), BoxText(IDC_VIDEO1));
    ClickButton(IDC_OK_BUTTON);
    CHECK(SeenBoxes.empty());
    if (!StartJobIsQueued(nullptr))
        return;
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoop(Dialog));
    CHECK_EQ(1, (int)SeenBoxes.size());
    if (!SeenBoxes.empty())
        CheckJobBox(SeenBoxes[0], CompletionCaptionW);
    CheckOutput(ShortFrames, 64, 48, Sky, JobState.FillColor);

    // During a job: queued behind WM_STARTJOB, so the pump dispatches them.
    StartCase();
    ClickButton(IDC_OK_BUTTON);
    if (!StartJobIsQueued(nullptr))
        return;
    SetBox(IDC_VIDEO2, "");
    PostTypedText(IDC_VIDEO2, u"動画 二");
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoop(Dialog));
    CHECK_EQ(1, (int)SeenBoxes.size());
    CHECK_EQ(std::u16string(u"動画 二"), WindowTextW(GetDlgItem(Dialog, IDC_VIDEO2)));
    EnterSettings("", "", "");
}

// A WM_STARTJOB is never dispatched by the main loop, whichever window it names.
static bool StartJobDispatched;
static WNDPROC OwnerProcedure;

static LRESULT CALLBACK WatchOwner(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_STARTJOB) {
        StartJobDispatched = true;
        PostQuitMessage(0);
    }
    return CallWindowProcA(OwnerProcedure, window, message, wParam, lParam);
}

static void TestStartJobForAnyWindow()
{
    std::string video1 = MakeVideo("sky.avi", 25, ShortFrames, Sky);
    std::string video2 = MakeVideo("sky-brick.avi", 25, ShortFrames, Brick);
    StartCase();
    EnterSettings(video1, video2, "30");
    ClickButton(IDC_OK_BUTTON);
    MSG message;
    CHECK(PeekMessageA(&message, Dialog, WM_STARTJOB, WM_STARTJOB, PM_REMOVE));
    PostMessageA(Owner, WM_STARTJOB, 0, 0);

    StartJobDispatched = false;
    OwnerProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(Owner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchOwner)));
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoop(Dialog));
    SetWindowLongPtrA(Owner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OwnerProcedure));
    CHECK(!StartJobDispatched);
    CHECK_EQ(1, (int)SeenBoxes.size());
    if (!SeenBoxes.empty())
        CheckJobBox(SeenBoxes[0], CompletionCaptionW);
    if (JobState.Writer) {  // the job never ran: leave nothing open for the next case
        EndJob();
    }
}

// ---- Acting in the middle of a job: at the first intermediate progress position (after frame 10)
// a message is posted to the dialog, which the pump handles before the next frame pair.

static UINT MidJobMessage;
static WPARAM MidJobWParam;
static bool MidJobPosted;

static LRESULT CALLBACK PostAtFirstProgress(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && call->message == PBM_SETPOS && call->wParam > 0 && call->wParam < 100
        && !MidJobPosted) {
        MidJobPosted = true;
        PostMessageA(Dialog, MidJobMessage, MidJobWParam, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Runs the main loop on a started job, posting message/wParam to the dialog in the middle of it.
static int RunMainLoopPostingMidJob(UINT message, WPARAM wParam)
{
    MidJobMessage = message;
    MidJobWParam = wParam;
    MidJobPosted = false;
    HHOOK watch = SetWindowsHookExA(WH_CALLWNDPROC, PostAtFirstProgress, nullptr, GetCurrentThreadId());
    int exitCode = RunMainLoop(Dialog);
    UnhookWindowsHookEx(watch);
    CHECK(MidJobPosted);
    return exitCode;
}

// Every refused start: one box owned by the dialog, caption "えらー", its exact text, and no job.
static void TestErrorBoxes()
{
    std::string video1 = MakeVideo("sky.avi", 25, ShortFrames, Sky);
    std::string video2 = MakeVideo("sky-brick.avi", 25, ShortFrames, Brick);
    std::string otherRate = MakeVideo("sky-30fps.avi", 30, ShortFrames, Brick);
    std::string notVideo = Fixture("notes.txt");
    if (FILE* textFile = fopen(notVideo.c_str(), "w")) {
        fputs("not a video\n", textFile);
        fclose(textFile);
    }
    const std::string outputPath = JobState.OutputPath;
    // An existing video under 150 kanji, and paths at the edge of the 199 bytes a path may take.
    std::string deepVideo = MakeVideoUnder150Kanji();
    std::string kanji98;
    for (int i = 0; i < 49; ++i)
        kanji98 += "長表";
    const std::string bytes199 = Cp932(Utf16("Z:\\" + kanji98));  // 3 + 98 x 2 bytes
    CHECK_EQ(199, (int)bytes199.size());
    const std::u16string tooLong = VideoPathTooLongW;

    struct Case {
        const char* name;
        std::string video1, video2;
        std::string outputPath;
        std::u16string text;
    };
    const Case cases[] = {
        {"empty video 1", "", video2, outputPath, u"動画を開けません"},
        {"missing video 1", Fixture("missing.avi"), video2, outputPath, u"動画を開けません"},
        {"missing video 2", video1, DosPath(Fixture("missing.avi")), outputPath, u"動画を開けません"},
        {"not a video", video1, notVideo, outputPath, u"動画を開けません"},
        {"frame rates differ", video1, otherRate, outputPath, u"2つの動画のFPSが異なるため処理を続行できません"},
        {"writer fails", video1, video2, DosPath(Fixture("no-such-folder/Output.avi")),
         u"書き込み用動画の生成に失敗しますた"},
        {"input is the output", outputPath, video2, outputPath, u"出力動画と同じファイルは入力にできません"},
        {"output path too long", video1, video2, "", u"出力動画のパスが長すぎるため処理できません"},
        {"video 1 of 150 kanji", Cp932(Utf16(DosPath(deepVideo))), video2, outputPath, tooLong},
        {"video 2 of 150 kanji", video1, Cp932(Utf16(deepVideo)), outputPath, tooLong},
        {"video 1 of 199 bytes", bytes199, video2, outputPath, u"動画を開けません"},
        {"video 1 of 200 bytes", bytes199 + "x", video2, outputPath, tooLong},
        {"video 2 of 201 bytes", video1, bytes199 + Cp932(u"表"), outputPath, tooLong},
    };
    for (const Case& test : cases) {
        StartCase();
        SetOutputPath(reinterpret_cast<LPCWSTR>(Utf16(test.outputPath).c_str()));
        EnterSettings(test.video1, test.video2, "30");
        ClickButton(IDC_OK_BUTTON);
        printf("    %s\n", test.name);
        CHECK_EQ(1, (int)SeenBoxes.size());
        if (SeenBoxes.size() == 1) {
            CHECK_EQ(ErrorCaptionW, SeenBoxes[0].CaptionW);
            CHECK_EQ(Cp932(ErrorCaptionW), SeenBoxes[0].CaptionA);
            CHECK_EQ(test.text, SeenBoxes[0].TextW);
            CHECK_EQ(Cp932(test.text), SeenBoxes[0].TextA);
            CHECK(SeenBoxes[0].OwnerWindow == Dialog);
            // Broken only where the text breaks, never in the middle of a phrase.
            CHECK_EQ(1 + (long)std::count(test.text.begin(), test.text.end(), u'\n'), (long)SeenBoxes[0].LinesShown);
        }
        CHECK(!StartJobIsQueued(nullptr));
        CHECK(JobState.Capture1 == nullptr && JobState.Capture2 == nullptr && JobState.Writer == nullptr);
    }
    FixOutputPath();

    // OK while a job runs is refused, and the running job goes on to its end with the paths and
    // tolerance it started with, whatever the boxes hold by then.
    StartCase();
    EnterSettings(video1, video2, "30");
    ClickButton(IDC_OK_BUTTON);
    CHECK(SeenBoxes.empty());
    EnterSettings(otherRate, notVideo, "9999");
    AfterMessageBox = [] { if (SeenBoxes.back().CaptionW != ErrorCaptionW) PostQuitMessage(0); };
    CHECK_EQ(0, RunMainLoopPostingMidJob(WM_COMMAND, MAKEWPARAM(IDC_OK_BUTTON, BN_CLICKED)));
    CHECK_EQ(2, (int)SeenBoxes.size());
    if (SeenBoxes.size() == 2) {
        CHECK_EQ(ErrorCaptionW, SeenBoxes[0].CaptionW);
        CHECK_EQ(std::u16string(u"処理中です　終わるまでお待ちください"), SeenBoxes[0].TextW);
        CHECK(SeenBoxes[0].WriterOpen);
        CheckJobBox(SeenBoxes[1], CompletionCaptionW);
        CHECK_EQ(ShortFrames, SeenBoxes[1].FramesDone);
    }
    CHECK_EQ(video1, std::string(JobState.Video1Path));
    CHECK_EQ(video2, std::string(JobState.Video2Path));
    CHECK_EQ(30, JobState.Tolerance);
    CHECK_EQ(outputPath, std::string(JobState.OutputPath));
    // Tolerance 9999 would have made the last frames all video 1.
    CheckOutput(ShortFrames, 64, 48, Sky, JobState.FillColor);
}


// A colour chosen while a job runs applies from the next frame pair on: the colour dialog is opened
// after frame 10, so frames 0-9 keep the old fill and frames 10 onwards take the new one.
static void TestColorChangeDuringJob()
{
    const int frames = 40;
    std::string video1 = MakeVideo("sky-40.avi", 25, frames, Sky);
    std::string video2 = MakeVideo("sky-brick-40.avi", 25, frames, Brick);
    StartCase();
    const uint8_t before[3] = {JobState.FillColor[0], JobState.FillColor[1], JobState.FillColor[2]};
    const uint8_t after[3] = {255, 0, 160};  // blue, green, red
    ChosenColor[0] = after[2];
    ChosenColor[1] = after[1];
    ChosenColor[2] = after[0];
    CommonDialogAction = TypeColorAndAccept;
    EnterSettings(video1, video2, "30");
    ClickButton(IDC_OK_BUTTON);
    AfterMessageBox = PostQuitAfterBox;
    CHECK_EQ(0, RunMainLoopPostingMidJob(WM_COMMAND, MAKEWPARAM(IDC_CHOOSE_COLOR, BN_CLICKED)));
    CHECK_EQ(1, (int)SeenBoxes.size());
    CHECK_EQ(after[0], JobState.FillColor[0]);
    CHECK_EQ(after[2], JobState.FillColor[2]);

    std::string output = OutputUnixPath();
    TestVideoSummary summary = {};
    CHECK(ReadTestVideoSummary(output.c_str(), &summary));
    CHECK_EQ(frames, summary.FrameCount);
    struct Probe { int frame; const uint8_t* fill; };
    const Probe probes[] = {{0, before}, {9, before}, {10, after}, {frames - 1, after}};
    for (const Probe& probe : probes) {
        double mean[3];
        CHECK(ReadTestVideoMeanColor(output.c_str(), probe.frame, 36, 4, 24, 40, mean));
        if (!NearColor(mean, probe.fill))
            printf("    frame %d right half %.0f %.0f %.0f\n", probe.frame, mean[0], mean[1], mean[2]);
        CHECK(NearColor(mean, probe.fill));
    }
}

// CANCEL or closing the dialog during a job: the abort box first, the output completed only after it,
// with the frames written so far; the main loop then ends with exit code 0.
static void TestCancelDuringJob()
{
    const int longFrames = 200;
    std::string video1 = MakeVideo("long-sky.avi", 25, longFrames, Sky);
    std::string video2 = MakeVideo("long-sky-brick.avi", 25, longFrames, Brick);
    // The CANCEL button, then the close box (WM_CLOSE).
    for (UINT trigger : {UINT(WM_COMMAND), UINT(WM_CLOSE)}) {
        StartCase();
        EnterSettings(video1, video2, "30");
        ClickButton(IDC_OK_BUTTON);
        WPARAM wParam = trigger == WM_COMMAND ? MAKEWPARAM(IDC_CANCEL_BUTTON, BN_CLICKED) : 0;
        CHECK_EQ(0, RunMainLoopPostingMidJob(trigger, wParam));
        CHECK_EQ(1, (int)SeenBoxes.size());
        if (SeenBoxes.size() != 1)
            continue;
        CheckJobBox(SeenBoxes[0], AbortCaptionW);
        CHECK(SeenBoxes[0].WriterOpen);  // the box came before the output was completed
        // The first intermediate position is sent after frame 10; the quit is handled before frame 11.
        CHECK_EQ(10, SeenBoxes[0].FramesDone);
        CHECK(JobState.Capture1 == nullptr && JobState.Capture2 == nullptr && JobState.Writer == nullptr);
        CHECK_EQ(100, (int)SendDlgItemMessageA(Dialog, IDC_PROGRESS, PBM_GETPOS, 0, 0));
        CheckOutput(10, 64, 48, Sky, JobState.FillColor);
    }
}

// ---- Paths.

static void TestOutputPath()
{
    WCHAR modulePath[MAX_PATH];
    GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
    std::u16string expected = Wide(modulePath);
    expected = expected.substr(0, expected.rfind(u'\\')) + u"\\Output.avi";
    CHECK_EQ(expected, Wide(OutputPathW));
    CHECK_EQ(Cp932(expected), std::string(JobState.OutputPath));

    struct Case { std::u16string modulePath; std::u16string output; };
    const std::u16string folder188 = u"Z:\\" + std::u16string(185, u'f');  // 188 characters
    const std::u16string folder189 = u"Z:\\" + std::u16string(186, u'f');
    const Case cases[] = {
        {u"Z:\\home\\user\\Brinmoss.exe", u"Z:\\home\\user\\Output.avi"},
        {u"C:\\Brinmoss.exe", u"C:\\Output.avi"},
        {u"C:\\café\\Brinmoss.exe", u"C:\\café\\Output.avi"},
        {folder188 + u"\\B.exe", folder188 + u"\\Output.avi"},  // 199 characters: fits
        {folder189 + u"\\B.exe", u""},                          // 200 would not
        {u"Z:\\" + std::u16string(250, u'g') + u"\\Brinmoss.exe", u""},
    };
    for (const Case& test : cases) {
        WCHAR output[PathBufferSize] = {'s', 't', 'a', 'l', 'e', 0};
        bool composed = ComposeOutputPath(reinterpret_cast<LPCWSTR>(test.modulePath.c_str()), output);
        CHECK_EQ(test.output, Wide(output));
        CHECK_EQ(!test.output.empty(), composed);
    }

    // A folder that code page 932 cannot spell: the boxes' ANSI text has '?' (no look-alike that
    // names another folder), the video library gets the folder as it is.
    struct Spelling { std::u16string path; bool fits; std::string ansi; std::string native; };
    mkdir(Fixture("café").c_str(), 0755);
    mkdir(Fixture("差分").c_str(), 0755);
    const std::u16string work = Utf16(DosPath(WorkFolder));
    const Spelling spellings[] = {
        {work + u"\\café\\Output.avi", true, DosPath(WorkFolder) + "\\caf?\\Output.avi", Fixture("café/Output.avi")},
        {work + u"\\差分\\Output.avi", true, Cp932(work + u"\\差分\\Output.avi"), Fixture("差分/Output.avi")},
        // 100 kanji fit in UTF-16 but not in 199 bytes of code page 932.
        {u"Z:\\" + std::u16string(100, u'表') + u"\\Output.avi", false, "", ""},
    };
    for (const Spelling& test : spellings) {
        CHECK_EQ(test.fits, SetOutputPath(reinterpret_cast<LPCWSTR>(test.path.c_str())));
        CHECK_EQ(test.ansi, std::string(JobState.OutputPath));
        char native[NativePathBufferSize] = "";
        CHECK_EQ(test.fits, ConvertOutputPathForVideoLibrary(native, sizeof native));
        CHECK_EQ(test.native, std::string(native));
    }
    FixOutputPath();
}

static void TestPathConversion()
{
    std::string work = WorkFolder;
    SetCurrentDirectoryA(DosPath(work).c_str());
    struct Case { std::string ansi; bool converts; std::string native; size_t size; };
    const Case cases[] = {
        {"Z:\\tmp\\a.mp4", true, "/tmp/a.mp4", NativePathBufferSize},
        {"/tmp/a.mp4", true, "/tmp/a.mp4", NativePathBufferSize},
        {"a.avi", true, work + "/a.avi", NativePathBufferSize},
        {Cp932(u"Z:\\tmp\\表示ソ能.avi"), true, "/tmp/表示ソ能.avi", NativePathBufferSize},
        {"", false, "", NativePathBufferSize},
        {"Z:\\tmp\\a.mp4", false, "", 5},  // does not fit
        {"Z:\\tmp\\\x81", false, "", NativePathBufferSize},  // a lead byte without its trail byte
    };
    for (const Case& test : cases) {
        char native[NativePathBufferSize] = "";
        bool converted = ConvertPathForVideoLibrary(test.ansi.c_str(), native, test.size);
        CHECK_EQ(test.converts, converted);
        if (test.converts)
            CHECK_EQ(test.native, std::string(native));
    }
}

// ---- Running the cases.

struct TestCase {
    const char* name;
    void (*run)();
};

static const TestCase Cases[] = {
    {"TemplateMatchesDesign", TestTemplateMatchesDesign},
    {"CreatedDialogMatchesDesign", TestCreatedDialogMatchesDesign},
    {"TextsFitTheirControls", TestTextsFitTheirControls},
    {"InitDialog", TestInitDialog},
    {"IconGroup", TestIconGroup},
    {"OutputPath", TestOutputPath},
    {"PathConversion", TestPathConversion},
    {"BoxesStopAt199Characters", TestBoxesStopAt199Characters},
    {"ToleranceBox", TestToleranceBox},
    {"JobRunsToCompletion", TestJobRunsToCompletion},  // before any colour is chosen: black fill
    {"ColorDialog", TestColorDialog},
    {"Browse", TestBrowse},
    {"JapaneseFileNames", TestJapaneseFileNames},
    {"TypedJapanese", TestTypedJapanese},
    {"StartJobForAnyWindow", TestStartJobForAnyWindow},
    {"ErrorBoxes", TestErrorBoxes},
    {"AnInputThatStopsPartWay", TestAnInputThatStopsPartWay},
    {"ColorChangeDuringJob", TestColorChangeDuringJob},
    {"CancelDuringJob", TestCancelDuringJob},
};

static bool Selected(const char* name, int argc, char** argv)
{
    if (argc <= 2)
        return true;
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], name) == 0)
            return true;
    return false;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        printf("usage: shell_test WORK_FOLDER [CASE...]\n");
        return 2;
    }
    WorkFolder = argv[1];
    setvbuf(stdout, nullptr, _IONBF, 0);

    HINSTANCE instance = GetModuleHandleA(nullptr);
    LoadAppSmallIcon(instance);
    FixOutputPath();
    HHOOK catcher = SetWindowsHookExA(WH_CBT, CatchDialogs, nullptr, GetCurrentThreadId());
    Owner = CreateOwnerWindow(instance);
    Dialog = Owner ? CreateMainDialog(instance, Owner) : nullptr;
    if (!Owner || !Dialog) {
        printf("cannot create the owner window or the dialog\n");
        return 1;
    }

    int failedCases = 0;
    for (const TestCase& test : Cases) {
        if (!Selected(test.name, argc, argv))
            continue;
        int failuresBefore = FailedChecks;
        printf("[ RUN  ] %s\n", test.name);
        DWORD started = GetTickCount();
        test.run();
        bool passed = FailedChecks == failuresBefore;
        printf("[ %s ] %s (%lu ms)\n", passed ? " OK " : "FAIL", test.name, (unsigned long)(GetTickCount() - started));
        failedCases += passed ? 0 : 1;
    }
    UnhookWindowsHookEx(catcher);
    printf("%d case(s) failed, %d check(s) failed\n", failedCases, FailedChecks);
    return failedCases == 0 ? 0 : 1;
}
