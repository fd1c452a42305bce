// The floor under brinmoss-diff's statistics-only speed: both inputs read to the end
// through the engine's reader, on two threads, as the program reads them, and
// nothing else done with the frames. Prints the frame pairs per second.
//   read_floor VIDEO1 VIDEO2
#include "video_io.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

long ReadAll(const char* path)
{
    VideoInput capture;
    if (!OpenVideoInput(capture, path))
        return -1;
    cv::Mat frame, convertBuffer;
    long frames = 0;
    VideoReadResult result;
    while ((result = ReadVideoFrame(capture, frame, convertBuffer)) == VideoFrameRead)
        ++frames;
    CloseVideoInput(capture);
    return result == VideoEnded ? frames : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: read_floor VIDEO1 VIDEO2\n");
        return 2;
    }
    SilenceVideoLibraryLogs();
    auto start = std::chrono::steady_clock::now();
    long frames2 = 0;
    std::thread reader2([&] { frames2 = ReadAll(argv[2]); });
    long frames1 = ReadAll(argv[1]);
    reader2.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frames1 < 0 || frames2 < 0)
        return 2;
    long pairs = frames1 < frames2 ? frames1 : frames2;
    std::printf("read both inputs: %ld pairs in %.3f s, %.1f pairs/s\n", pairs, seconds, pairs / seconds);
    return 0;
}
