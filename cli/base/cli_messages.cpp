/*
 * Holds the program's wording in English and Japanese and turns it into lines on standard error.
 * Two pairs of tables, one for messages and one for the HTML report, are indexed by enum values,
 * and a pair of pointers selects the language for both. ChooseMessageLanguage sets those pointers
 * from the environment and should run before the first text is fetched; until then everything is
 * English. Error lines are formatted first, then passed through EscapeControlBytes, and only then
 * given their line end, so a file name cannot break or restyle the line. Texts handed back by
 * MessageText or ReportText skip that escaping.
 */
#include "cli_messages.h"

// FFmpeg's error codes alone (macros): the program does not link FFmpeg.
extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Entries are matched to MessageId by position alone; the names in front are only comments. A
// missing entry shifts every text after it and leaves a null pointer at the end, which the
// compiler accepts. Most entries are printf formats and write a literal percent sign as %%.
// MsgUsage is not one: it holds a bare % in "0.5%", so it must be printed as it stands and never
// passed through MessageText or PrintError.
const char* const EnglishTexts[MessageCount] = {
    /* MsgUsage */
    "Usage: brinmoss-diff [options] VIDEO1 VIDEO2\n"
    "  or:  brinmoss-diff [options] --batch LIST --out-dir DIR [--shard I/N]\n"
    "  or:  brinmoss-diff [options] EXPECTED_DIR ACTUAL_DIR --out-dir DIR [--shard I/N]\n"
    "  or:  brinmoss-diff --merge DIR\n"
    "Shows where two videos, or two still images, differ. A pixel is common where\n"
    "|dB|+|dG|+|dR| < tolerance: common pixels keep video 1's colour, the others\n"
    "take the fill colour. Inputs of different sizes differ (their common top-left\n"
    "area is compared all the same); the comparison ends with the shorter input.\n"
    "\n"
    "Options:\n"
    "  -t, --tolerance N         tolerance (default 1: only equal pixels are common)\n"
    "  -c, --color RRGGBB        fill colour, #RRGGBB also (default ff0000)\n"
    "  -o, --output FILE         write the difference video; a .png for two stills\n"
    "      --codec FOURCC        codec of the difference video: MJPG (default) or FFV1 (lossless)\n"
    "      --stats FILE          per-frame statistics and a summary; - for standard\n"
    "                            output; CSV or JSON by the file's extension\n"
    "      --stats-format FMT    csv or json\n"
    "      --fail-above PERCENT  a frame differs when its share of differing pixels\n"
    "                            is above PERCENT, 0.5 or 0.5% (default 0 unless\n"
    "                            another of these --fail options is given)\n"
    "      --fail-pixels-above N  a frame differs when more than N pixels differ\n"
    "      --fail-psnr-below DB  a frame differs when its PSNR is below DB (measures\n"
    "                            PSNR, as --metrics psnr)\n"
    "      --fail-ssim-below X   a frame differs when its SSIM is below X (0 to 1;\n"
    "                            measures SSIM, as --metrics ssim)\n"
    "      --ignore X,Y,W,H      a region that never counts as different; repeatable\n"
    "      --offset N            compare frame i of video 1 with frame i+N of video 2\n"
    "      --find-offset K       try every offset from -K to K on the opening frames\n"
    "                            and use the best\n"
    "      --allow-fps-mismatch  compare frame by frame when the frame rates differ\n"
    "      --allow-length-mismatch  compare the common part when the lengths differ\n"
    "      --allow-size-mismatch  compare the common area when the sizes differ\n"
    "      --report FILE         write an HTML page: the summary, a timeline of the\n"
    "                            differences and the frames that differ most\n"
    "      --report-frames N     how many frames the page shows (default 6)\n"
    "      --align               pair frames by their content, through dropped and\n"
    "                            repeated frames; frames left without a partner\n"
    "                            count as differences\n"
    "      --pair-by MODE        index (default): frame by frame; time: each frame of\n"
    "                            video 1 with the frame of video 2 shown at its time\n"
    "      --metrics LIST        psnr,ssim: how much each frame pair differs, as\n"
    "                            FFmpeg's psnr and ssim filters measure it, in the\n"
    "                            statistics, the summary and the report\n"
    "      --frames FROM:TO      only video 1's frames FROM (included) to TO (excluded);\n"
    "                            either may be left out\n"
    "      --part FILE           leave this range's results for a batch's merge\n"
    "  -q, --quiet               no summary line and no progress bar\n"
    "      --batch LIST          compare every pair of a CSV list (columns video1,\n"
    "                            video2, name, from, to); the options above apply to\n"
    "                            each; rows of one name with ranges of video 1's\n"
    "                            frames are parts of one comparison\n"
    "      --out-dir DIR         where a batch writes NAME/stats.json, NAME/report.html,\n"
    "                            summary.json, junit.xml and index.html\n"
    "      --shard I/N           only the list's data rows I, I+N, I+2N, ...\n"
    "      --merge DIR           the batch's files from what its shards left in DIR\n"
    "      --fail-on-new         two folders: a file only in ACTUAL_DIR fails the run\n"
    "                            (a file only in EXPECTED_DIR always does)\n"
    "      --accept              two folders: afterwards copy each differing and new\n"
    "                            file of ACTUAL_DIR over EXPECTED_DIR and remove each\n"
    "                            deleted one, all or none, listing each change\n"
    "  -h, --help                show this help\n"
    "  -V, --version             show the version and those of FFmpeg, OpenCV and\n"
    "                            libpng that it runs on\n"
    "\n"
    "Exit status:\n"
    "  0  no frame differs\n"
    "  1  some frame differs, or the sizes or lengths differ (a batch: some pair differs)\n"
    "     (two folders: some file differs or is deleted, or is new with --fail-on-new)\n"
    "  2  trouble: an input or output failed, or the command line is wrong\n"
    "     (a batch: some pair had trouble)\n",
    /* MsgVersion */ "brinmoss-diff %s\n",
    /* MsgTryHelp */ " (see brinmoss-diff --help)",

    /* MsgUnknownOption */ "unknown option: %s",
    /* MsgMissingValue */ "%s needs a value",
    /* MsgBadNumber */ "%s needs a whole number, not: %s",
    /* MsgBadColor */ "a colour is RRGGBB or #RRGGBB in hexadecimal, not: %s",
    /* MsgBadRegion */ "a region is X,Y,W,H with W and H above 0, not: %s",
    /* MsgBadPercent */ "a percentage is a number from 0 to 100, with or without a %% sign, not: %s",
    /* MsgBadPixelCount */ "--fail-pixels-above takes a whole number of pixels from 0 to 2^53, not: %s",
    /* MsgBadPsnrFloor */ "--fail-psnr-below takes a PSNR in dB, a number from 0 to 1000, not: %s",
    /* MsgBadSsimFloor */ "--fail-ssim-below takes an SSIM, a number from 0 to 1, not: %s",
    /* MsgBadFourcc */ "a codec is four characters, such as MJPG, not: %s",
    /* MsgBadStatsFormat */ "the statistics format is csv or json, not: %s",
    /* MsgBadPairBy */ "--pair-by takes index or time, not: %s",
    /* MsgBadMetrics */ "--metrics takes psnr and ssim, separated by commas, not: %s",
    /* MsgAlignAndPairByTime */ "--align and --pair-by time cannot be used together",
    /* MsgNeedTwoInputs */ "two videos (or two still images) are needed",
    /* MsgOffsetAndFind */ "--offset and --find-offset cannot be used together",
    /* MsgPngNeedsStills */ "a PNG output needs two still images as inputs: %s",
    /* MsgSameFileTwice */ "the same file is named for two outputs: %s",
    /* MsgInputIsOutput */ "an output file is also an input: %s",
    /* MsgOnePipeTwice */ "one pipe is named as both inputs, but a pipe can be read only once: %s",

    /* MsgCannotOpenVideo */ "cannot open video: %s",
    /* MsgFrameRateMismatch */
    "the two videos' frame rates differ (%s and %s fps), so the comparison cannot go on; "
    "--allow-fps-mismatch compares frame by frame",
    /* MsgCannotCreateWriter */ "cannot create the output video: %s",
    /* MsgBadFrameSize */ "the video reports no usable frame size: %s",
    /* MsgBadImageSize */ "the image is larger than 32768 pixels a side: %s",
    /* MsgCannotWriteOutput */ "cannot write the output video: %s",
    /* MsgCannotWriteStats */ "cannot write the statistics: %s",
    /* MsgCannotWriteReport */ "cannot write the report: %s",
    /* MsgNoFramePairs */ "there is no pair of frames to compare",
    /* MsgInterrupted */ "interrupted; no output was written",
    /* MsgNoVideoModule */ "cannot load the video support of brinmoss-diff: %s",
    /* MsgCannotCreateImage */ "cannot create the output image: %s",
    /* MsgCannotWriteImage */ "cannot write the output image: %s",
    /* MsgDamagedImage */ "the image is damaged: %s",
    /* MsgCannotCopyInput */ "cannot keep a copy of the input read from a pipe: %s",
    /* MsgCannotWriteStdout */ "cannot write to standard output",
    /* MsgOutOfMemory */ "memory ran out; no output was written",
    /* MsgTooLargeForMemory */ "not enough memory for %s: it needs %lld MiB, %lld MiB are available",
    /* MsgVideoNoFrame */ "not one frame of the video can be decoded: %s",
    /* MsgVideoNoMemory */ "not enough memory to open the video: %s",
    /* MsgVideoNoThread */ "the system refused a thread for decoding the video: %s",
    /* MsgVideoNoDescriptor */ "too many open files to open the video: %s",
    /* MsgVideoUnreadable */ "video %d cannot be read past frame %lld (a read or decoding error): %s",
    /* MsgVideoSizeChanged */
    "the frame size of video %d changes at frame %lld; a video whose size changes cannot be compared: %s",

    /* MsgSummaryIdentical */ "no frame differs: %lld frames compared (largest %.4f%%)",
    /* MsgSummaryIdenticalOne */ "no frame differs: %lld frame compared (largest %.4f%%)",
    /* MsgSummaryDiffer */ "%1$lld of %2$lld frames differ (largest %3$.4f%% at frame %4$lld)",
    /* MsgSummaryDifferOne */ "%1$lld of %2$lld frame differs (largest %3$.4f%% at frame %4$lld)",
    /* MsgSummaryRanges */ "; at %s",
    /* MsgSummaryMoreRanges */ " and %d more",
    /* MsgSummaryOffsetFound */ "; offset %+d found (mean %.4f%%)",
    /* MsgSummaryOffsetGiven */ "; offset %+d",
    /* MsgSummaryFpsMismatch */ "; frame rates differ (%s and %s fps), compared frame by frame",
    /* MsgSummaryLonger */ "; video %d is longer",
    /* MsgSummaryEndsFirst */ "; video %d ends first: %lld frames fewer than video %d",
    /* MsgSummaryEndsFirstOne */ "; video %d ends first: %lld frame fewer than video %d",
    /* MsgSummarySizesDiffer */
    "; the sizes differ: video 1 is %dx%d, video 2 %dx%d (--allow-size-mismatch compares the common area)",
    /* MsgSummarySizesAllowed */ "; sizes %dx%d and %dx%d: the common %dx%d area compared",
    /* MsgSummaryEndsEarly */ "; video %d ends early: %lld of the %lld frames its container announces",
    /* MsgSummaryUnmatched */ "; without a partner: %lld frames of video 1, %lld of video 2",
    /* MsgSummaryPairedByTime */ "; paired by presentation time",
    /* MsgSummaryIgnoredAll */ "; the ignored regions cover the whole compared area",
    /* MsgSummarySlightDifferences */
    "; most frames differ only slightly, as lossy re-encoding leaves them: a larger tolerance "
    "(-t %d) passes over that, --fail-above over what remains",
    /* MsgSummaryOutput */ "; output: %s",
    /* MsgSummaryReport */ "; report: %s",
    /* MsgSummaryShortOverlap */ "; offset %+d leaves only %lld frame pairs to compare",
    /* MsgSummaryShortOverlapOne */ "; offset %+d leaves only %lld frame pair to compare",
    /* MsgSummaryPsnr */ "; PSNR mean %.2f dB, lowest %.2f dB at frame %lld",
    /* MsgSummaryPsnrNone */ "; PSNR: every frame pair identical",
    /* MsgSummarySsim */ "; SSIM mean %.4f, lowest %.4f at frame %lld",
    /* MsgSummarySsimNone */ "; SSIM: no 8x8 window to measure",
    /* MsgSummaryGate */ "; %1$s failed on %2$lld frames, first at frame %3$lld%4$s",
    /* MsgSummaryGateOne */ "; %1$s failed on %2$lld frame, at frame %3$lld%4$s",
    /* MsgSummaryGateTime */ " (%s)",

    /* MsgProgress */ "%lld/%lld frames  %.1f fps  %s left",

    /* MsgBadShard */ "--shard takes I/N with 0 <= I < N, not: %s",
    /* MsgBatchTakesNoInputs */ "a batch takes its videos from the list, not from the command line: %s",
    /* MsgMergeAlone */ "--merge DIR takes no other options",
    /* MsgBatchNeedsBoth */ "a batch needs both --batch LIST and --out-dir DIR",
    /* MsgBatchOwnsOutputs */ "a batch writes every pair's statistics and page itself: %s cannot be used with --batch",
    /* MsgCannotReadList */ "cannot read the list: %s",
    /* MsgListNoColumns */ "the list's first row must name its columns, video1 and video2 among them: %s",
    /* MsgListUnknownColumn */ "the list names a column brinmoss-diff does not know: %s",
    /* MsgListFieldCount */ "line %d of the list has %d fields, its header %d",
    /* MsgListOpenQuote */ "line %d of the list opens a quoted field that never ends",
    /* MsgListNoVideo */ "line %d of the list names no video",
    /* MsgListBadName */ "line %d of the list: a name is a folder name (not empty, no / or control bytes, not starting with a dot, not a file of the batch): %s",
    /* MsgListNameTwice */ "line %d of the list: the name is given twice: %s",
    /* MsgListBadRange */ "line %d of the list: from and to are frame numbers of video 1, from below to: %s",
    /* MsgListRangesGap */ "line %d of the list: the rows of %s must cover one stretch of frames, each row's from the row before's to",
    /* MsgListPartsDiffer */ "line %d of the list: the rows of %s must all name the same two videos and each give a range",
    /* MsgListRangeOption */ "line %d of the list: a range (from, to) cannot be used with %s: frames paired by their content depend on every frame before them",
    /* MsgListControlByte */ "line %d of the list: a field holds a control byte (a NUL, a line break, a tab, an escape)",
    /* MsgBatchOwnsRanges */ "a batch takes its ranges from the list's from and to: %s cannot be used with --batch",
    /* MsgCannotCreateFolder */ "cannot create the folder: %s",
    /* MsgCannotWriteBatchFile */ "cannot write: %s",
    /* MsgCannotStartPair */ "cannot start the comparison: %s",
    /* MsgPairSignal */ "the comparison ended by signal %d",
    /* MsgPairNoOutcome */ "no result: shard %d/%d did not finish this pair",
    /* MsgShardLeftNothing */ "no result: shard %d/%d left nothing",
    /* MsgPairNoStats */ "no statistics: %s",
    /* MsgMergeNoBatch */ "no shard of a batch left its list in this folder: %s",
    /* MsgMergeMixed */ "this folder holds the shards of different batches: %s",
    /* MsgBatchFolderBusy */ "another batch or merge is using this folder: %s",
    /* MsgVideoChanged */ "the video changed while it was compared: %s",
    /* MsgBatchProgress */ "%lld/%lld pairs",
    /* MsgBatchInterrupted */ "interrupted; the pairs that had ended keep their results, the batch's files were not written",
    /* MsgBatchSummary */ "%lld pairs: %lld identical, %lld differing, %lld in trouble; index: %s",

    /* MsgFoldersNeedTwo */ "--out-dir without --batch compares two folders: EXPECTED_DIR ACTUAL_DIR --out-dir DIR",
    /* MsgFolderOnlyOption */ "%s is for two folders compared: EXPECTED_DIR ACTUAL_DIR --out-dir DIR",
    /* MsgAcceptWholeRun */ "--accept needs the whole comparison: it cannot be used with --shard",
    /* MsgCannotReadFolder */ "cannot read the folder: %s",
    /* MsgFolderBadName */ "a name in the folders is not well-formed UTF-8, holds a control character or a backslash, or is too long: %s",
    /* MsgFolderSummary */ "%lld files: %lld identical, %lld differing, %lld in trouble, %lld new, %lld deleted, %lld skipped; index: %s",
    /* MsgItemNew */ "new: %s has no counterpart in the expected folder",
    /* MsgItemDeleted */ "deleted: %s has no counterpart in the actual folder",
    /* MsgItemSkipped */ "skipped: neither a video nor a picture (links and special files are not followed)",
    /* MsgAcceptUpdated */ "accepted, updated: %s",
    /* MsgAcceptAdded */ "accepted, added: %s",
    /* MsgAcceptRemoved */ "accepted, removed: %s",
    /* MsgCannotAccept */ "cannot accept the changes, none was made: %s",

    /* MsgBadFrames */ "--frames takes FROM:TO, video 1's frames FROM (included) to TO (excluded), either may be left out: %s",
    /* MsgFramesNeedIndex */ "--frames cannot be used with %s: frames paired by their content depend on every frame before them",
    /* MsgFramesNeedVideos */ "--frames takes a range of two videos, not of a still image",
    /* MsgCannotWritePart */ "cannot write the part: %s",
    /* MsgPartUnreadable */ "the part is missing or unreadable: %s",
    /* MsgPartsDiffer */ "the parts of this pair were compared with other options or other videos: %s",
    /* MsgPartNotOfRow */ "the part is not of this row: other videos, other options, changed videos or other frames: %s",
};

