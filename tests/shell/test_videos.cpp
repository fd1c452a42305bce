// Test videos through OpenCV, for the dialog tests (linked into the Winelib test program) and the
// end-to-end scripts (through video_tool).
#include "test_videos.h"

#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

// Makes small synthetic videos and decodes them again to count frames or average colours. Each
// writer and reader opens and closes its own file, so calls share nothing but OpenCV's
// process-wide log level. OpenCV exceptions are caught inside and become a false result. Colours
// stay in OpenCV's blue, green, red channel order throughout.
static void QuietVideoLibrary()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

bool WriteTestVideo(const char* path, int width, int height, double framesPerSecond, int frameCount,
                    const uint8_t leftColor[3], const uint8_t rightColor[3])
{
    QuietVideoLibrary();
    try {
        cv::VideoWriter writer;
        if (!writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         framesPerSecond, cv::Size(width, height), true))
            return false;
        writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
        cv::Mat frame(height, width, CV_8UC3);
        frame(cv::Rect(0, 0, width / 2, height)) = cv::Scalar(leftColor[0], leftColor[1], leftColor[2]);
        // The right part takes the odd column, so every pixel of the uninitialised frame is set:
        // width 5 gives 2 columns left and 3 right.
        frame(cv::Rect(width / 2, 0, width - width / 2, height)) =
            cv::Scalar(rightColor[0], rightColor[1], rightColor[2]);
        for (int i = 0; i < frameCount; ++i)
            writer.write(frame);
        // Closing the writer finishes the container before success is reported.
        writer.release();
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

bool WriteSizeChangingTestVideo(const char* path, int firstCount, int firstWidth, int firstHeight,
                                int secondCount, int secondWidth, int secondHeight, const uint8_t color[3])
{
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = true;
    try {
        const int counts[2] = {firstCount, secondCount};
        const cv::Size sizes[2] = {{firstWidth, firstHeight}, {secondWidth, secondHeight}};
        for (int part = 0; part < 2; ++part) {
            cv::Mat frame(sizes[part], CV_8UC3, cv::Scalar(color[0], color[1], color[2]));
            std::vector<uint8_t> jpeg;
            // Each part is encoded once and the same bytes are repeated for its frames; with no
            // container around them, the size can change between pictures.
            written = written && cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
            for (int i = 0; written && i < counts[part]; ++i)
                written = std::fwrite(jpeg.data(), 1, jpeg.size(), file) == jpeg.size();
        }
    } catch (const cv::Exception&) {
        written = false;
    }
    // fclose comes first so that the file is closed even after a failure, and an error flushing
    // buffered data also gives false.
    return std::fclose(file) == 0 && written;
}

bool ReadTestVideoSummary(const char* path, TestVideoSummary* summary)
{
    QuietVideoLibrary();
    try {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        if (!capture.isOpened())
            return false;
        summary->Width = int(capture.get(cv::CAP_PROP_FRAME_WIDTH));
        summary->Height = int(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
        summary->FrameCount = 0;
        cv::Mat frame;
        // A frame that fails to decode ends the count just as the end of the file does, so damage
        // shows as a lower FrameCount, not as false.
        while (capture.read(frame) && !frame.empty())
            ++summary->FrameCount;
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

bool ReadTestVideoMeanColor(const char* path, int frameIndex, int x, int y, int width, int height,
                            double meanColor[3])
{
    QuietVideoLibrary();
    try {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        if (!capture.isOpened())
            return false;
        cv::Mat frame;
        // Decodes from the start instead of seeking: frameIndex 2 reads three frames and keeps the
        // last.
        for (int i = 0; i <= frameIndex; ++i)
            if (!capture.read(frame) || frame.empty())
                return false;
        // A rectangle reaching outside the frame throws here, which returns false.
        cv::Scalar mean = cv::mean(frame(cv::Rect(x, y, width, height)));
        for (int channel = 0; channel < 3; ++channel)
            meanColor[channel] = mean[channel];
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}
