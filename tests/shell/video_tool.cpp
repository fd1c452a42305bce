// Command-line access to the test videos for the end-to-end scripts.
//   video_tool write PATH WIDTH HEIGHT FPS FRAMES LB LG LR RB RG RR   two-coloured test video
//   video_tool summary PATH                                           prints "FRAMES WIDTH HEIGHT"
//   video_tool mean PATH FRAME X Y WIDTH HEIGHT                       prints "B G R" of a rectangle
#include "test_videos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int Usage()
{
    fprintf(stderr, "usage: video_tool write|summary|mean ...\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc >= 13 && strcmp(argv[1], "write") == 0) {
        uint8_t left[3], right[3];
        for (int i = 0; i < 3; ++i) {
            left[i] = uint8_t(atoi(argv[7 + i]));
            right[i] = uint8_t(atoi(argv[10 + i]));
        }
        return WriteTestVideo(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]), atoi(argv[6]),
                              left, right) ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "summary") == 0) {
        TestVideoSummary summary;
        if (!ReadTestVideoSummary(argv[2], &summary))
            return 1;
        printf("%d %d %d\n", summary.FrameCount, summary.Width, summary.Height);
        return 0;
    }
    if (argc == 8 && strcmp(argv[1], "mean") == 0) {
        double mean[3];
        if (!ReadTestVideoMeanColor(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                                    atoi(argv[6]), atoi(argv[7]), mean))
            return 1;
        printf("%.0f %.0f %.0f\n", mean[0], mean[1], mean[2]);
        return 0;
    }
    return Usage();
}
