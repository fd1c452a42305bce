#include "recording_outside_world.h"

#include <cstring>

OutsideWorldRecord Recorded;

void ClearRecorded()
{
    Recorded = OutsideWorldRecord();
}

void ReportJobError(void* owner, JobError error)
{
    Recorded.errors.push_back(error);
    // Pushed together with the error, so equal indexes belong to one call.
    Recorded.errorOwners.push_back(owner);
}

void SignalJobStarted(void* owner)
{
    Recorded.startedOwners.push_back(owner);
}

void SetJobProgress(void*, unsigned int position)
{
    Recorded.progress.push_back(position);
}

// Test paths are already native; only the empty path names nothing.
bool ConvertPathForVideoLibrary(const char* userPath, char* nativePath, size_t nativePathSize)
{
    size_t length = std::strlen(userPath);
    if (length == 0 || length >= nativePathSize)
        return false;
    // The extra byte is the terminating zero.
    std::memcpy(nativePath, userPath, length + 1);
    return true;
}

// The output path is given as the tests set it.
bool ConvertOutputPathForVideoLibrary(char* nativePath, size_t nativePathSize)
{
    return ConvertPathForVideoLibrary(JobState.OutputPath, nativePath, nativePathSize);
}
