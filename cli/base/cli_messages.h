// Every text brinmoss-diff shows a person, in English and in Japanese.
// The language follows the locale, as other terminal programs do (see ChooseMessageLanguage).
#pragma once

#include <string>

enum MessageId {
    MsgUsage,                 // the whole of --help
    MsgVersion,               // --version
    MsgTryHelp,               // appended to every argument error

    // Argument errors: one line each, exit status 2.
    MsgUnknownOption,         // %s: the option
    MsgMissingValue,          // %s: the option
    MsgBadNumber,             // %s: the option, %s: the value
    MsgBadColor,              // %s: the value
    MsgBadRegion,             // %s: the value
    MsgBadPercent,            // %s: the value
    MsgBadPixelCount,         // %s: the value
    MsgBadPsnrFloor,          // %s: the value
    MsgBadSsimFloor,          // %s: the value
    MsgBadFourcc,             // %s: the value
    MsgBadStatsFormat,        // %s: the value
    MsgBadPairBy,             // %s: the value
    MsgBadMetrics,            // %s: the value
    MsgAlignAndPairByTime,
    MsgNeedTwoInputs,
    MsgOffsetAndFind,
    MsgPngNeedsStills,        // %s: the output path
    MsgSameFileTwice,         // %s: the path
    MsgInputIsOutput,         // %s: the path
    MsgOnePipeTwice,          // %s: the path of a pipe named as both inputs

    // Trouble with the inputs or outputs: exit status 2.
    MsgCannotOpenVideo,       // %s: the path
    MsgFrameRateMismatch,     // %s %s: the two rates (FrameRateTexts)
    MsgCannotCreateWriter,    // %s: the output path
    MsgBadFrameSize,          // %s: the path
    MsgBadImageSize,          // %s: the path of a still
    MsgCannotWriteOutput,     // %s: the output path
    MsgCannotWriteStats,      // %s: the statistics path
    MsgCannotWriteReport,     // %s: the report path
    MsgNoFramePairs,
    MsgInterrupted,
    MsgNoVideoModule,         // %s: why the video module cannot be loaded
    MsgCannotCreateImage,     // %s: the output path (a PNG)
    MsgCannotWriteImage,      // %s: the output path (a PNG)
    MsgDamagedImage,          // %s: the path
    MsgCannotCopyInput,       // %s: the path of an input read from a pipe
    MsgCannotWriteStdout,
    MsgOutOfMemory,
    MsgTooLargeForMemory,     // %s: what, %lld: MiB needed, %lld: MiB available
    MsgVideoNoFrame,          // %s: the path
    MsgVideoNoMemory,         // %s: the path
    MsgVideoNoThread,         // %s: the path
    MsgVideoNoDescriptor,     // %s: the path
    MsgVideoUnreadable,       // %d: which video, %lld: the frame it stopped at, %s: the path
    MsgVideoSizeChanged,      // %d: which video, %lld: the frame of another size, %s: the path

    // The summary on standard output.
    MsgSummaryIdentical,      // %lld frames, %.4f largest share
    MsgSummaryIdenticalOne,   // the same, one frame compared
    MsgSummaryDiffer,         // %lld differing, %lld compared, %.4f largest share, %lld its frame
    MsgSummaryDifferOne,      // the same, one frame compared
    MsgSummaryRanges,         // %s: the list of ranges
    MsgSummaryMoreRanges,     // %d ranges not listed
    MsgSummaryOffsetFound,    // %+d: the offset, %.4f: its mean share
    MsgSummaryOffsetGiven,    // %+d: the offset
    MsgSummaryFpsMismatch,    // %s %s: the two rates (FrameRateTexts)
    MsgSummaryLonger,         // %d: which video (1 or 2)
    MsgSummaryEndsFirst,      // %d: the shorter video, %lld: by how many frames, %d: the other video
    MsgSummaryEndsFirstOne,   // the same, by one frame
    MsgSummarySizesDiffer,    // %d x %d: video 1's size, %d x %d: video 2's
    MsgSummarySizesAllowed,   // the same, then %d x %d: the area compared
    MsgSummaryEndsEarly,      // %d: which video, %lld: frames it has, %lld: frames its container announces
    MsgSummaryUnmatched,      // %lld frames of video 1, %lld frames of video 2 without a partner
    MsgSummaryPairedByTime,
    MsgSummaryIgnoredAll,
    MsgSummarySlightDifferences,  // %d: a larger tolerance to suggest
    MsgSummaryOutput,         // %s: the output path
    MsgSummaryReport,         // %s: the report path
    MsgSummaryShortOverlap,   // %+d: the found offset, %lld: the pairs it leaves
    MsgSummaryShortOverlapOne,  // the same, one pair
    MsgSummaryPsnr,           // %.2f mean dB, %.2f lowest dB, %lld its frame
    MsgSummaryPsnrNone,       // every pair identical: no finite PSNR
    MsgSummarySsim,           // %.4f mean, %.4f lowest, %lld its frame
    MsgSummarySsimNone,       // no 8x8 window could be measured
    MsgSummaryGate,           // %1$s: the gate, %2$lld: the frames it failed, %3$lld: the first, %4$s: its time (below) or ""
    MsgSummaryGateOne,        // the same, one frame
    MsgSummaryGateTime,       // %s: a time

