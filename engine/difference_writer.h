// The one writer of difference videos, for every program: FFmpeg's encoders and its AVI muxer
// (OpenDML past 1 GB), used directly so that frames keep their exact size (odd and 1-pixel
// sides included), every write and the index are checked, and frames are encoded on several
// cores at once: each encoder is used by one thread at a time, and the encoded frames are
// appended in display order by one thread.
// Nothing here throws; FFmpeg's types stay out of the header.
#pragma once

#include "difference_format.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

// One encoder: all fields null when closed.
struct DifferenceEncoder {
    AVCodecContext* Codec;
    SwsContext* Converter;  // blue-green-red to the encoder's pixel format
    AVFrame* Picture;
    AVPacket* Packet;
};

// Windows: the file as this writer holds it, written through FFmpeg's I/O callbacks.
struct DifferenceOutputFile;

// An open difference video. When closed: all fields zero, the descriptor -1.
struct DifferenceVideo {
    AVFormatContext* Format;
    AVStream* Stream;
    std::vector<DifferenceEncoder> Encoders;
    int64_t FramesAppended;
    // The file is this writer's alone while it is open, taken before anything truncates it, so
    // that a second program writing the same name is refused and the first one's file stays
    // whole. Linux: a descriptor holding an exclusive lock (flock), which every writer here
    // takes (-1 for a device or a pipe); Windows: a handle that lets others read, not write or
    // delete, through which FFmpeg writes.
    int FileDescriptor;
    DifferenceOutputFile* OutputFile;
    // Disk space held beyond what is written, up to ReservedEnd, so that the index always fits,
    // even once the disk is full. Linux: allocated without moving the file's end; Windows: zeros
    // written ahead, cut off when the file is closed. False where the file system holds none.
    bool Reserving;
    int64_t ReservedEnd;
    bool DiskFull;  // an append was refused because the disk has no room for the frame
    std::string Path;  // the file, once created: discarding removes it
};

// Creates the file at nativePath (AVI whatever its name) for frames of width x height, with
// encoderCount encoders (at least 1). False, with nothing left open and no file left behind,
// when it cannot; also when another writer holds the file, which is then left as it is.
bool OpenDifferenceVideo(DifferenceVideo& video, const char* nativePath, DifferenceCodec codec,
                         VideoFrameRate rate, int width, int height, int encoderCount);

// Encodes one 8-bit blue-green-red frame of the video's size on encoder number encoder.
// Different encoders may be used on different threads at the same time.
bool EncodeDifferenceFrame(DifferenceVideo& video, int encoder, const cv::Mat& frame,
                           std::vector<uint8_t>& packet);

// Appends one encoded frame; frames go in display order, from one thread at a time.
// False when it could not be written (DiskFull tells whether for lack of room); the frames
// appended before stay in the file.
bool AppendDifferenceFrame(DifferenceVideo& video, const std::vector<uint8_t>& packet);

// Writes the index and closes the file, which then holds every frame appended; false when
// a write failed. The video is closed either way.
bool FinishDifferenceVideo(DifferenceVideo& video);

// Closes without writing the index and removes the file: without its index no player opens it.
void DiscardDifferenceVideo(DifferenceVideo& video);
