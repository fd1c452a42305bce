// Fixtures written by the ffmpeg program, for what OpenCV's writer cannot make: odd sizes, exact
// frame rates, H.264, display matrices.
#pragma once

#include <cstdlib>
#include <string>

// Runs ffmpeg quietly, never asking and never reading standard input; true when it succeeded.
inline bool RunFfmpeg(const std::string& arguments)
{
    std::string command = "ffmpeg -nostdin -v error -y " + arguments;
    return std::system(command.c_str()) == 0;
}
