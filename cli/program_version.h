// brinmoss-diff --version: the program's version and those of the libraries it runs on.
#pragma once

// Prints them on standard output; the exit status: 2 when the video support cannot be loaded
// (its error already shown) or the output fails, 0 otherwise.
int ShowVersion();
