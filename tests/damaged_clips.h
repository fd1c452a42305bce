// Damaged copies of clips written at test time: bytes overwritten inside packets, or one bit of
// an AVI's index flipped, as a bad disk or a careless tool leaves them.
#pragma once

#include "run_ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

inline std::string ReadClipBytes(const std::string& clip)
{
    std::ifstream in(clip, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites 24 bytes of each packet given (numbered in decode order, as ffprobe lists them) in
// its middle, its headers left whole so that it still comes out as a frame, damaged; or at its
// start, its headers damaged.
inline void DamagePackets(const std::string& clip, const std::vector<size_t>& packets, bool atStart = false)
{
    std::string command = "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 '" + clip + "'";
    std::vector<std::pair<size_t, size_t>> places;  // position, size
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[128];
    while (std::fgets(line, sizeof line, pipe)) {
        unsigned long size = 0, position = 0;
        if (std::sscanf(line, "%lu,%lu", &size, &position) == 2)
            places.emplace_back(position, size);
    }
    pclose(pipe);
    std::string bytes = ReadClipBytes(clip);
    for (size_t packet : packets) {
        ASSERT_LT(packet, places.size());
        size_t middle = places[packet].first + (atStart ? 4 : places[packet].second / 2);
        for (size_t i = 0; i < 24 && middle + i < bytes.size(); ++i)
            bytes[middle + i] = char(0x5a ^ (i * 37));
    }
    std::ofstream(clip, std::ios::binary) << bytes;
}

// An HEVC clip (keyframes every 30, B-frames) and a copy damaged so that FFmpeg's decoder conceals
// the damage without a word, and otherwise on each number of frame threads: encoded from source,
// 250 frames of FFmpeg's testsrc2 at 160x120 losslessly (the damage is placed for that picture).
inline void MakeSilentlyDamagedHevc(const std::string& source, const std::string& intact, const std::string& damaged)
{
    ASSERT_TRUE(RunFfmpeg("-i " + source + " -c:v libx265 -x265-params log-level=none:keyint=30:min-keyint=30:"
                          "bframes=4 -tag:v hvc1 " + intact));
    std::filesystem::copy_file(intact, damaged, std::filesystem::copy_options::overwrite_existing);
    DamagePackets(damaged, {60, 61, 120});
}

// Flips one bit of the offset of one entry of an AVI's index.
inline void FlipIndexBit(const std::string& clip, size_t entry)
{
    std::string bytes = ReadClipBytes(clip);
    size_t index = bytes.rfind("idx1");
    ASSERT_NE(index, std::string::npos);
    size_t offsetByte = index + 8 + entry * 16 + 8;
    ASSERT_LT(offsetByte, bytes.size());
    bytes[offsetByte] = char(bytes[offsetByte] ^ 0x40);
    std::ofstream(clip, std::ios::binary) << bytes;
}
