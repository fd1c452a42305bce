/*
 * Holds the wording of the command line's messages as two tables of printf formats, one per
 * language, and prints the error lines made from them. ChooseMessageLanguage points one shared
 * pointer at a table, Text looks a message up through that pointer, and the two error printers
 * reach their wording through Text. Until the choice is made the texts are English, so it has to
 * run before the first message that should follow the locale. The pointer has no lock, so the
 * choice belongs before other threads print.
 */
#include "cli_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Entries are found by position alone: they must stand in the order of MessageId, and the name in
// front of each is only a comment the compiler does not check. One left out shifts the later texts
// and leaves a null at the end. A literal percent sign is written %%, since the texts are printf
// formats. Error texts carry no line break because PrintErrorLine adds it, and the follow-on parts
// of the summary bring their own leading separator.
const char* const EnglishTexts[MessageCount] = {
    /* MsgUsage */
    "Usage: brinmoss-diff [options] VIDEO1 VIDEO2\n"
    "Shows where two videos, or two still images, differ. A pixel is common where\n"
    "|dB|+|dG|+|dR| < tolerance: common pixels keep video 1's colour, the others\n"
    "take the fill colour. Different sizes are compared over the common top-left\n"
    "area; the comparison ends with the shorter input.\n"
    "\n"
    "  -t, --tolerance N         tolerance (default 1: only equal pixels are common)\n"
    "  -c, --color RRGGBB        fill colour, #RRGGBB also (default ff0000)\n"
    "  -o, --output FILE         write the difference video; a .png for two stills\n"
    "      --codec FOURCC        codec of the difference video: MJPG (default) or FFV1 (lossless)\n"
    "      --stats FILE          per-frame statistics and a summary; - for standard\n"
    "                            output; CSV or JSON by the file's extension\n"
    "      --stats-format FMT    csv or json\n"
    "      --fail-above PERCENT  a frame differs when its share of differing pixels\n"
    "                            is above PERCENT (default 0)\n"
    "      --ignore X,Y,W,H      a region that never counts as different; repeatable\n"
    "      --offset N            compare frame i of video 1 with frame i+N of video 2\n"
    "      --find-offset K       try every offset from -K to K on the opening frames\n"
    "                            and use the best\n"
    "      --allow-fps-mismatch  compare frame by frame when the frame rates differ\n"
    "  -q, --quiet               no summary line and no progress bar\n"
    "  -h, --help                show this help\n"
    "  -V, --version             show the version\n"
    "\n"
    "Exit status: 0 no frame differs, 1 some frame differs, 2 trouble.\n",
    /* MsgVersion */ "brinmoss-diff %s\n",
    /* MsgTryHelp */ " (see brinmoss-diff --help)",

    /* MsgUnknownOption */ "unknown option: %s",
    /* MsgMissingValue */ "%s needs a value",
    /* MsgBadNumber */ "%s needs a whole number, not: %s",
    /* MsgBadColor */ "a colour is RRGGBB or #RRGGBB in hexadecimal, not: %s",
    /* MsgBadRegion */ "a region is X,Y,W,H with W and H above 0, not: %s",
    /* MsgBadPercent */ "a percentage is a number from 0 to 100, not: %s",
    /* MsgBadFourcc */ "a codec is four characters, such as MJPG, not: %s",
    /* MsgBadStatsFormat */ "the statistics format is csv or json, not: %s",
    /* MsgNeedTwoInputs */ "two videos are needed",
    /* MsgOffsetAndFind */ "--offset and --find-offset cannot be used together",
    /* MsgPngNeedsStills */ "a PNG output needs two still images as inputs: %s",
    /* MsgSameFileTwice */ "the same file is named for two outputs: %s",
    /* MsgInputIsOutput */ "an output file is also an input: %s",

    /* MsgCannotOpenVideo */ "cannot open video: %s",
    /* MsgFrameRateMismatch */
    "the two videos' frame rates differ (%g and %g fps), so the comparison cannot go on; "
    "--allow-fps-mismatch compares frame by frame",
    /* MsgCannotCreateWriter */ "cannot create the output video: %s",
    /* MsgBadFrameSize */ "the video reports no usable frame size: %s",
    /* MsgCannotWriteOutput */ "cannot write the output video: %s",
    /* MsgCannotWriteStats */ "cannot write the statistics: %s",
    /* MsgNoFramePairs */ "there is no pair of frames to compare",
    /* MsgInterrupted */ "interrupted; no output was written",
    /* MsgNoVideoModule */ "cannot load the video support of brinmoss-diff: %s",

    /* MsgSummaryIdentical */ "no frame differs: %lld frames compared (largest %.4f%%)",
    /* MsgSummaryDiffer */ "%1$lld of %2$lld frames differ (largest %3$.4f%% at frame %4$lld)",
    /* MsgSummaryRanges */ "; at %s",
    /* MsgSummaryMoreRanges */ " and %d more",
    /* MsgSummaryOffsetFound */ "; offset %+d found (mean %.4f%%)",
    /* MsgSummaryOffsetGiven */ "; offset %+d",
    /* MsgSummaryFpsMismatch */ "; frame rates differ (%g and %g fps), compared frame by frame",
    /* MsgSummaryLonger */ "; video %d is longer",
    /* MsgSummaryIgnoredAll */ "; the ignored regions cover the whole compared area",
    /* MsgSummaryOutput */ "; output: %s",

    /* MsgProgress */ "%lld/%lld frames  %.1f fps  %s left",
};

