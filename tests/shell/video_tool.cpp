// Command-line access to the test videos for the end-to-end scripts.
//   video_tool write PATH WIDTH HEIGHT FPS FRAMES LB LG LR RB RG RR   two-coloured test video
//   video_tool summary PATH                                           prints "FRAMES WIDTH HEIGHT"
//   video_tool mean PATH FRAME X Y WIDTH HEIGHT                       prints "B G R" of a rectangle
//   video_tool avi-index PATH     prints "HEADER_FRAMES STREAM_FRAMES INDEXED_FRAMES" of an AVI
//                                 under 1 GB, read from its own chunks: the main header's frame
//                                 count, the stream header's length and the idx1 entries of
//                                 stream 0; fails when the RIFF size is not the file's or there
//                                 is no idx1 (what a player needs to see the duration)
#include "test_videos.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

static uint32_t ReadLittle32(const std::string& bytes, size_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Walks the chunks of [begin, end), descending into LIST chunks, and notes what avi-index prints.
static void WalkChunks(const std::string& bytes, size_t begin, size_t end, long* headerFrames,
                       long* streamFrames, long* indexedFrames)
{
    size_t at = begin;
    while (at + 8 <= end) {
        std::string id = bytes.substr(at, 4);
        size_t size = ReadLittle32(bytes, at + 4);
        size_t data = at + 8;
        if (data + size > end)
            return;  // a chunk cut short
        if (id == "LIST" && size >= 4)
            WalkChunks(bytes, data + 4, data + size, headerFrames, streamFrames, indexedFrames);
        else if (id == "avih")
            *headerFrames = long(ReadLittle32(bytes, data + 16));
        else if (id == "strh" && *streamFrames < 0)
            *streamFrames = long(ReadLittle32(bytes, data + 32));
        else if (id == "idx1") {
            *indexedFrames = 0;
            for (size_t entry = data; entry + 16 <= data + size; entry += 16)
                if (bytes.compare(entry, 2, "00") == 0)
                    ++*indexedFrames;
        }
        at = data + size + (size & 1);
    }
}

static int PrintAviIndex(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "AVI ") != 0) {
        fprintf(stderr, "not an AVI file\n");
        return 1;
    }
    if (size_t(ReadLittle32(bytes, 4)) + 8 != bytes.size()) {
        fprintf(stderr, "RIFF size %u for a file of %zu bytes\n", ReadLittle32(bytes, 4), bytes.size());
        return 1;
    }
    long headerFrames = -1, streamFrames = -1, indexedFrames = -1;
    WalkChunks(bytes, 12, bytes.size(), &headerFrames, &streamFrames, &indexedFrames);
    if (indexedFrames < 0) {
        fprintf(stderr, "no idx1 index\n");
        return 1;
    }
    printf("%ld %ld %ld\n", headerFrames, streamFrames, indexedFrames);
    return 0;
}

static int Usage()
{
    fprintf(stderr, "usage: video_tool write|summary|mean|avi-index ...\n");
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
    if (argc == 3 && strcmp(argv[1], "avi-index") == 0)
        return PrintAviIndex(argv[2]);
    return Usage();
}
