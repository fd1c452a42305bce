// A whole comparison job on a generated 1920 x 1080 pair, against what OpenCV alone spends
// reading both inputs and writing the output with its own writer on one core; the Motion-JPEG
// writer setups OpenCV offers, and the engine's writer on one encoder; and peak memory for a
// short and a long input.
//   job_bench [folder]   (the pair is generated there with ffmpeg when missing)
//   job_bench --run-job VIDEO1 VIDEO2 OUTPUT [in-order]   one job, for timing from outside
#include "difference_engine.h"
#include "difference_writer.h"
#include "video_io.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

void ReportJobError(void*, JobError error) { std::fprintf(stderr, "job refused: error %d\n", int(error)); }
void SignalJobStarted(void*) {}
void SetJobProgress(void*, unsigned int) {}
bool ConvertPathForVideoLibrary(const char* userPath, char* nativePath, size_t size)
{
    return std::snprintf(nativePath, size, "%s", userPath) > 0;
}
bool ConvertOutputPathForVideoLibrary(char* nativePath, size_t size)
{
    return ConvertPathForVideoLibrary(JobState.OutputPath, nativePath, size);
}

// Uses the steady clock, which does not jump when the system time is set, so a long run cannot
// come out short or negative.
static double Seconds(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Works on its own copy, so the caller's times stay in the order they were measured. The list must
// not be empty; of five values it returns index 2 after sorting.
static double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Two H.264 takes of one scene; the second has a red box on every frame. Made under temporary names and
// renamed only when complete, so an interrupted run leaves nothing half-made behind.
static void MakePair(const fs::path& folder, const std::string& name, int frames)
{
    fs::path first = folder / (name + "-1.mp4"), second = folder / (name + "-2.mp4");
    // Both files must be there for the pair to be reused. If either is missing, both are made
    // again, so the two always have the frame count asked for in the same call.
    if (fs::exists(first) && fs::exists(second))
        return;
    // The names still end in .mp4 because ffmpeg picks the container from the extension. The -y
    // below lets it overwrite partial files left by an interrupted run instead of asking.
    fs::path partial1 = folder / (name + "-1.partial.mp4"), partial2 = folder / (name + "-2.partial.mp4");
    std::string common = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                         std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast ";
    std::string one = common + "'" + partial1.string() + "'";
    // The box covers 240 x 180 = 43,200 of the 2,073,600 pixels, about 2 percent of each frame, so
    // the job has a small but constant area to mark.
    std::string two = common + "-vf drawbox=x=200:y=300:w=240:h=180:color=red:t=fill '" + partial2.string() + "'";
    if (std::system(one.c_str()) != 0 || std::system(two.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        std::exit(1);
    }
    // Reached only after both encodes have succeeded, so a failed second encode does not leave the
    // first file under its final name.
    fs::rename(partial1, first);
    fs::rename(partial2, second);
}

// Runs one job from start to end without a dialog: the settings go straight into the shared
// JobState, then StartJob, StepJob and EndJob are called in that order. The frame count is read
// from the same record after EndJob.
static int RunJob(const std::string& video1, const std::string& video2, const std::string& output)
{
    // A fresh record clears what the previous run left behind. It has to come before the fields
    // are filled, and those not set below keep their defaults.
    JobState = JobRecord();
    std::snprintf(JobState.Video1Path, PathBufferSize, "%s", video1.c_str());
    std::snprintf(JobState.Video2Path, PathBufferSize, "%s", video2.c_str());
    std::snprintf(JobState.OutputPath, PathBufferSize, "%s", output.c_str());
    JobState.Tolerance = 30;
    JobState.FillColor[2] = 255;
    StartJob(nullptr);
    // StartJob's outcome is read from the record: without a writer there is no job to step, and
    // the whole process ends with status 1.
    if (!JobState.Writer)
        std::exit(1);
    // StepJob does the work and returns true once there is nothing left to step, so the loop needs
    // no body.
    while (!StepJob()) {
    }
    EndJob();
    return JobState.FramesDone;
}

// What OpenCV alone spends on the same job: both inputs read, video 1's frames written with
// OpenCV's Motion-JPEG writer (one core).
static int ReadAndWriteOnly(const std::string& video1, const std::string& video2, const std::string& output)
{
    VideoInput capture1, capture2;
    cv::VideoWriter writer;
    OpenVideoInput(capture1, video1.c_str());
    OpenVideoInput(capture2, video2.c_str());
    writer.open(output, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), capture1.FramesPerSecond,
                cv::Size(1920, 1080), true);
    cv::Mat frame1, frame2, buffer1, buffer2;
    int frames = 0;
    // Stops at the end of the shorter input. Video 2's frame is never used, but it is decoded all
    // the same, so that the baseline carries the cost of both inputs as the job does.
    while (ReadVideoFrame(capture1, frame1, buffer1) == VideoFrameRead &&
           ReadVideoFrame(capture2, frame2, buffer2) == VideoFrameRead) {
        writer.write(frame1);
        ++frames;
    }
    // Closing the writer finishes the file. It happens inside this function so that the caller's
    // timing includes it.
    writer.release();
    CloseVideoInput(capture1);
    CloseVideoInput(capture2);
    return frames;
}

// A quality of 0 or less means that none is set and the backend's default stays.
struct WriterSetup { const char* name; int backend; double quality; };

// Holds the source frames in memory before any timing starts, so that decoding does not count
// against a writer. Each setup then writes the same frames to the same path, and the file is read
// back and measured before the next setup overwrites it.
static void CompareWriters(const std::string& video, const fs::path& folder)
{
    std::vector<cv::Mat> frames;
    VideoInput capture;
    OpenVideoInput(capture, video.c_str());
    cv::Mat frame, buffer;
    // The clone is needed because copying a cv::Mat shares its pixels, and the next read may reuse
    // the buffer of frame. Sixty frames of 1920 x 1080 x 3 bytes take about 373 MB, hence the
    // limit.
    while (frames.size() < 60 && ReadVideoFrame(capture, frame, buffer) == VideoFrameRead)
        frames.push_back(frame.clone());
    CloseVideoInput(capture);

    const WriterSetup setups[] = {
        {"FFmpeg backend, default quality", cv::CAP_FFMPEG, -1},
        {"FFmpeg backend, quality 100 asked", cv::CAP_FFMPEG, 100},
        {"OpenCV's own MJPEG, quality 95 (default)", cv::CAP_OPENCV_MJPEG, -1},
        {"OpenCV's own MJPEG, quality 100", cv::CAP_OPENCV_MJPEG, 100},
    };
    std::printf("\nMotion-JPEG writer setups, %zu frames of 1920x1080 (ms per frame, PSNR of the read-back against the source, file size):\n", frames.size());
    for (const WriterSetup& setup : setups) {
        std::string path = (folder / "writer-check.avi").string();
        // The writer lives inside the timed work, so opening and closing the file are part of the
        // figure, and the file is complete before it is opened again below.
        double seconds = Seconds([&] {
            cv::VideoWriter writer(path, setup.backend, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(1920, 1080), true);
            if (setup.quality > 0)  // the FFmpeg backend ignores it: OpenCV sets no quality there
                writer.set(cv::VIDEOWRITER_PROP_QUALITY, setup.quality);
            for (const cv::Mat& f : frames)
                writer.write(f);
        });
        // Only the first frame is read back and compared. FFmpeg decodes it for every setup, so
        // the PSNR differences come from the encoders and not from different decoders. An
        // unreadable file shows as 0 dB.
        cv::VideoCapture back(path, cv::CAP_FFMPEG);
        cv::Mat readBack;
        back.read(readBack);
        double psnr = readBack.empty() ? 0 : cv::PSNR(frames[0], readBack);
        std::printf("  %-42s %6.2f ms/frame  PSNR %5.2f dB  %6.1f MB\n", setup.name, 1000 * seconds / frames.size(), psnr,
                    fs::file_size(path) / 1e6);
    }
    std::printf("  (OpenCV threads available to its own encoder: %d)\n", cv::getNumThreads());

    // The engine's own writer, one encoder: what each of the job's encoder threads does per frame.
    std::string path = (folder / "writer-check.avi").string();
    DifferenceVideo writer;
    std::vector<uint8_t> packet;
    double seconds = Seconds([&] {
        // The last argument asks for one encoder, and the 0 passed to EncodeDifferenceFrame below
        // picks it. Encoding fills packet and appending writes it out, so the two calls must
        // alternate, frame by frame.
        if (!OpenDifferenceVideo(writer, path.c_str(), DifferenceCodecMotionJpeg, FrameRateFromDouble(30), 1920, 1080, 1))
            std::exit(1);
        for (const cv::Mat& f : frames)
            if (!EncodeDifferenceFrame(writer, 0, f, packet) || !AppendDifferenceFrame(writer, packet))
                std::exit(1);
        // Must come before the file is opened for reading and its size is taken, and it is timed
        // like the closing of the writers above.
        FinishDifferenceVideo(writer);
    });
    cv::VideoCapture back(path, cv::CAP_FFMPEG);
    cv::Mat readBack;
    back.read(readBack);
    std::printf("  %-42s %6.2f ms/frame  PSNR %5.2f dB  %6.1f MB\n", "engine's writer, one encoder (qscale 2)",
                1000 * seconds / frames.size(), readBack.empty() ? 0 : cv::PSNR(frames[0], readBack),
                fs::file_size(path) / 1e6);
}

// Runs the job in a fresh process, so that nothing this one holds counts against it.
static long PeakResidentKilobytesOfJob(const std::string& video1, const std::string& video2, const std::string& output)
{
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // Starts this same program again; main recognises --run-job with exactly three paths after
        // it. If that fails, _Exit ends the child at once, without running the exit handlers or
        // flushing the buffers it shares by copy with the parent.
        execl("/proc/self/exe", "job_bench", "--run-job", video1.c_str(), video2.c_str(), output.c_str(), (char*)nullptr);
        std::_Exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    // Takes the usage of this one child, where getrusage with RUSAGE_CHILDREN would give the
    // largest of all children so far. Linux reports ru_maxrss in kilobytes.
    wait4(child, &status, 0, &usage);
    return usage.ru_maxrss;
}

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--run-job") == 0) {
        SilenceVideoLibraryLogs();
        // "in-order": every input read as H.264 is, for a figure beside reading in stretches.
        VideoReadAheadInStretches = argc == 5 || std::strcmp(argv[5], "in-order") != 0;
        return RunJob(argv[2], argv[3], argv[4]) > 0 ? 0 : 1;
    }
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brinmoss-bench";
    fs::create_directories(folder);
    MakePair(folder, "short", 30);
    MakePair(folder, "long", 300);
    std::string long1 = (folder / "long-1.mp4").string(), long2 = (folder / "long-2.mp4").string();
    std::string short1 = (folder / "short-1.mp4").string(), short2 = (folder / "short-2.mp4").string();
    std::string output = (folder / "Output.avi").string();
    SilenceVideoLibraryLogs();

    // Side by side, alternating, so that the machine's drift falls on both alike.
    std::vector<double> jobTimes, baseTimes;
    int frames = 0;
    for (int run = 0; run < 5; ++run) {
        baseTimes.push_back(Seconds([&] { frames = ReadAndWriteOnly(long1, long2, output); }));
        jobTimes.push_back(Seconds([&] { RunJob(long1, long2, output); }));
    }
    double job = Median(jobTimes), base = Median(baseTimes);
    std::printf("whole job, %d frame pairs of 1920x1080, median of 5:\n", frames);
    std::printf("  OpenCV alone (read both, write one): %.2f s, %.2f ms per frame\n", base, 1000 * base / frames);
    std::printf("  engine job (StartJob..EndJob):      %.2f s, %.2f ms per frame\n", job, 1000 * job / frames);
    std::printf("  job / OpenCV alone = %.3f  (below 1: the job's read-ahead and encoders on every core)\n", job / base);

    std::printf("\npeak resident memory of a job: 30 frames %ld kB, 300 frames %ld kB\n",
                PeakResidentKilobytesOfJob(short1, short2, output), PeakResidentKilobytesOfJob(long1, long2, output));
    std::printf("  (FFmpeg's threaded H.264 decoding of the two inputs, and the encoders with their frames;\n"
                "   the frames in flight are bounded, so the figure stays flat in the video's length)\n");

    CompareWriters(long1, folder);
    return 0;
}
