// Every text brinmoss-diff shows a person, in English and in Japanese.
// The language follows the locale, as other terminal programs do (see ChooseMessageLanguage).
#pragma once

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
    MsgBadFourcc,             // %s: the value
    MsgBadStatsFormat,        // %s: the value
    MsgNeedTwoInputs,
    MsgOffsetAndFind,
    MsgPngNeedsStills,        // %s: the output path
    MsgSameFileTwice,         // %s: the path
    MsgInputIsOutput,         // %s: the path

    // Trouble with the inputs or outputs: exit status 2.
    MsgCannotOpenVideo,       // %s: the path
    MsgFrameRateMismatch,     // %g %g: the two rates
    MsgCannotCreateWriter,    // %s: the output path
    MsgBadFrameSize,          // %s: the path
    MsgCannotWriteOutput,     // %s: the output path
    MsgCannotWriteStats,      // %s: the statistics path
    MsgNoFramePairs,
    MsgInterrupted,
    MsgNoVideoModule,         // %s: why the video module cannot be loaded

    // The summary on standard output.
    MsgSummaryIdentical,      // %lld frames, %.4f largest share
    MsgSummaryDiffer,         // %lld differing, %lld compared, %.4f largest share, %lld its frame
    MsgSummaryRanges,         // %s: the list of ranges
    MsgSummaryMoreRanges,     // %d ranges not listed
    MsgSummaryOffsetFound,    // %+d: the offset, %.4f: its mean share
    MsgSummaryOffsetGiven,    // %+d: the offset
    MsgSummaryFpsMismatch,    // %g %g: the two rates
    MsgSummaryLonger,         // %d: which video (1 or 2)
    MsgSummaryIgnoredAll,
    MsgSummaryOutput,         // %s: the output path

    MsgProgress,              // %lld done, %lld total, %.1f frames per second, %s time left

    MessageCount
};

// Picks the language once from LC_ALL, LC_MESSAGES and LANG (the first that is set decides).
void ChooseMessageLanguage();

// The text of one message in the chosen language: a printf format.
const char* Text(MessageId id);

// Writes "brinmoss-diff: <message>" and a line break to standard error.
void PrintError(MessageId id, ...);

// Writes an argument error followed by the hint to --help.
void PrintArgumentError(MessageId id, ...);