// Each entry must take the same arguments, with the same types, as the English one at its index,
// since callers pass one argument list for both. Where Japanese needs another word order it uses
// numbered conversions: for 3 differing frames of 120, MsgSummaryDiffer receives 3 and then 120,
// and prints the 120 first through %2$lld. Within one format either all conversions are numbered
// or none is. Several singular texts repeat the plural wording, but they still need their own
// slot.
const char* const JapaneseTexts[MessageCount] = {
    /* MsgUsage */
    "使い方: brinmoss-diff [オプション] 動画1 動画2\n"
    "       brinmoss-diff [オプション] --batch LIST --out-dir DIR [--shard I/N]\n"
    "       brinmoss-diff [オプション] EXPECTED_DIR ACTUAL_DIR --out-dir DIR [--shard I/N]\n"
    "       brinmoss-diff --merge DIR\n"
    "2つの動画（または2枚の静止画）の異なる所を示します。|dB|+|dG|+|dR| が許容値より\n"
    "小さい画素は共通とみなして動画1の色のまま、それ以外は塗りつぶし色にします。\n"
    "サイズが違う入力は異なるとみなし（左上の共通部分は比べます）、短いほうの動画が\n"
    "終わると終わります。\n"
    "\n"
    "オプション:\n"
    "  -t, --tolerance N         許容値（既定 1: 完全に等しい画素だけが共通）\n"
    "  -c, --color RRGGBB        塗りつぶし色、#RRGGBB も可（既定 ff0000）\n"
    "  -o, --output FILE         差分動画を書き出す。静止画2枚なら .png も可\n"
    "      --codec FOURCC        差分動画のコーデック: MJPG（既定）または FFV1（可逆）\n"
    "      --stats FILE          フレームごとの統計と要約。- で標準出力。\n"
    "                            拡張子で CSV か JSON\n"
    "      --stats-format FMT    csv または json\n"
    "      --fail-above PERCENT  異なる画素の割合が PERCENT（0.5 や 0.5%）を超える\n"
    "                            フレームを異なるとみなす（既定 0。ほかの --fail\n"
    "                            オプションを指定したときはなし）\n"
    "      --fail-pixels-above N  異なる画素が N 個を超えるフレームを異なるとみなす\n"
    "      --fail-psnr-below DB  PSNR が DB 未満のフレームを異なるとみなす\n"
    "                            （--metrics psnr と同じく PSNR を測る）\n"
    "      --fail-ssim-below X   SSIM が X（0 から 1）未満のフレームを異なるとみなす\n"
    "                            （--metrics ssim と同じく SSIM を測る）\n"
    "      --ignore X,Y,W,H      異なるとみなさない領域。複数指定可\n"
    "      --offset N            動画1のフレーム i と動画2のフレーム i+N を比べる\n"
    "      --find-offset K       冒頭のフレームで -K から K までのずれを試し、\n"
    "                            最もよいものを使う\n"
    "      --allow-fps-mismatch  FPSが異なってもフレーム単位で比べる\n"
    "      --allow-length-mismatch  長さが異なっても共通の部分を比べる\n"
    "      --allow-size-mismatch  サイズが異なっても共通の部分を比べる\n"
    "      --report FILE         要約、差分のタイムライン、最も異なるフレームを\n"
    "                            まとめた HTML ページを書き出す\n"
    "      --report-frames N     ページに載せるフレームの数（既定 6）\n"
    "      --align               フレームを内容で対応させ、抜けや重複を越えて比べる。\n"
    "                            相手のないフレームは違いとみなす\n"
    "      --pair-by MODE        index（既定）: フレーム単位。time: 動画1の各フレームを\n"
    "                            同じ時刻に表示される動画2のフレームと比べる\n"
    "      --metrics LIST        psnr,ssim: フレームの組ごとの違いの大きさ（FFmpeg の\n"
    "                            psnr・ssim フィルタと同じ値）を統計・要約・レポートに加える\n"
    "      --frames FROM:TO      動画1のフレーム FROM から TO の手前までだけを比べる。\n"
    "                            どちらも省略可\n"
    "      --part FILE           この範囲の結果を一括処理のまとめのために残す\n"
    "  -q, --quiet               要約の行と進み具合を表示しない\n"
    "      --batch LIST          CSV のリスト（列 video1、video2、name、from、to）の組を\n"
    "                            すべて比べる。上のオプションは各組に効く。同じ name で\n"
    "                            動画1のフレームの範囲を持つ行は1つの比較の部分\n"
    "      --out-dir DIR         一括処理が NAME/stats.json、NAME/report.html、\n"
    "                            summary.json、junit.xml、index.html を書く所\n"
    "      --shard I/N           リストのデータ行 I、I+N、I+2N… だけを比べる\n"
    "      --merge DIR           シャードが DIR に残したものから一括処理のファイルを書く\n"
    "      --fail-on-new         2つのフォルダー: ACTUAL_DIR にだけあるファイルも失敗とする\n"
    "                            （EXPECTED_DIR にだけあるファイルは常に失敗）\n"
    "      --accept              2つのフォルダー: 比べた後、違うファイルと新規のファイルを\n"
    "                            ACTUAL_DIR から EXPECTED_DIR へ写し、削除されたものを消す。\n"
    "                            すべてかゼロか。変えたものを1行ずつ示す\n"
    "  -h, --help                この説明を表示する\n"
    "  -V, --version             版と、使っている FFmpeg・OpenCV・libpng の版を表示する\n"
    "\n"
    "終了ステータス:\n"
    "  0  異なるフレームなし\n"
    "  1  異なるフレームあり、またはサイズか長さが異なる（一括処理: 異なる組あり）\n"
    "     （2つのフォルダー: 異なるか削除されたファイルあり、--fail-on-new なら新規も）\n"
    "  2  問題あり: 入力か出力の失敗、またはコマンドラインの誤り\n"
    "     （一括処理: 問題のある組あり）\n",
    /* MsgVersion */ "brinmoss-diff %s\n",
    /* MsgTryHelp */ "（brinmoss-diff --help を参照）",

    /* MsgUnknownOption */ "不明なオプションです: %s",
    /* MsgMissingValue */ "%s には値が必要です",
    /* MsgBadNumber */ "%s には整数を指定してください: %s",
    /* MsgBadColor */ "色は16進数の RRGGBB か #RRGGBB で指定してください: %s",
    /* MsgBadRegion */ "領域は X,Y,W,H（W と H は 1 以上）で指定してください: %s",
    /* MsgBadPercent */ "割合は 0 から 100 までの数（%% を付けても可）で指定してください: %s",
    /* MsgBadPixelCount */ "--fail-pixels-above には 0 から 2^53 までの画素数を整数で指定してください: %s",
    /* MsgBadPsnrFloor */ "--fail-psnr-below には 0 から 1000 までの PSNR（dB）を指定してください: %s",
    /* MsgBadSsimFloor */ "--fail-ssim-below には 0 から 1 までの SSIM を指定してください: %s",
    /* MsgBadFourcc */ "コーデックは MJPG のような4文字で指定してください: %s",
    /* MsgBadStatsFormat */ "統計の形式は csv か json です: %s",
    /* MsgBadPairBy */ "--pair-by には index か time を指定してください: %s",
    /* MsgBadMetrics */ "--metrics には psnr と ssim をカンマ区切りで指定してください: %s",
    /* MsgAlignAndPairByTime */ "--align と --pair-by time は同時に指定できません",
    /* MsgNeedTwoInputs */ "動画（または静止画）を2つ指定してください",
    /* MsgOffsetAndFind */ "--offset と --find-offset は同時に指定できません",
    /* MsgPngNeedsStills */ "PNG に出力できるのは静止画2枚を比べるときだけです: %s",
    /* MsgSameFileTwice */ "同じファイルが2つの出力に指定されています: %s",
    /* MsgInputIsOutput */ "出力ファイルが入力と同じです: %s",
    /* MsgOnePipeTwice */ "一つのパイプが両方の入力に指定されています。パイプは一度しか読めません: %s",

    /* MsgCannotOpenVideo */ "動画を開けません: %s",
    /* MsgFrameRateMismatch */
    "2つの動画のFPSが異なるため処理を続行できません（%s と %s）。"
    "--allow-fps-mismatch でフレーム単位に比べます",
    /* MsgCannotCreateWriter */ "書き込み用動画の生成に失敗しますた: %s",
    /* MsgBadFrameSize */ "動画のフレームサイズが不正です: %s",
    /* MsgBadImageSize */ "画像の辺が 32768 画素を超えています: %s",
    /* MsgCannotWriteOutput */ "出力動画の書き込みに失敗しました: %s",
    /* MsgCannotWriteStats */ "統計の書き込みに失敗しました: %s",
    /* MsgCannotWriteReport */ "レポートの書き込みに失敗しました: %s",
    /* MsgNoFramePairs */ "比べるフレームの組がありません",
    /* MsgInterrupted */ "中断しました。出力は書き出していません",
    /* MsgNoVideoModule */ "brinmoss-diff の動画機能を読み込めません: %s",
    /* MsgCannotCreateImage */ "出力画像の生成に失敗しました: %s",
    /* MsgCannotWriteImage */ "出力画像の書き込みに失敗しました: %s",
    /* MsgDamagedImage */ "画像が壊れています: %s",
    /* MsgCannotCopyInput */ "パイプから読んだ入力の写しを保存できません: %s",
    /* MsgCannotWriteStdout */ "標準出力に書き込めません",
    /* MsgOutOfMemory */ "メモリが足りなくなりました。出力は書き出していません",
    /* MsgTooLargeForMemory */ "%s にはメモリが足りません: %lld MiB 必要ですが、使えるのは %lld MiB です",
    /* MsgVideoNoFrame */ "動画のフレームを1つも読み取れません: %s",
    /* MsgVideoNoMemory */ "メモリが足りないため動画を開けません: %s",
    /* MsgVideoNoThread */ "スレッドを作れないため動画を開けません: %s",
    /* MsgVideoNoDescriptor */ "開いているファイルが多すぎるため動画を開けません: %s",
    /* MsgVideoUnreadable */ "動画%dをフレーム%lldから先は読み取れません（読み込みまたはデコードのエラー）: %s",
    /* MsgVideoSizeChanged */
    "動画%dのフレーム%lldで大きさが変わります。途中で大きさが変わる動画は比べられません: %s",

    /* MsgSummaryIdentical */ "異なるフレームはありません: %lld フレームを比べました（最大 %.4f%%）",
    /* MsgSummaryIdenticalOne */ "異なるフレームはありません: %lld フレームを比べました（最大 %.4f%%）",
    /* MsgSummaryDiffer */ "%2$lld フレーム中 %1$lld フレームが異なります（最大 %3$.4f%%、フレーム %4$lld）",
    /* MsgSummaryDifferOne */ "%2$lld フレーム中 %1$lld フレームが異なります（最大 %3$.4f%%、フレーム %4$lld）",
    /* MsgSummaryRanges */ "、該当箇所 %s",
    /* MsgSummaryMoreRanges */ " ほか %d 箇所",
    /* MsgSummaryOffsetFound */ "、検出したずれ %+d（平均 %.4f%%）",
    /* MsgSummaryOffsetGiven */ "、ずれ %+d",
    /* MsgSummaryFpsMismatch */ "、FPSが異なる（%s と %s）のでフレーム単位で比べました",
    /* MsgSummaryLonger */ "、動画%dのほうが長いです",
    /* MsgSummaryEndsFirst */ "、動画%1$dが先に終わります（動画%3$dより%2$lldフレーム少ない）",
    /* MsgSummaryEndsFirstOne */ "、動画%1$dが先に終わります（動画%3$dより%2$lldフレーム少ない）",
    /* MsgSummarySizesDiffer */
    "、サイズが異なります: 動画1は%d×%d、動画2は%d×%d（--allow-size-mismatch で共通の部分を比べます）",
    /* MsgSummarySizesAllowed */ "、サイズ %d×%d と %d×%d: 共通の %d×%d を比べました",
    /* MsgSummaryEndsEarly */ "、動画%1$dは途中で終わります（コンテナの示す%3$lldフレームのうち%2$lldフレーム）",
    /* MsgSummaryUnmatched */ "、相手のないフレーム: 動画1 %lld、動画2 %lld",
    /* MsgSummaryPairedByTime */ "、表示時刻で対応させました",
    /* MsgSummaryIgnoredAll */ "、無視する領域が比べる範囲全体を覆っています",
    /* MsgSummarySlightDifferences */
    "、ほとんどのフレームの違いはわずかです（非可逆の再エンコードでよく起きます）。"
    "大きめの許容値（-t %d）でこれを無視し、残りは --fail-above で無視できます",
    /* MsgSummaryOutput */ "、出力: %s",
    /* MsgSummaryReport */ "、レポート: %s",
    /* MsgSummaryShortOverlap */ "、ずれ %+d で比べられるフレームの組は %lld 組だけです",
    /* MsgSummaryShortOverlapOne */ "、ずれ %+d で比べられるフレームの組は %lld 組だけです",
    /* MsgSummaryPsnr */ "、PSNR 平均 %.2f dB・最低 %.2f dB（フレーム %lld）",
    /* MsgSummaryPsnrNone */ "、PSNR: どのフレームの組も同一です",
    /* MsgSummarySsim */ "、SSIM 平均 %.4f・最低 %.4f（フレーム %lld）",
    /* MsgSummarySsimNone */ "、SSIM: 測れる 8×8 の窓がありません",
    /* MsgSummaryGate */ "、%1$s で不合格のフレーム %2$lld（最初はフレーム %3$lld%4$s）",
    /* MsgSummaryGateOne */ "、%1$s で不合格のフレーム %2$lld（フレーム %3$lld%4$s）",
    /* MsgSummaryGateTime */ "、%s",

    /* MsgProgress */ "%lld/%lld フレーム  %.1f fps  残り %s",

    /* MsgBadShard */ "--shard には 0 ≤ I < N の I/N を指定してください: %s",
    /* MsgBatchTakesNoInputs */ "一括処理の動画はリストから取ります。コマンド行には指定できません: %s",
    /* MsgMergeAlone */ "--merge DIR には他のオプションを指定できません",
    /* MsgBatchNeedsBoth */ "一括処理には --batch LIST と --out-dir DIR の両方が必要です",
    /* MsgBatchOwnsOutputs */ "一括処理は各組の統計とページを自分で書きます。--batch と %s は一緒に使えません",
    /* MsgCannotReadList */ "リストを読めません: %s",
    /* MsgListNoColumns */ "リストの1行目には列名（video1 と video2 を含む）が必要です: %s",
    /* MsgListUnknownColumn */ "リストに brinmoss-diff の知らない列があります: %s",
    /* MsgListFieldCount */ "リストの%d行目の項目は%d個ですが、見出しは%d個です",
    /* MsgListOpenQuote */ "リストの%d行目の引用符で囲んだ項目が閉じていません",
    /* MsgListNoVideo */ "リストの%d行目に動画がありません",
    /* MsgListBadName */ "リストの%d行目: 名前はフォルダー名です（空でなく、/ や制御文字を含まず、点で始まらず、一括処理のファイル名でないもの）: %s",
    /* MsgListNameTwice */ "リストの%d行目: 同じ名前が2回あります: %s",
    /* MsgListBadRange */ "リストの%d行目: from と to は動画1のフレーム番号で、from は to より小さくしてください: %s",
    /* MsgListRangesGap */ "リストの%d行目: %s の行は切れ目なく続く範囲にしてください（各行の from は前の行の to）",
    /* MsgListPartsDiffer */ "リストの%d行目: %s の行はどれも同じ2つの動画を指し、範囲を持つ必要があります",
    /* MsgListRangeOption */ "リストの%d行目: 範囲（from、to）は %s と一緒に使えません。内容で対応させるフレームはそれより前のすべてのフレームで決まります",
    /* MsgListControlByte */ "リストの%d行目: 欄に制御文字（NUL、改行、タブ、エスケープ）があります",
    /* MsgBatchOwnsRanges */ "一括処理は範囲をリストの from と to から取ります。--batch と %s は一緒に使えません",
    /* MsgCannotCreateFolder */ "フォルダーを作れません: %s",
    /* MsgCannotWriteBatchFile */ "書き込めません: %s",
    /* MsgCannotStartPair */ "比較を始められません: %s",
    /* MsgPairSignal */ "比較はシグナル%dで終わりました",
    /* MsgPairNoOutcome */ "結果がありません: シャード %d/%d はこの組を終えませんでした",
    /* MsgShardLeftNothing */ "結果がありません: シャード %d/%d は何も残しませんでした",
    /* MsgPairNoStats */ "統計がありません: %s",
    /* MsgMergeNoBatch */ "このフォルダーには一括処理のシャードが残したリストがありません: %s",
    /* MsgMergeMixed */ "このフォルダーには別々の一括処理のシャードがあります: %s",
    /* MsgBatchFolderBusy */ "別の一括処理か結合がこのフォルダーを使っています: %s",
    /* MsgVideoChanged */ "比べている間に動画が変わりました: %s",
    /* MsgBatchProgress */ "%lld/%lld 組",
    /* MsgBatchInterrupted */ "中断しました。終わった組の結果は残り、一括処理のファイルは書いていません",
    /* MsgBatchSummary */ "%lld 組: 同じ %lld、違う %lld、問題 %lld。一覧: %s",

    /* MsgFoldersNeedTwo */ "--batch なしの --out-dir は2つのフォルダーを比べます: EXPECTED_DIR ACTUAL_DIR --out-dir DIR",
    /* MsgFolderOnlyOption */ "%s は2つのフォルダーを比べるときのものです: EXPECTED_DIR ACTUAL_DIR --out-dir DIR",
    /* MsgAcceptWholeRun */ "--accept には比較の全体が必要です。--shard とは同時に指定できません",
    /* MsgCannotReadFolder */ "フォルダーを読めません: %s",
    /* MsgFolderBadName */ "フォルダー内の名前が正しい UTF-8 でないか、制御文字かバックスラッシュを含むか、長すぎます: %s",
    /* MsgFolderSummary */ "%lld ファイル: 同じ %lld、違う %lld、問題 %lld、新規 %lld、削除 %lld、対象外 %lld。一覧: %s",
    /* MsgItemNew */ "新規: %s に対応するものが期待側のフォルダーにありません",
    /* MsgItemDeleted */ "削除: %s に対応するものが実際側のフォルダーにありません",
    /* MsgItemSkipped */ "対象外: 動画でも画像でもありません（リンクと特殊ファイルはたどりません）",
    /* MsgAcceptUpdated */ "受け入れ、更新: %s",
    /* MsgAcceptAdded */ "受け入れ、追加: %s",
    /* MsgAcceptRemoved */ "受け入れ、削除: %s",
    /* MsgCannotAccept */ "変更を受け入れられません。何も変えていません: %s",

    /* MsgBadFrames */ "--frames には FROM:TO（動画1のフレーム FROM から TO の手前まで。どちらも省略可）を指定してください: %s",
    /* MsgFramesNeedIndex */ "--frames は %s と一緒に使えません。内容で対応させるフレームはそれより前のすべてのフレームで決まります",
    /* MsgFramesNeedVideos */ "--frames で範囲を取れるのは2つの動画で、静止画ではありません",
    /* MsgCannotWritePart */ "部分の結果を書き込めません: %s",
    /* MsgPartUnreadable */ "部分の結果がないか、読めません: %s",
    /* MsgPartsDiffer */ "この組の部分は別のオプションか別の動画で比べられています: %s",
    /* MsgPartNotOfRow */ "部分の結果がこの行のものではありません（別の動画、別のオプション、変わった動画、別のフレーム）: %s",
};