    MsgProgress,              // %lld done, %lld total, %.1f frames per second, %s time left

    // --batch, --shard and --merge.
    MsgBadShard,              // %s: the value
    MsgBatchTakesNoInputs,    // %s: the first argument that is not an option
    MsgMergeAlone,
    MsgBatchNeedsBoth,
    MsgBatchOwnsOutputs,      // %s: the option
    MsgCannotReadList,        // %s: the list's path
    MsgListNoColumns,         // %s: the list's path
    MsgListUnknownColumn,     // %s: the column's name
    MsgListFieldCount,        // %d: the line, %d fields, %d columns
    MsgListOpenQuote,         // %d: the line
    MsgListNoVideo,           // %d: the line
    MsgListBadName,           // %d: the line, %s: the name
    MsgListNameTwice,         // %d: the line, %s: the name
    MsgListBadRange,          // %d: the line, %s: the field
    MsgListRangesGap,         // %d: the line, %s: the name
    MsgListPartsDiffer,       // %d: the line, %s: the name
    MsgListRangeOption,       // %d: the line, %s: the option
    MsgListControlByte,       // %d: the line
    MsgBatchOwnsRanges,       // %s: the option
    MsgCannotCreateFolder,    // %s: the folder
    MsgCannotWriteBatchFile,  // %s: the file
    MsgCannotStartPair,       // %s: the pair's name
    MsgPairSignal,            // %d: the signal that ended a pair's run
    MsgPairNoOutcome,         // %d/%d: the shard
    MsgShardLeftNothing,      // %d/%d: the shard
    MsgPairNoStats,           // %s: the statistics' path
    MsgMergeNoBatch,          // %s: the folder
    MsgMergeMixed,            // %s: the folder
    MsgBatchFolderBusy,       // %s: the folder
    MsgVideoChanged,          // %s: the video
    MsgBatchProgress,         // %lld done, %lld pairs
    MsgBatchInterrupted,
    MsgBatchSummary,          // %lld pairs, %lld identical, %lld differing, %lld in trouble, %s: the index

    // Two folders compared (EXPECTED_DIR ACTUAL_DIR --out-dir DIR) and --accept.
    MsgFoldersNeedTwo,
    MsgFolderOnlyOption,      // %s: the option
    MsgAcceptWholeRun,
    MsgCannotReadFolder,      // %s: the folder
    MsgFolderBadName,         // %s: the path
    MsgFolderSummary,         // %lld files, %lld identical, %lld differing, %lld in trouble, %lld new, %lld deleted, %lld skipped, %s: the index
    MsgItemNew,               // %s: the file in the actual folder
    MsgItemDeleted,           // %s: the file in the expected folder
    MsgItemSkipped,
    MsgAcceptUpdated,         // %s: the file in the expected folder
    MsgAcceptAdded,           // %s: the same
    MsgAcceptRemoved,         // %s: the same
    MsgCannotAccept,          // %s: the file

    // --frames and --part: a range of a long pair, and what its run leaves for the merge.
    MsgBadFrames,             // %s: the value
    MsgFramesNeedIndex,       // %s: the option
    MsgFramesNeedVideos,
    MsgCannotWritePart,       // %s: the part's path
    MsgPartUnreadable,        // %s: the part's path
    MsgPartsDiffer,           // %s: the part's path
    MsgPartNotOfRow,          // %s: the part's path

    MessageCount
};

// Picks the language once from LC_ALL, LC_MESSAGES and LANG (the first that is set decides).
void ChooseMessageLanguage();

// The text of one message in the chosen language: a printf format.
const char* Text(MessageId id);

// A printf format filled in, as a string.
std::string FormatText(const char* format, va_list values);

// One message filled in, as a string.
std::string MessageText(MessageId id, ...);

// Writes "brinmoss-diff: <message>" and a line break to standard error. Control bytes in
// the arguments (a file name may hold a line break or a terminal's escape) are escaped,
// so that the message stays one line and reaches the terminal as text.
void PrintError(MessageId id, ...);

// An error about a file: the message with the path, and the system's reason for errno
// value systemError in the messages' language (none when it is 0).
void PrintFileError(MessageId id, const char* path, int systemError);

// The reason for a file that is read only when it is a regular file (a list, a part) and is
// something else: a pipe, a device, a folder. No errno value has that meaning.
constexpr int NotRegularFileError = -1;

// The system's reason for an errno value, in the messages' language.
const char* SystemReason(int systemError);

// FFmpeg's reason for one of its error codes (AVERROR), in the program's words and the
// messages' language: the system's reason for an errno value; null for a code it has no
// words for (and for 0).
const char* VideoLibraryReason(int libraryError);

// An error about a file with a reason given as text (none when null or empty).
void PrintFileErrorWithReason(MessageId id, const char* path, const char* reason);

