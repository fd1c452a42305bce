// Motion-JPEG difference videos written with FFmpeg's own libraries, so that frames can be
// encoded on many cores at once: each worker owns one encoder, one muxer puts the packets
// in order into the file.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

// One worker's encoder. All fields null when closed.
struct MjpegEncoder {
    AVCodecContext* Codec;
    SwsContext* Converter;  // blue-green-red to the encoder's full-range 4:2:0
    AVFrame* Picture;
    AVPacket* Packet;
};

// The output file. All fields null when closed.
struct MjpegMuxer {
    AVFormatContext* Format;
    AVStream* Stream;
    int64_t NextFrame;
};

bool OpenMjpegEncoder(MjpegEncoder& encoder, int width, int height, double framesPerSecond);

// Encodes one 8-bit blue-green-red frame into jpegBytes.
bool EncodeMjpegFrame(MjpegEncoder& encoder, const cv::Mat& frame, std::vector<uint8_t>& jpegBytes);

void CloseMjpegEncoder(MjpegEncoder& encoder);

// Creates the file at path (the container follows path's extension, AVI when unknown).
bool OpenMjpegMuxer(MjpegMuxer& muxer, const char* path, const MjpegEncoder& anyEncoder,
                    double framesPerSecond);

// Appends one frame's JPEG, in display order.
bool WriteMjpegFrame(MjpegMuxer& muxer, const std::vector<uint8_t>& jpegBytes);

// Writes the index and closes the file; false when that failed. The muxer is closed either way.
bool FinishMjpegMuxer(MjpegMuxer& muxer);

// Closes without finishing (the file is to be deleted).
void CloseMjpegMuxer(MjpegMuxer& muxer);