// Indexed by ReportTextId, in the enum's order, under the same rules as the message tables. The
// rule texts are fragments: RptRuleShare with "0.5" gives "more than 0.5% of its pixels differ
// (--fail-above)", RptRuleOr has the spaces to join two of them, and RptVerdictRule takes the
// result as its %s. A percent sign inside that argument does no harm, because printf does not scan
// its arguments for conversions.
const char* const EnglishReportTexts[ReportTextCount] = {
    /* RptTitle */ "brinmoss-diff: %s and %s",
    /* RptHeading */ "Where the two videos differ",
    /* RptHeadingImages */ "Where the two images differ",
    /* RptVerdictDiffer */ "%lld of %lld frames differ",
    /* RptVerdictDifferOne */ "%lld of %lld frame differs",
    /* RptVerdictSame */ "No frame differs: %lld frames compared",
    /* RptVerdictSameOne */ "No frame differs: %lld frame compared",
    /* RptVerdictRule */ "A frame differs when %s. Exit status %d.",
    /* RptRuleShare */ "more than %s%% of its pixels differ (--fail-above)",
    /* RptRulePixels */ "more than %s of its pixels differ (--fail-pixels-above)",
    /* RptRulePsnr */ "its PSNR is below %s dB (--fail-psnr-below)",
    /* RptRuleSsim */ "its SSIM is below %s (--fail-ssim-below)",
    /* RptRuleOr */ " or ",
    /* RptSummary */ "Summary",
    /* RptVideo1 */ "Video 1",
    /* RptVideo2 */ "Video 2",
    /* RptFile */ "File",
    /* RptFrameSize */ "Frame size",
    /* RptFrameRate */ "Frame rate",
    /* RptLength */ "Length",
    /* RptStill */ "still image",
    /* RptFramesLength */ "%lld frames (%s)",
    /* RptFramesOnly */ "%lld frames",
    /* RptAtLeast */ "at least %s",
    /* RptTolerance */ "Tolerance",
    /* RptToleranceValue */ "%d (a pixel differs when |dB|+|dG|+|dR| is not below it)",
    /* RptFillColour */ "Fill colour",
    /* RptOffset */ "Offset",
    /* RptOffsetFound */ "%+d frames, found by --find-offset %d (mean share %.4f%%)",
    /* RptOffsetGiven */ "%+d frames",
    /* RptComparedArea */ "Compared area",
    /* RptComparedAreaValue */ "%d × %d from the top left, %lld pixels outside the ignored regions",
    /* RptIgnored */ "Ignored regions",
    /* RptNone */ "none",
    /* RptFramesCompared */ "Frames compared",
    /* RptFramesDiffering */ "Frames differing",
    /* RptLargestShare */ "Largest share",
    /* RptLargestShareValue */ "%.4f%% at frame %lld (%s)",
    /* RptRanges */ "Differing ranges",
    /* RptMoreRanges */ "and %d more",
    /* RptFpsMismatch */ "The frame rates differ (%s and %s fps): compared frame by frame.",
    /* RptSizesDiffer */
    "The sizes differ (%d × %d and %d × %d), which counts as a difference; the common %d × %d area is compared.",
    /* RptSizesAllowed */ "The sizes differ (%d × %d and %d × %d): only the common %d × %d area counts (--allow-size-mismatch).",
    /* RptUnmatched */ "Without a partner (they count as differences): %lld frames of video 1, %lld of video 2.",
    /* RptUnmatchedMark */ "no partner",
    /* RptTimeline */ "Timeline",
    /* RptTimelineNote */ "Each column shows the smallest and the largest share of %s frames.",
    /* RptShareAxis */ "differing pixels",
    /* RptTimeAxis */ "time",
    /* RptFrameAxis */ "frame",
    /* RptDifferingRange */ "differing range",
    /* RptMostDiffering */ "The frames that differ most",
    /* RptStillPair */ "The two images",
    /* RptNoDifferingPixels */ "No frame has a differing pixel.",
    /* RptLeftOut */ "%d more frames were left out to keep this page small.",
    /* RptOpenHint */ "Click a frame to see it larger.",
    /* RptDifference */ "Difference",
    /* RptFrameCaption */ "Frame %lld at %s: %.4f%% (%lld pixels)",
    /* RptFrame2Caption */ "video 2: frame %lld at %s",
    /* RptNotDiffering */ "does not count as differing",
    /* RptBox */ "box %d,%d %d × %d",
    /* RptSideBySide */ "Side by side",
    /* RptFlip */ "Flip",
    /* RptOverlay */ "Overlay",
    /* RptClose */ "Close",
    /* RptPrevious */ "Previous",
    /* RptNext */ "Next",
    /* RptFlipHint */ "Click the picture or press Space to swap video 1 and video 2.",
    /* RptOverlayHint */ "The difference over video 1:",
    /* RptKeysHint */ "Keys: 1 2 3 views, Space flip, ← → frames, Esc close",
    /* RptMadeBy */ "Made by brinmoss-diff %s.",
    /* RptMetricValue */ "mean %s, lowest %s at frame %lld (%s)",
    /* RptPsnrNone */ "identical pixels, no finite value",
    /* RptSsimNone */ "no 8×8 window to measure",
    /* RptPsnrLine */ "PSNR (dB, right axis)",
    /* RptSsimLine */ "SSIM (right axis)",
    /* RptBatchTitle */ "brinmoss-diff: %lld pairs",
    /* RptBatchCounts */ "%lld identical, %lld differing, %lld in trouble",
    /* RptBatchPair */ "Pair",
    /* RptBatchVerdict */ "Verdict",
    /* RptBatchIdentical */ "identical",
    /* RptBatchDiffers */ "differs",
    /* RptBatchTrouble */ "trouble",
    /* RptBatchSummaryLine */ "Summary",
    /* RptBatchNew */ "new",
    /* RptBatchDeleted */ "deleted",
    /* RptBatchSkipped */ "skipped",
    /* RptBatchItemCounts */ "%lld new, %lld deleted, %lld skipped",
    /* RptBatchFilter */ "Name contains",
    /* RptBatchAllStatuses */ "every status",
    /* RptBatchTopFolder */ "(top folder)",
    /* RptBatchWorstFrame */ "the frame that differs most",
    /* RptDifferenceShows */ "Differences:",
    /* RptFillColourView */ "in the fill colour",
    /* RptMarkedView */ "marked on grey",
};