// text with its control bytes written as \n, \t, \xHH: one line of plain text.
std::string EscapeControlBytes(const std::string& text);

// Writes an argument error followed by the hint to --help.
void PrintArgumentError(MessageId id, ...);

// The texts of the HTML report (html_report.cpp), in the same language as the messages.
enum ReportTextId {
    RptTitle,                 // %s %s: the two file names
    RptHeading,
    RptHeadingImages,         // the heading of a still pair's page
    RptVerdictDiffer,         // %lld differing, %lld compared
    RptVerdictDifferOne,      // the same, one frame compared
    RptVerdictSame,           // %lld compared
    RptVerdictSameOne,        // the same, one frame
    RptVerdictRule,           // %s: the gates' clauses joined by RptRuleOr, %d: the exit status
    RptRuleShare,             // %s: the --fail-above percentage
    RptRulePixels,            // %s: the --fail-pixels-above count
    RptRulePsnr,              // %s: the --fail-psnr-below floor
    RptRuleSsim,              // %s: the --fail-ssim-below floor
    RptRuleOr,
    RptSummary,
    RptVideo1,
    RptVideo2,
    RptFile,
    RptFrameSize,
    RptFrameRate,
    RptLength,
    RptStill,
    RptFramesLength,          // %lld frames, %s their duration
    RptFramesOnly,            // %lld frames
    RptAtLeast,               // %s: a length known only from below
    RptTolerance,
    RptToleranceValue,        // %d: the tolerance
    RptFillColour,
    RptOffset,
    RptOffsetFound,           // %+d: the offset, %d: the range tried, %.4f: its mean share
    RptOffsetGiven,           // %+d: the offset
    RptComparedArea,
    RptComparedAreaValue,     // %d x %d, %lld pixels
    RptIgnored,
    RptNone,
    RptFramesCompared,
    RptFramesDiffering,
    RptLargestShare,
    RptLargestShareValue,     // %.4f share, %lld frame, %s time
    RptRanges,
    RptMoreRanges,            // %d ranges not listed
    RptFpsMismatch,           // %s %s: the two rates (FrameRateTexts)
    RptSizesDiffer,           // %d x %d, %d x %d: the two sizes, %d x %d: the area compared
    RptSizesAllowed,          // the same, with --allow-size-mismatch
    RptUnmatched,             // %lld frames of video 1, %lld of video 2 without a partner
    RptUnmatchedMark,         // the chart's legend for them
    RptTimeline,
    RptTimelineNote,          // %s: the frames one column stands for
    RptShareAxis,
    RptTimeAxis,
    RptFrameAxis,
    RptDifferingRange,
    RptMostDiffering,
    RptStillPair,
    RptNoDifferingPixels,
    RptLeftOut,               // %d pictures not included
    RptOpenHint,
    RptDifference,
    RptFrameCaption,          // %lld frame, %s time, %.4f share, %lld pixels
    RptFrame2Caption,         // %lld: video 2's frame
    RptNotDiffering,          // a frame shown that no gate found different
    RptBox,                   // %d,%d %d x %d: the bounding box
    RptSideBySide,
    RptFlip,
    RptOverlay,
    RptClose,
    RptPrevious,
    RptNext,
    RptFlipHint,
    RptOverlayHint,
    RptKeysHint,
    RptMadeBy,                // %s: the version
    RptMetricValue,           // %s mean, %s lowest, %lld its frame, %s its time
    RptPsnrNone,              // summary and caption: identical pixels, no finite PSNR
    RptSsimNone,              // summary and caption: no window measured
    RptPsnrLine,              // the chart's legend and right axis for PSNR
    RptSsimLine,              // the same for SSIM

    // The batch's index page.
    RptBatchTitle,            // %lld: the pairs
    RptBatchCounts,           // %lld identical, %lld differing, %lld in trouble
    RptBatchPair,
    RptBatchVerdict,
    RptBatchIdentical,
    RptBatchDiffers,
    RptBatchTrouble,
    RptBatchSummaryLine,
    RptBatchNew,
    RptBatchDeleted,
    RptBatchSkipped,
    RptBatchItemCounts,       // %lld new, %lld deleted, %lld skipped
    RptBatchFilter,           // the label of the filter by name
    RptBatchAllStatuses,      // the status filter's choice of every status
    RptBatchTopFolder,        // the group of names in no folder
    RptBatchWorstFrame,       // a thumbnail's alternative text

    // How the pictures show the differing pixels (report and index alike).
    RptDifferenceShows,       // the label of the choice
    RptFillColourView,
    RptMarkedView,

    ReportTextCount
};

// The text of one report text in the chosen language: a printf format, in UTF-8.
const char* ReportText(ReportTextId id);

// True when the messages are in Japanese.
bool MessagesInJapanese();
// Two frame rates as text, with as many digits as it takes to tell them apart
// (29.97 and 29.97003 rather than 29.97 and 29.97).
struct FrameRateTextPair {
    char First[32], Second[32];
};
FrameRateTextPair FrameRateTexts(double first, double second);
