// Every text the shell passes to the ANSI calls, in one place.
// Sources including this file are compiled with -fexec-charset=CP932 (MSVC: /execution-charset:.932),
// so these literals are Shift_JIS bytes and read correctly where the ANSI code page is 932.
#pragma once

inline constexpr char ErrorCaption[] = "えらー";
inline constexpr char CannotOpenVideoText[] = "動画を開けません";
inline constexpr char FrameRateMismatchText[] = "2つの動画のFPSが異なるため処理を続行できません";
inline constexpr char CannotCreateWriterText[] = "書き込み用動画の生成に失敗しますた";
inline constexpr char BadFrameSizeText[] = "動画の幅または高さを読み取れないため処理できません";
inline constexpr char AlreadyRunningText[] = "処理中です　終わるまでお待ちください";
inline constexpr char InputIsOutputText[] = "出力動画と同じファイルは入力にできません";
inline constexpr char NoOutputPathText[] = "出力動画のパスが長すぎるため処理できません";
// A job that stopped part way: the output keeps the frames written before the failure.
inline constexpr char CannotWriteOutputText[] =
    "出力動画を書き込めないため処理を中止しました（ディスクの空き容量が足りない可能性があります）\n"
    "それまでに書き込んだフレームは出力動画に残っています";
inline constexpr char OutOfMemoryText[] =
    "メモリが足りないため処理を中止しました\n"
    "それまでに書き込んだフレームは出力動画に残っています";
// An input that cannot be opened because the system refused memory, a thread or a file.
inline constexpr char OpenOutOfMemoryText[] = "メモリが足りないため動画を開けません";
inline constexpr char OpenOutOfThreadsText[] = "スレッドを作成できないため動画を開けません";
inline constexpr char OpenOutOfFilesText[] = "開いているファイルが多すぎるため動画を開けません";
// An input that stopped part way; the first %d is the video (1 or 2), the second the frame
// (counted from 1). wsprintfA formats them.
inline constexpr char VideoUnreadableFormat[] =
    "動画%dの%dフレーム目を読み込めないため処理を中止しました\n"
    "それまでに書き込んだフレームは出力動画に残っています";
inline constexpr char VideoSizeChangedFormat[] =
    "動画%dの%dフレーム目で動画の大きさが変わるため処理を中止しました\n"
    "それまでに書き込んだフレームは出力動画に残っています";

// A path box holds more than the 199 bytes a path may take (a full-width character takes two).
// Two lines, so that the box breaks it where it reads well.
inline constexpr char VideoPathTooLongText[] =
    "動画のパスが長すぎるため開けません\n"
    "（全角文字は2文字と数えて199文字まで）";

// Caption over the output path when a job has run to its end, and when it was stopped by the user.
// The gap is the ideographic space U+3000 and the arrow U+2193.
inline constexpr char CompletionCaption[] = "処理完了しました　出力動画のパス↓";
inline constexpr char AbortCaption[] = "処理を安全に中断しました";

// Titles and filter of the open-file dialog. The filter is one display/pattern pair; the literal's own
// terminator after the embedded one ends the list.
inline constexpr char Video1Title[] = "動画1";
inline constexpr char Video2Title[] = "動画2";
inline constexpr char VideoFileFilter[] = "動画 avi,wmv,mov,mp4\0*.avi;*.mov;*.wmv;*.mp4;*.mpeg4\0";
inline constexpr char DefaultExtension[] = "txt";