// The rule fragments are phrased to stand directly before the noun that RptVerdictRule puts after
// its %s, so a new rule has to end in a form that can modify that noun. The English fragments
// follow "when" instead; translating one word for word would break the sentence. RptVerdictDiffer
// swaps its two counts with numbered conversions, while the caller's argument order stays the
// same.
const char* const JapaneseReportTexts[ReportTextCount] = {
    /* RptTitle */ "brinmoss-diff: %s と %s",
    /* RptHeading */ "2つの動画の異なる所",
    /* RptHeadingImages */ "2つの画像の異なる所",
    /* RptVerdictDiffer */ "%2$lld フレーム中 %1$lld フレームが異なります",
    /* RptVerdictDifferOne */ "%2$lld フレーム中 %1$lld フレームが異なります",
    /* RptVerdictSame */ "異なるフレームはありません（%lld フレームを比べました）",
    /* RptVerdictSameOne */ "異なるフレームはありません（%lld フレームを比べました）",
    /* RptVerdictRule */ "%sフレームを異なるとみなします。終了ステータス %d。",
    /* RptRuleShare */ "異なる画素の割合が %s%% を超える（--fail-above）",
    /* RptRulePixels */ "異なる画素が %s 個を超える（--fail-pixels-above）",
    /* RptRulePsnr */ "PSNR が %s dB 未満の（--fail-psnr-below）",
    /* RptRuleSsim */ "SSIM が %s 未満の（--fail-ssim-below）",
    /* RptRuleOr */ "か、",
    /* RptSummary */ "概要",
    /* RptVideo1 */ "動画1",
    /* RptVideo2 */ "動画2",
    /* RptFile */ "ファイル",
    /* RptFrameSize */ "フレームサイズ",
    /* RptFrameRate */ "フレームレート",
    /* RptLength */ "長さ",
    /* RptStill */ "静止画",
    /* RptFramesLength */ "%lld フレーム（%s）",
    /* RptFramesOnly */ "%lld フレーム",
    /* RptAtLeast */ "%s 以上",
    /* RptTolerance */ "許容値",
    /* RptToleranceValue */ "%d（|dB|+|dG|+|dR| がこれより小さくない画素を異なるとみなす）",
    /* RptFillColour */ "塗りつぶし色",
    /* RptOffset */ "ずれ",
    /* RptOffsetFound */ "%+d フレーム（--find-offset %d で検出、平均 %.4f%%）",
    /* RptOffsetGiven */ "%+d フレーム",
    /* RptComparedArea */ "比べた範囲",
    /* RptComparedAreaValue */ "左上から %d × %d、無視する領域を除いて %lld 画素",
    /* RptIgnored */ "無視する領域",
    /* RptNone */ "なし",
    /* RptFramesCompared */ "比べたフレーム数",
    /* RptFramesDiffering */ "異なるフレーム数",
    /* RptLargestShare */ "最大の割合",
    /* RptLargestShareValue */ "%.4f%%（フレーム %lld、%s）",
    /* RptRanges */ "異なる範囲",
    /* RptMoreRanges */ "ほか %d 箇所",
    /* RptFpsMismatch */ "FPSが異なる（%s と %s）のでフレーム単位で比べました。",
    /* RptSizesDiffer */ "サイズが異なります（%d × %d と %d × %d）。異なるものとみなし、共通の %d × %d を比べました。",
    /* RptSizesAllowed */ "サイズが異なります（%d × %d と %d × %d）。共通の %d × %d だけを比べました（--allow-size-mismatch）。",
    /* RptUnmatched */ "相手のないフレーム（異なるものとして数えます）: 動画1 %lld、動画2 %lld。",
    /* RptUnmatchedMark */ "相手なし",
    /* RptTimeline */ "タイムライン",
    /* RptTimelineNote */ "1列に %s フレームの最小と最大の割合を示します。",
    /* RptShareAxis */ "異なる画素",
    /* RptTimeAxis */ "時間",
    /* RptFrameAxis */ "フレーム",
    /* RptDifferingRange */ "異なる範囲",
    /* RptMostDiffering */ "最も異なるフレーム",
    /* RptStillPair */ "2枚の画像",
    /* RptNoDifferingPixels */ "異なる画素のあるフレームはありません。",
    /* RptLeftOut */ "ページを小さく保つため、ほか %d フレームは載せていません。",
    /* RptOpenHint */ "フレームをクリックすると拡大して表示します。",
    /* RptDifference */ "差分",
    /* RptFrameCaption */ "フレーム %lld（%s）: %.4f%%（%lld 画素）",
    /* RptFrame2Caption */ "動画2: フレーム %lld（%s）",
    /* RptNotDiffering */ "異なるとはみなされません",
    /* RptBox */ "範囲 %d,%d %d × %d",
    /* RptSideBySide */ "並べて表示",
    /* RptFlip */ "切り替え",
    /* RptOverlay */ "重ねる",
    /* RptClose */ "閉じる",
    /* RptPrevious */ "前へ",
    /* RptNext */ "次へ",
    /* RptFlipHint */ "画像をクリックするかスペースキーで動画1と動画2を切り替えます。",
    /* RptOverlayHint */ "動画1に重ねた差分:",
    /* RptKeysHint */ "キー: 1 2 3 表示の切り替え、スペース 切り替え、← → フレーム、Esc 閉じる",
    /* RptMadeBy */ "brinmoss-diff %s で作成。",
    /* RptMetricValue */ "平均 %s、最低 %s（フレーム %lld、%s）",
    /* RptPsnrNone */ "画素が同一で有限値なし",
    /* RptSsimNone */ "測れる 8×8 の窓なし",
    /* RptPsnrLine */ "PSNR（dB、右の軸）",
    /* RptSsimLine */ "SSIM（右の軸）",
    /* RptBatchTitle */ "brinmoss-diff: %lld 組",
    /* RptBatchCounts */ "同じ %lld、違う %lld、問題 %lld",
    /* RptBatchPair */ "組",
    /* RptBatchVerdict */ "結果",
    /* RptBatchIdentical */ "同じ",
    /* RptBatchDiffers */ "違う",
    /* RptBatchTrouble */ "問題",
    /* RptBatchSummaryLine */ "要約",
    /* RptBatchNew */ "新規",
    /* RptBatchDeleted */ "削除",
    /* RptBatchSkipped */ "対象外",
    /* RptBatchItemCounts */ "新規 %lld、削除 %lld、対象外 %lld",
    /* RptBatchFilter */ "名前に含む文字",
    /* RptBatchAllStatuses */ "すべての結果",
    /* RptBatchTopFolder */ "（最上位のフォルダー）",
    /* RptBatchWorstFrame */ "最も異なるフレーム",
    /* RptDifferenceShows */ "差分の表示：",
    /* RptFillColourView */ "塗りつぶし色",
    /* RptMarkedView */ "灰色の上に印",
};

