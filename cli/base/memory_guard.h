// Memory: how much a run may still take, and what happens when an allocation fails.
//
// A failed allocation anywhere in the program ends it at once with exit status 2 and one
// line saying that memory ran out, after removing its temporary files. The libraries the
// program calls each report a failed allocation in their own way, or not at all (a video
// decoder that gets no frame buffer says its stream has ended), so a run that went on
// could give a wrong answer; ending it is the only honest outcome.
#pragma once

// Sets up the exit on failed allocations (operator new, threads that cannot start).
// malloc and its relatives are checked from the start of the program.
void InstallMemoryGuard();

// One line, temporary files removed, exit status 2. Safe from any thread and from malloc.
[[noreturn]] void ExitForLackOfMemory();

// Bytes the program may still allocate: the least of what its address-space and data
// limits, its control group and the machine's available memory leave.
double AffordableBytes();

// True when bytes fit into AffordableBytes with room to spare; otherwise one line saying
// what does not fit (what: the path or the thing being read) and false.
bool CheckAffordable(double bytes, const char* what);
