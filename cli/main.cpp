// brinmoss-diff: the comparison of the dialog program, for scripts, batches and CI.
#include "batch_run.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "comparison_run.h"
#include "memory_guard.h"
#include "program_version.h"
#include "range_parts.h"
#include "report_sink.h"

#include <cstdio>

int main(int argc, char** argv)
{
    ChooseMessageLanguage();
    InstallMemoryGuard();
    switch (ParseCommandLine(argc, argv)) {
    case ParseShowHelp:
        std::fputs(Text(MsgUsage), stdout);
        return std::fflush(stdout) == 0 ? 0 : 2;
    case ParseShowVersion:
        return ShowVersion();
    case ParseRefused:
        return 2;
    case ParseBatch:
        return RunBatch();
    case ParseMerge:
        return RunMerge();
    case ParseRun:
        break;
    }
    // The run hands its pairs to a range's part, then to the report, as the merge replays them.
    AddRangePartSink();
    AddReportSink();
    return RunComparison();
}