// The system's reasons for the errors a file most often meets, in both languages; others
// take strerror's text.
struct SystemReasonTexts {
    // A positive errno value, or the program's own NotRegularFileError. FFmpeg's negated form has
    // to be turned positive before it is looked up here.
    int Error;
    // Plain text, not a printf format: it is appended to a message that has already been
    // formatted. Both languages are string literals, so callers may keep the pointer and must not
    // free it.
    const char* English;
    const char* Japanese;
};

// Searched from the top, and the first match wins, so no two rows may share a value. That also
// applies to the last row: NotRegularFileError is not one of the system's names and has to stay
// apart from every errno value above it.
const SystemReasonTexts SystemReasons[] = {
    {ENOSPC, "no space left on the device", "ディスクの空き容量がありません"},
    {EROFS, "read-only file system", "読み取り専用のファイルシステムです"},
    {EACCES, "permission denied", "アクセスが許可されていません"},
    {EPERM, "operation not permitted", "操作が許可されていません"},
    {ENOENT, "no such file or folder", "そのようなファイルやフォルダはありません"},
    {EISDIR, "is a folder", "フォルダです"},
    {ENOTDIR, "not a folder", "フォルダではありません"},
    {EEXIST, "the file exists already", "ファイルがすでにあります"},
    {EMFILE, "too many open files", "開いているファイルが多すぎます"},
    {ENFILE, "too many open files in the system", "システム全体で開いているファイルが多すぎます"},
    {ENOMEM, "not enough memory", "メモリが足りません"},
    {EIO, "input/output error", "入出力エラーです"},
    {EDQUOT, "disk quota exceeded", "ディスク使用量の上限を超えています"},
    {ENAMETOOLONG, "file name too long", "ファイル名が長すぎます"},
    {ELOOP, "too many levels of symbolic links", "シンボリックリンクの階層が多すぎます"},
    {EFBIG, "file too large", "ファイルが大きすぎます"},
    {ENXIO, "no such device or address", "そのようなデバイスやアドレスはありません"},
    {EPIPE, "the reading end of the pipe is closed", "パイプの読み手が閉じています"},
    {NotRegularFileError, "not a regular file", "通常のファイルではありません"},
};

