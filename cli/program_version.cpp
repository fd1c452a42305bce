#include "program_version.h"

#include "cli_messages.h"
#include "video_module.h"

#include <opencv2/core/utility.hpp>
#include <png.h>

#include <cstdio>

#ifndef BRINMOSS_VERSION
#define BRINMOSS_VERSION "1.0"
#endif

int ShowVersion()
{
    std::printf(Text(MsgVersion), BRINMOSS_VERSION);
    // The versions loaded at run time, not those built against: what a bug report needs.
    // FFmpeg is in the video module, so --version loads it (and says so when it cannot).
    const VideoModuleFunctions* module = VideoModule();
    if (module) {
        char line[256];
        module->DescribeVideoLibraries(line, sizeof line);
        std::printf("%s\n", line);
    }
    std::printf("OpenCV %s\n", cv::getVersionString().c_str());
    std::printf("libpng %s\n", png_get_libpng_ver(nullptr));
    bool written = std::fflush(stdout) == 0;
    return module && written ? 0 : 2;
}
