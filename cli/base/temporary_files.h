// The named temporary files in existence (pending outputs where the file system has no
// unnamed files), kept where an exit on a signal or on lack of memory can remove them.
#pragma once

#include <string>

// Remembers path until it is forgotten; at most a few at once (the run's pending outputs).
void RememberTemporary(const std::string& path);

void ForgetTemporary(const std::string& path);

// Deletes every file remembered and not yet forgotten. Safe in a signal handler.
void RemoveTemporaryFilesNow();