// FFmpeg's reasons for not opening a file, in the program's words; others take FFmpeg's text.
struct VideoLibraryReasonTexts {
    // One of FFmpeg's tagged codes, which are negative numbers built from four bytes. AVERROR_EOF,
    // for instance, is -541478725, far below the range of negated errno values.
    int Error;
    const char* English;
    const char* Japanese;
};

// Only tagged codes belong here. A negated errno value such as AVERROR(ENOENT) would never be
// reached, because VideoLibraryReason hands those to SystemReason before it searches this table;
// their wording goes into SystemReasons.
const VideoLibraryReasonTexts VideoLibraryReasons[] = {
    {AVERROR_INVALIDDATA, "invalid data found when processing input", "入力の処理中に不正なデータが見つかりました"},
    {AVERROR_DECODER_NOT_FOUND, "no decoder for its codec", "そのコーデックのデコーダーがありません"},
    {AVERROR_DEMUXER_NOT_FOUND, "no reader for its format", "その形式を読み取る機能がありません"},
    {AVERROR_STREAM_NOT_FOUND, "it holds no video stream", "映像のストリームがありません"},
    {AVERROR_PROTOCOL_NOT_FOUND, "no such protocol", "そのプロトコルはありません"},
    {AVERROR_EOF, "it ends before its first frame", "最初のフレームより前で終わっています"},
    {AVERROR_PATCHWELCOME, "a feature FFmpeg does not implement", "FFmpeg が実装していない機能です"},
};

