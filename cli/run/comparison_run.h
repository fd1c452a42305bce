// One comparison as the command line asked for it: inputs opened and checked, frame pairs
// read, compared and written on several threads, statistics and summary given.
#pragma once

// Runs the comparison that CliOptions describe. Returns the exit status:
// 0 no frame differs, 1 some frame differs, 2 trouble (the reason is on standard error).
int RunComparison();
