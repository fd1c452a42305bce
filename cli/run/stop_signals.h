// Interrupts (Ctrl-C, SIGTERM, SIGHUP). The first asks the run to stop: every loop polls
// StopRequested, the run leaves every existing file as it was, and the program then dies
// of the signal, as a shell expects. A second one ends the program at once, after removing
// its temporary files.
#pragma once

void InstallStopHandlers();

// True once an interrupt arrived. Cheap enough to poll for every row band or frame.
bool StopRequested();

// After a stopped run: ends the program by the signal that stopped it. Returns when none came.
void DieOfStopSignal();