// English until ChooseMessageLanguage finds a Japanese locale.
const char* const* ChosenTexts = EnglishTexts;
// Always switched together with ChosenTexts. MessagesInJapanese looks at the other pointer only,
// so setting one alone would mix languages between the report and the rest. Neither pointer is
// guarded by a lock, so the language has to be settled before other threads read texts.
const char* const* ChosenReportTexts = EnglishReportTexts;

// The common end of every error line written here. It expects one finished message without a line
// end: a text of several lines, such as the usage, would come out as one line with a visible \n at
// each break.
void PrintLine(const std::string& message)
{
    // The line end is added after the escaping, since EscapeControlBytes would otherwise turn it
    // into a backslash and an n. Escaping the whole message, and not each argument, covers paths,
    // option values and system texts alike, wherever the format places them.
    std::string line = "brinmoss-diff: " + EscapeControlBytes(message) + "\n";
    // The prefix, message and line end go out in a single call, so output from another thread of
    // this program cannot land between them.
    std::fputs(line.c_str(), stderr);
}


// Takes a va_list because a variadic function cannot pass its "..." on to another one. PrintError
// and PrintArgumentError each start the list, call this and end the list; they differ only in the
// flag.
void PrintErrorLine(MessageId id, va_list values, bool withHelpHint)
{
    // This uses up the list. Nothing may read an argument from it afterwards, here or in the
    // caller, whose only remaining duty is va_end.
    std::string message = FormatText(Text(id), values);
    // The hint is added to the finished text, so it is never read as a format. It brings its own
    // separator: a leading space in English, full-width brackets in Japanese. A missing value for
    // --codec ends up as "brinmoss-diff: --codec needs a value (see brinmoss-diff --help)".
    if (withHelpHint)
        message += Text(MsgTryHelp);
    PrintLine(message);
}

}  // namespace

// Formats in two passes, one to measure and one to write, so the result has no fixed limit and
// nothing is cut off. The caller starts and ends the list and cannot reuse it after the call,
// because the second pass reads it. The arguments must fit the format; as the format is a run-time
// value, the compiler has no chance to check them.
std::string FormatText(const char* format, va_list values)
{
    va_list copy;
    // vsnprintf leaves the list it reads in an indeterminate state, so the measuring pass gets a
    // copy and the writing pass the original. Using one list for both would read arguments from
    // the wrong place on common 64-bit systems.
    va_copy(copy, values);
    // With no buffer and size 0 nothing is written; the return value is the length the full text
    // would have, without its terminator. "%s needs a value" with "--codec" gives 7 + 14 = 21.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    // Each va_copy needs its own va_end in the same function. The original list is left for the
    // caller to end.
    va_end(copy);
    // A negative length reports a formatting error. It is treated like an empty text, so it is
    // never converted into a huge unsigned size.
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    // The extra 1 is for the terminator, which vsnprintf always writes. It falls on the string's
    // own terminating position and replaces a zero with a zero. For a length of 21 the size passed
    // is 22; passing 21 would lose the last character.
    if (length > 0)
        std::vsnprintf(&text[0], size_t(length) + 1, format, values);
    return text;
}

// Formats a message in the chosen language and returns it as a string, neither printed nor
// escaped, so a file name in it keeps its control bytes. The arguments must match the table entry
// exactly: a count for %lld has to be a long long, because a plain int there is undefined
// behaviour that no compiler warning will point out.
std::string MessageText(MessageId id, ...)
{
    va_list values;
    va_start(values, id);
    // Text must return a real format here. For entries without conversions the argument list is
    // simply empty.
    std::string text = FormatText(Text(id), values);
    va_end(values);
    return text;
}

