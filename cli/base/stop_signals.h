// Interrupts (Ctrl-C, SIGTERM, SIGHUP). The first asks the run to stop: every loop polls
// StopRequested, the run leaves every existing file as it was, and the program then dies
// of the signal, as a shell expects. A second one ends the program at once, after removing
// its temporary files, except while the outputs are being moved into place: those moves
// are finished first, so that the outputs are all new or all old.
#pragma once

void InstallStopHandlers();

// True once an interrupt arrived. Cheap enough to poll for every row band or frame.
bool StopRequested();

// Between these two, an interrupt is only noted; DieOfStopSignal acts on it afterwards.
// HoldStopSignals is false (and holds nothing) when an interrupt already came.
bool HoldStopSignals();
void ReleaseStopSignals();

// After a stopped run: ends the program by the signal that stopped it. Returns when none came.
void DieOfStopSignal();
