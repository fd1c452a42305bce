// The program's entry point, alone in its file so the test program can link everything else.
#include "shell.h"

// The command line and the show command are ignored: the program takes no arguments.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return RunProgram(instance);
}