// Chooses the language for messages and report from the environment alone, without calling
// setlocale. Number formatting therefore does not change with the language. It can be called
// again: each way out sets both pointers, so an earlier choice never lingers.
void ChooseMessageLanguage()
{
    // POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG; an empty one is unset.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The order of the names is the order of precedence, because the loop returns at the first
    // variable that has a value.
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // The first non-empty variable decides even when it does not name Japanese: LC_ALL=C with
        // LANG=ja_JP.UTF-8 gives English, and LANG is never looked at. An empty LC_ALL is passed
        // over, and the next name gets its turn.
        if (value && *value) {
            // Only the first two letters are compared, so "ja", "ja_JP" and "ja_JP.UTF-8" all
            // select Japanese. The encoding after the dot has no influence: the texts are not
            // converted to it.
            bool japanese = std::strncmp(value, "ja", 2) == 0;
            ChosenTexts = japanese ? JapaneseTexts : EnglishTexts;
            ChosenReportTexts = japanese ? JapaneseReportTexts : EnglishReportTexts;
            return;
        }
    }
    // Reached when none of the three variables has a value. Assigning English again matters if an
    // earlier call had chosen Japanese.
    ChosenTexts = EnglishTexts;
    ChosenReportTexts = EnglishReportTexts;
}

// Returns the raw table entry, which for most ids is a format still to be filled in. The pointer
// leads to static text and stays valid for the whole run, even if the language changes later. The
// id is not checked, so it must be a real message and not MessageCount.
const char* Text(MessageId id)
{
    return ChosenTexts[id];
}

// The report's counterpart of Text, with its own enum and tables; the two kinds of id are not
// interchangeable, as each indexes a different array. The entry comes back unformatted, so the
// caller has to fill in the conversions and turn each %% into a single sign by formatting it.
const char* ReportText(ReportTextId id)
{
    return ChosenReportTexts[id];
}

// Compares table addresses, so no separate language flag can fall out of step with the texts. The
// reason lookups and the choice of brackets around a reason depend on it.
bool MessagesInJapanese()
{
    return ChosenTexts == JapaneseTexts;
}

// Prints one error line without the hint about --help, which suits failures the command line did
// not cause. It only prints: it neither ends the program nor sets an exit status, so the caller
// still has to act on the failure. The arguments follow the same type rules as those of
// MessageText.
void PrintError(MessageId id, ...)
{
    va_list values;
    va_start(values, id);
    PrintErrorLine(id, values, false);
    va_end(values);
}

// Gives the reason for an errno value in the chosen language. Values from the table come back as
// static literals; for others the result belongs to strerror, so callers should use or copy the
// text before asking for the next one.
const char* SystemReason(int systemError)
{
    // A linear search is enough, as the table is short and is read only when something has failed.
    for (const SystemReasonTexts& reason : SystemReasons)
        if (reason.Error == systemError)
            return MessagesInJapanese() ? reason.Japanese : reason.English;
    // This text follows the C library's locale and not the program's choice, so an error missing
    // from the table may show an English reason inside a Japanese line. The buffer behind it can
    // be overwritten by the next strerror call.
    return std::strerror(systemError);
}

// Explains a negative FFmpeg code without calling FFmpeg. The range test comes first and separates
// the two kinds: on Linux AVERROR(ENOENT) is -2, which becomes SystemReason(2) and "no such file
// or folder", while the tagged codes lie far below -4096 and go on to the table. Zero and positive
// values match neither and give null.
const char* VideoLibraryReason(int libraryError)
{
    // FFmpeg's codes for the system's errors are the negated errno values.
    if (libraryError < 0 && libraryError > -4096)
        return SystemReason(-libraryError);
    // The codes are compared as they are, sign included, because the table is filled from the same
    // AVERROR macros.
    for (const VideoLibraryReasonTexts& reason : VideoLibraryReasons)
        if (reason.Error == libraryError)
            return MessagesInJapanese() ? reason.Japanese : reason.English;
    // Null means that the program has no words of its own for this code. Callers must be ready for
    // it; PrintFileErrorWithReason accepts it as a reason and then prints none.
    return nullptr;
}

// Prints a message about one file, followed by the reason in brackets if there is one:
// "brinmoss-diff: cannot open video: a.mp4 (permission denied)". The id has to name a text with a
// single %s, since the path is the only argument passed; one with a %d or a second %s would read
// an argument that is not there.
void PrintFileErrorWithReason(MessageId id, const char* path, const char* reason)
{
    char message[8192];
    // snprintf ends the text within the buffer, so an extremely long path is cut short and cannot
    // overrun it. A null path is replaced by an empty string, because %s must not be given a null
    // pointer.
    std::snprintf(message, sizeof message, Text(id), path ? path : "");
    // From here on the text is a growing string, so the reason is added in full even when the path
    // filled the buffer.
    std::string line = message;
    // Null and empty reasons both leave the brackets out. Japanese uses full-width brackets with
    // no space before them. The reason is joined on after the formatting, so a percent sign in it
    // is printed as it is.
    if (reason && *reason)
        line += std::string(MessagesInJapanese() ? "（" : " (") + reason + (MessagesInJapanese() ? "）" : ")");
    PrintLine(line);
}

// The variant for errno values; 0 means that no reason is known and prints the message alone.
// Callers need to save errno right after the call that failed, since any library call in between
// may change it. FFmpeg's codes do not belong here: they go through VideoLibraryReason and
// PrintFileErrorWithReason.
void PrintFileError(MessageId id, const char* path, int systemError)
{
    PrintFileErrorWithReason(id, path, systemError != 0 ? SystemReason(systemError) : nullptr);
}

// Makes control characters visible so that text from file names or arguments stays on one line and
// cannot steer a terminal. Other bytes are copied unchanged, including those of multi-byte UTF-8
// characters, so Japanese text survives. The result is for reading and not for decoding: a
// backslash is not escaped itself, so a name holding a real line feed and one holding a backslash
// and an n look the same.
std::string EscapeControlBytes(const std::string& text)
{
    std::string escaped;
    for (size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, in which case the bytes of UTF-8 letters would be negative,
        // fail the test against 0x20 and be escaped as controls.
        unsigned char byte = (unsigned char)text[i];
        // U+0080 to U+009F in UTF-8: C1 controls, which some terminals act on as escapes.
        bool c1Control = byte == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80
                      && (unsigned char)text[i + 1] <= 0x9f;
        if (byte >= 0x20 && byte != 0x7f && !c1Control) {
            escaped += char(byte);
            continue;
        }
        // The three controls most likely to occur get their familiar short forms; the rest are
        // written in hexadecimal.
        if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else {
            // For a C1 control the index moves on to the second byte, so the pair is replaced as a
            // whole and no lone continuation byte is left in the output. That byte is already the
            // code point: c2 contributes 0x80 and 9b contributes 0x1b, together 0x9b.
            unsigned value = c1Control ? (unsigned char)text[++i] : byte;
            char hex[8];
            std::snprintf(hex, sizeof hex, c1Control ? "\\u%04x" : "\\x%02x", value);
            escaped += hex;
        }
    }
    return escaped;
}

// The counterpart of PrintError for mistakes on the command line: it ends the line with the hint
// about --help. Formatting, escaping and the argument rules are the same, and it too returns to
// the caller without ending the program.
void PrintArgumentError(MessageId id, ...)
{
    va_list values;
    va_start(values, id);
    PrintErrorLine(id, values, true);
    va_end(values);
}

// Writes two frame rates so that a message saying they differ never shows the same number twice.
// Both always get the same number of digits. The texts are returned by value, so they do not
// depend on any shared buffer and remain valid for as long as the caller keeps the pair.
FrameRateTextPair FrameRateTexts(double first, double second)
{
    FrameRateTextPair texts;
    // %g's six digits first; more only while two different rates still print alike.
    for (int digits = 6; digits <= 17; ++digits) {
        // Example: 29.97 and 30000/1001 both print as 29.97 with six digits; with seven they
        // become 29.97 and 29.97003, and the loop stops. Rates such as 25 and 30 already differ in
        // the first round. Each round overwrites the texts of the one before.
        std::snprintf(texts.First, sizeof texts.First, "%.*g", digits, first);
        std::snprintf(texts.Second, sizeof texts.Second, "%.*g", digits, second);
        // Equal rates leave at once with six digits. Without that test they would run through to
        // 17 digits, where 29.97 prints as 29.969999999999999. Seventeen significant digits tell
        // any two different doubles apart, so for unequal finite rates the limit is high enough.
        if (first == second || std::strcmp(texts.First, texts.Second) != 0)
            break;
    }
    return texts;
}