// Each format must take the same arguments, with the same types, as its English twin, because
// callers pass one list whatever the language. Where the word order differs, numbered arguments (a
// POSIX feature) keep that list: for 3, 100, 12.5 and 40, MsgSummaryDiffer takes the 3 first in
// English, while here %2$lld puts the 100 first. A format that numbers one argument has to number
// them all.
const char* const JapaneseTexts[MessageCount] = {
    /* MsgUsage */
    "使い方: brinmoss-diff [オプション] 動画1 動画2\n"
    "2つの動画（または2枚の静止画）の異なる所を示します。|dB|+|dG|+|dR| が許容値より\n"
    "小さい画素は共通とみなして動画1の色のまま、それ以外は塗りつぶし色にします。\n"
    "サイズが違うときは左上の共通部分を比べ、短いほうの動画が終わると終わります。\n"
    "\n"
    "  -t, --tolerance N         許容値（既定 1: 完全に等しい画素だけが共通）\n"
    "  -c, --color RRGGBB        塗りつぶし色、#RRGGBB も可（既定 ff0000）\n"
    "  -o, --output FILE         差分動画を書き出す。静止画2枚なら .png も可\n"
    "      --codec FOURCC        差分動画のコーデック: MJPG（既定）または FFV1（可逆）\n"
    "      --stats FILE          フレームごとの統計と要約。- で標準出力。\n"
    "                            拡張子で CSV か JSON\n"
    "      --stats-format FMT    csv または json\n"
    "      --fail-above PERCENT  異なる画素の割合が PERCENT を超えるフレームを\n"
    "                            異なるとみなす（既定 0）\n"
    "      --ignore X,Y,W,H      異なるとみなさない領域。複数指定可\n"
    "      --offset N            動画1のフレーム i と動画2のフレーム i+N を比べる\n"
    "      --find-offset K       冒頭のフレームで -K から K までのずれを試し、\n"
    "                            最もよいものを使う\n"
    "      --allow-fps-mismatch  FPSが異なってもフレーム単位で比べる\n"
    "  -q, --quiet               要約の行と進み具合を表示しない\n"
    "  -h, --help                この説明を表示する\n"
    "  -V, --version             版を表示する\n"
    "\n"
    "終了ステータス: 0 異なるフレームなし、1 異なるフレームあり、2 問題あり。\n",
    /* MsgVersion */ "brinmoss-diff %s\n",
    /* MsgTryHelp */ "（brinmoss-diff --help を参照）",

    /* MsgUnknownOption */ "不明なオプションです: %s",
    /* MsgMissingValue */ "%s には値が必要です",
    /* MsgBadNumber */ "%s には整数を指定してください: %s",
    /* MsgBadColor */ "色は16進数の RRGGBB か #RRGGBB で指定してください: %s",
    /* MsgBadRegion */ "領域は X,Y,W,H（W と H は 1 以上）で指定してください: %s",
    /* MsgBadPercent */ "割合は 0 から 100 までの数で指定してください: %s",
    /* MsgBadFourcc */ "コーデックは MJPG のような4文字で指定してください: %s",
    /* MsgBadStatsFormat */ "統計の形式は csv か json です: %s",
    /* MsgNeedTwoInputs */ "動画を2つ指定してください",
    /* MsgOffsetAndFind */ "--offset と --find-offset は同時に指定できません",
    /* MsgPngNeedsStills */ "PNG に出力できるのは静止画2枚を比べるときだけです: %s",
    /* MsgSameFileTwice */ "同じファイルが2つの出力に指定されています: %s",
    /* MsgInputIsOutput */ "出力ファイルが入力と同じです: %s",

    /* MsgCannotOpenVideo */ "動画を開けません: %s",
    /* MsgFrameRateMismatch */
    "2つの動画のFPSが異なるため処理を続行できません（%g と %g）。"
    "--allow-fps-mismatch でフレーム単位に比べます",
    /* MsgCannotCreateWriter */ "書き込み用動画の生成に失敗しますた: %s",
    /* MsgBadFrameSize */ "動画のフレームサイズが不正です: %s",
    /* MsgCannotWriteOutput */ "出力動画の書き込みに失敗しました: %s",
    /* MsgCannotWriteStats */ "統計の書き込みに失敗しました: %s",
    /* MsgNoFramePairs */ "比べるフレームの組がありません",
    /* MsgInterrupted */ "中断しました。出力は書き出していません",
    /* MsgNoVideoModule */ "brinmoss-diff の動画機能を読み込めません: %s",

    /* MsgSummaryIdentical */ "異なるフレームはありません: %lld フレームを比べました（最大 %.4f%%）",
    /* MsgSummaryDiffer */ "%2$lld フレーム中 %1$lld フレームが異なります（最大 %3$.4f%%、フレーム %4$lld）",
    /* MsgSummaryRanges */ "、該当箇所 %s",
    /* MsgSummaryMoreRanges */ " ほか %d 箇所",
    /* MsgSummaryOffsetFound */ "、検出したずれ %+d（平均 %.4f%%）",
    /* MsgSummaryOffsetGiven */ "、ずれ %+d",
    /* MsgSummaryFpsMismatch */ "、FPSが異なる（%g と %g）のでフレーム単位で比べました",
    /* MsgSummaryLonger */ "、動画%dのほうが長いです",
    /* MsgSummaryIgnoredAll */ "、無視する領域が比べる範囲全体を覆っています",
    /* MsgSummaryOutput */ "、出力: %s",

    /* MsgProgress */ "%lld/%lld フレーム  %.1f fps  残り %s",
};

