// The engine's outside world for tests: every call is recorded for the test to examine.
#pragma once

#include "difference_engine.h"

#include <vector>

struct OutsideWorldRecord {
    std::vector<JobError> errors;
    std::vector<void*> errorOwners;
    std::vector<void*> startedOwners;
    std::vector<unsigned int> progress;
};

extern OutsideWorldRecord Recorded;

// Forgets what was recorded.
void ClearRecorded();