// English until ChooseMessageLanguage finds a Japanese locale.
const char* const* ChosenTexts = EnglishTexts;

// Shared body of the two printers. It uses values up but does not end it: va_end belongs in the
// function that called va_start. For MsgBadNumber with "--offset" and "x", and the hint on, the
// English line is "brinmoss-diff: --offset needs a whole number, not: x (see brinmoss-diff
// --help)".
void PrintErrorLine(MessageId id, va_list values, bool withHelpHint)
{
    std::fputs("brinmoss-diff: ", stderr);
    std::vfprintf(stderr, Text(id), values);
    // The hint is written as it stands, not as a format, so it can take no arguments; its opening
    // space or bracket joins it to the message.
    if (withHelpHint)
        std::fputs(Text(MsgTryHelp), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

// Only the first variable that is set and not empty counts, even when it names neither language:
// LC_ALL=C with LANG=ja_JP.UTF-8 gives English, while an empty LC_ALL with that LANG gives
// Japanese.
void ChooseMessageLanguage()
{
    // POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG; an empty one is unset.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) {
            // Two letters are compared so that "ja", "ja_JP" and "ja_JP.UTF-8" all match; any
            // other value, "C" included, means English.
            ChosenTexts = std::strncmp(value, "ja", 2) == 0 ? JapaneseTexts : EnglishTexts;
            return;
        }
    }
    // Reached when none of the three is set; assigning here makes the result independent of an
    // earlier call.
    ChosenTexts = EnglishTexts;
}

// The id is not checked against the table, so it must be below MessageCount. The returned text is
// a string literal: it stays valid for the whole run and must not be freed.
const char* Text(MessageId id)
{
    return ChosenTexts[id];
}

// The compiler does not check the values against the format here: their number and types must be
// those noted beside the id in MessageId, with a C string for %s and a long long for %lld. It only
// prints; the exit status is left to the caller.
void PrintError(MessageId id, ...)
{
    va_list values;
    va_start(values, id);
    PrintErrorLine(id, values, false);
    va_end(values);
}

void PrintArgumentError(MessageId id, ...)
{
    va_list values;
    // The list serves for one pass: after vfprintf has read it, printing the values again would
    // need a fresh va_start or a va_copy made beforehand.
    va_start(values, id);
    PrintErrorLine(id, values, true);
    va_end(values);
}
