// An input decoded on several cores: the file is split at keyframes into segments, each decoded
// by a decoder of its own from its keyframe, and the frames are handed out in order.
//
// Segment s delivers the frames shown from its keyframe's presentation time up to the next
// segment's: what its decoder gives before that time (the leading pictures of an open GOP,
// which refer to the GOP before) is dropped, and the segment before decodes on past the next
// keyframe until it has shown everything before it. So the frames, their bytes and their times
// are those that decoding from the start gives. A skip far ahead starts the threads again at the
// segment that holds the keyframe skipped to (SkipSegmentsTo), decoded as it would be anyway.
//
// Only where the seek is exact: a container whose index names its keyframes (MP4 and MOV,
// Matroska and WebM, AVI), a file that can seek, a codec whose keyframes need nothing before
// them, and every segment start checked at opening to land on its own keyframe. Everything
// else (transport and program streams, pipes, files without an index) is decoded from the
// start by one decoder.
#include "video_decoding.h"

#include "comparison_checks.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace {



// A picture decoded, not taken yet; owned here. Pictures wait as the decoder gave them and are
// converted by the reading thread: they take half the memory of converted frames.
struct QueuedPicture {
    AVFrame* Picture;
    int64_t DroppedBefore;  // what its decoder gave just before it that is not the segment's
};

struct SegmentRecord {
    int64_t SeekStamp;   // the keyframe's time stamp in the container's index: where to seek
    int64_t FirstStamp;  // the keyframe's presentation time stamp: where the segment's frames begin
                         // (after a skip, the first segment's frames begin later: SkipSegmentsTo)
    std::deque<QueuedPicture> Frames;
    int64_t DroppedAtEnd;  // what its decoder gave after its last frame (the next segment's first)
    bool Done;           // its decoder has given every frame of the segment
    bool Failed;         // it stopped before that (Failure, SystemError)
    VideoFailure Failure;
    int SystemError;
    bool Damaged;        // its decoder met damaged data: the frames queued are those before it
};

// The segment being read may always hold this many pictures beyond the limit of them all, so
// that reading never waits on the limit.
constexpr size_t QueuedFramesOfCurrent = 2;

// A segment lasts at least this long, and the file is split into at most this many (each start
// is checked at opening with a seek).
constexpr double ShortestSegmentSeconds = 1.0;
constexpr double MostSegments = 512;

// What one input's decoding threads may hold together: their decoders' pictures (references
// and the one being decoded, about this many each) and the pictures waiting. A thread is worth
// starting only when the pictures of a whole segment can wait: the segments ahead of the one
// being read are decoded while it is read.
constexpr double PicturesPerDecoder = 8;
constexpr int MostThreadsPerInput = 8;
// Fewer threads than this decode no faster than one decoder on frame threads (which keeps
// about three cores busy): the input is then decoded from its start.
constexpr double FewestThreads = 4;

// Containers whose index lists keyframes with positions a seek lands on exactly.
const char* const ExactSeekContainers[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi"};

// Codecs whose keyframes are decoded without anything before them (frames after a keyframe
// in presentation order refer to nothing before it).
const AVCodecID SelfContainedKeyframeCodecs[] = {
    AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9, AV_CODEC_ID_AV1,
    AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG,
    AV_CODEC_ID_PRORES, AV_CODEC_ID_DNXHD, AV_CODEC_ID_FFV1, AV_CODEC_ID_RAWVIDEO,
};
// Of those, the codecs whose every frame is a keyframe: an index that marks every frame a
// keyframe is believable for them only (an MP4 without a sync-sample table says so of all).
const AVCodecID IntraOnlyCodecs[] = {
    AV_CODEC_ID_MJPEG, AV_CODEC_ID_PRORES, AV_CODEC_ID_DNXHD, AV_CODEC_ID_FFV1, AV_CODEC_ID_RAWVIDEO,
};

template <typename T, size_t N>
bool Contains(const T (&list)[N], const T& value)
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace

bool ContainerSeeksExactly(const AVFormatContext* format)
{
    for (const char* name : ExactSeekContainers)
        if (std::strcmp(format->iformat->name, name) == 0)
            return format->pb && (format->pb->seekable & AVIO_SEEKABLE_NORMAL);
    return false;
}

bool IndexedKeyframesStandAlone(AVStream* stream, bool indexesEveryFrame)
{
    AVCodecID codec = stream->codecpar->codec_id;
    if (!Contains(SelfContainedKeyframeCodecs, codec))
        return false;
    int entries = avformat_index_get_entries_count(stream);
    int keyframes = 0;
    for (int i = 0; i < entries; ++i)
        keyframes += (avformat_index_get_entry(stream, i)->flags & AVINDEX_KEYFRAME) != 0;
    return keyframes >= 2 && !(indexesEveryFrame && keyframes == entries && !Contains(IntraOnlyCodecs, codec));
}

// Forwards: a backward seek in MP4 goes by presentation times and may land a GOP early.
int SeekToKeyframe(VideoInput& input, int64_t indexStamp)
{
    return av_seek_frame(input.Format, input.Stream, indexStamp, 0);
}

namespace {

// The keyframes at which segments start (the first segment starts at the file's start and
// needs none): at least ShortestSegmentSeconds apart. Empty when the index cannot be trusted.
std::vector<AVIndexEntry> ChooseSegmentStarts(const VideoInput& input, const VideoInput& checker)
{
    std::vector<AVIndexEntry> starts;
    AVStream* stream = checker.Format->streams[checker.Stream];
    // MP4 and AVI index every frame, Matroska only the keyframes it lists as cues.
    bool indexesEveryFrame = std::strcmp(checker.Format->iformat->name, "matroska,webm") != 0;
    if (!IndexedKeyframesStandAlone(stream, indexesEveryFrame))
        return starts;
    int entries = avformat_index_get_entries_count(stream);

    double seconds = input.FramesPerSecond > 0 ? input.FrameCount / input.FramesPerSecond : 0;
    double shortest = std::max(ShortestSegmentSeconds, seconds / MostSegments) / input.TimeBase;
    const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
    double last = double(first->timestamp);
    for (int i = 1; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (!(entry->flags & AVINDEX_KEYFRAME) || (entry->flags & AVINDEX_DISCARD_FRAME) ||
            double(entry->timestamp) - last < shortest)
            continue;
        starts.push_back(*entry);
        last = double(entry->timestamp);
    }
    return starts;
}

// Seeks to each start and checks that the first packet read is that keyframe, noting its
// presentation time stamp. False at the first that is not, or whose stamps do not rise.
bool CheckSegmentStarts(VideoInput& checker, const std::vector<AVIndexEntry>& starts,
                        std::vector<SegmentRecord>& segments)
{
    AVPacket* packet = av_packet_alloc();
    bool exact = packet != nullptr;
    int64_t previous = INT64_MIN;
    segments.push_back(SegmentRecord{0, INT64_MIN, {}, 0, false, false, VideoFailureNone, 0, false});
    for (size_t i = 0; exact && i < starts.size(); ++i) {
        const AVIndexEntry& start = starts[i];
        exact = SeekToKeyframe(checker, start.timestamp) >= 0;
        int code = 0;
        while (exact && (code = av_read_frame(checker.Format, packet)) >= 0 && packet->stream_index != checker.Stream)
            av_packet_unref(packet);
        exact = exact && code >= 0 && (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE &&
                (packet->pos == start.pos || packet->dts == start.timestamp || packet->pts == start.timestamp) &&
                packet->pts > previous;
        if (exact) {
            previous = packet->pts;
            segments.push_back(SegmentRecord{start.timestamp, packet->pts, {}, 0, false, false, VideoFailureNone, 0, false});
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return exact;
}

}  // namespace

struct SegmentDecoding {
    std::mutex Lock;
    std::condition_variable FrameQueued;  // the reader: the segment it reads may have a frame
    std::condition_variable RoomFreed;    // the decoding threads: frames were taken
    std::vector<SegmentRecord> Segments;
    size_t NextToDecode;                  // the segment the next free thread takes
    size_t Current;                       // the segment frames are read from
    size_t Queued;                        // frames waiting in all segments
    size_t QueueLimit;
    bool Stopping;

    // Each thread's own demuxer, decoder and converter, set up like the input opened first.
    std::vector<VideoInput> Decoders;
    std::vector<std::thread> Threads;
    AVCodecParameters* Parameters;        // the stream as the input opened first found it
};

namespace {

// Waits until the segment may queue one more frame; false when decoding stops.
bool WaitForRoom(SegmentDecoding& d, size_t s, std::unique_lock<std::mutex>& lock)
{
    d.RoomFreed.wait(lock, [&] {
        return d.Stopping || d.Queued < d.QueueLimit ||
               (s == d.Current && d.Segments[s].Frames.size() < QueuedFramesOfCurrent);
    });
    return !d.Stopping;
}

void FinishSegment(SegmentDecoding& d, size_t s, const VideoInput* failed, int64_t droppedAtEnd = 0,
                   bool damaged = false)
{
    {
        std::lock_guard<std::mutex> lock(d.Lock);
        SegmentRecord& segment = d.Segments[s];
        segment.Done = true;
        segment.Damaged = damaged;
        segment.DroppedAtEnd = droppedAtEnd;
        if (failed) {
            segment.Failed = true;
            segment.Failure = failed->Failure;
            segment.SystemError = failed->SystemError;
        }
    }
    d.FrameQueued.notify_all();
}

// Whether the frame just decoded, or anything the decoder said, shows damaged data.
bool DecoderMetDamage(const VideoInput& decoder)
{
    return (decoder.Decoded->flags & AV_FRAME_FLAG_CORRUPT) || decoder.Decoded->decode_error_flags
        || (decoder.ErrorsLogged && decoder.ErrorsLogged->Logged.load());
}

// Queues one picture of segment s; false when decoding stops (or failed: then decoder says why).
bool QueuePicture(SegmentDecoding& d, VideoInput& decoder, size_t s, AVFrame* picture, int64_t droppedBefore)
{
    std::unique_lock<std::mutex> lock(d.Lock);
    bool queued = WaitForRoom(d, s, lock);
    try {
        if (queued)
            d.Segments[s].Frames.push_back(QueuedPicture{picture, droppedBefore});
    } catch (const std::bad_alloc&) {
        queued = false;
        FailInput(decoder, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    if (!queued) {
        lock.unlock();
        av_frame_free(&picture);
        return false;
    }
    ++d.Queued;
    lock.unlock();
    d.FrameQueued.notify_all();
    return true;
}

// Decodes segment s with an emptied decoder, so that nothing of another segment is referred to.
//
// Damaged data is concealed by what a decoder holds, which a decoder started at the segment's
// keyframe does not hold as one from the file's start does: at the first sign of damage the
// segment stops, and the input is decoded again from its start (video_io.cpp), as decoding
// from the start does at damage, so that every way of reading a file gives its frames alike.
// A damaged picture's flag shows when it comes out, after the pictures shown before it that
// refer to it: the last few pictures wait here until it is known that none of them is affected.
void DecodeSegment(SegmentDecoding& d, VideoInput& decoder, size_t s)
{
    decoder.Failure = VideoFailureNone;
    decoder.SystemError = 0;
    decoder.PacketsEnded = false;
    // A decoder emptied, as seeking empties one, keeps its pool of pictures: a fresh one would
    // take fresh memory for every segment, and fresh pages cost the kernel as much as decoding.
    if (decoder.Decoder)
        avcodec_flush_buffers(decoder.Decoder);
    else if (!OpenStreamDecoder(decoder, d.Parameters, 1))
        return FinishSegment(d, s, &decoder);
    const SegmentRecord& segment = d.Segments[s];
    int64_t begin = segment.FirstStamp;
    int64_t end = s + 1 < d.Segments.size() ? d.Segments[s + 1].FirstStamp : INT64_MAX;
    // The first segment is the first one any thread takes, on a demuxer still at the start (a
    // skip never keeps it).
    int code = s > 0 ? SeekToKeyframe(decoder, segment.SeekStamp) : 0;
    if (code < 0) {
        FailInput(decoder, VideoFailureUnreadable, code);
        return FinishSegment(d, s, &decoder);
    }
    // What the decoder says of the pictures before the keyframe (an open GOP's leading pictures
    // refer to pictures it never had) is no damage: they are dropped.
    decoder.Sought = s > 0 || begin != INT64_MIN;
    decoder.SoughtFirstStamp = begin;
    if (decoder.ErrorsLogged) {
        decoder.ErrorsLogged->Logged.store(false);
        decoder.ErrorsLogged->Sought = decoder.Sought;
    }
    std::deque<QueuedPicture> waiting;  // decoded, not known to be whole yet
    auto dropWaiting = [&] {
        for (QueuedPicture& held : waiting)
            av_frame_free(&held.Picture);
        waiting.clear();
    };
    int64_t dropped = 0;  // given since the last frame kept, not the segment's
    for (;;) {
        VideoReadResult result = DecodeNextFrame(decoder);
        if (result == VideoEnded)
            break;
        if (result == VideoFailed) {
            dropWaiting();
            return FinishSegment(d, s, &decoder);
        }
        int64_t stamp = DecodedFrameStamp(decoder);
        bool leading = stamp != AV_NOPTS_VALUE && stamp < begin;
        // The next segment's keyframe may be damaged too: this segment's last pictures (an open
        // GOP's leading pictures of that keyframe) refer to it.
        if (!leading && DecoderMetDamage(decoder)) {
            av_frame_unref(decoder.Decoded);
            dropWaiting();
            return FinishSegment(d, s, nullptr, 0, true);
        }
        if (stamp != AV_NOPTS_VALUE && stamp >= end) {
            av_frame_unref(decoder.Decoded);
            ++dropped;
            break;  // shown from the next segment's keyframe on: that segment's
        }
        if (leading) {
            av_frame_unref(decoder.Decoded);
            ++dropped;
            continue;  // a leading picture of this segment's keyframe: the segment before has it
                       // (or, after a skip, a frame before the keyframe skipped to)
        }
        AVFrame* picture = av_frame_alloc();
        if (!picture) {
            dropWaiting();
            FailInput(decoder, VideoFailureNoMemory, AVERROR(ENOMEM));
            return FinishSegment(d, s, &decoder);
        }
        av_frame_move_ref(picture, decoder.Decoded);
        waiting.push_back(QueuedPicture{picture, dropped});
        dropped = 0;
        if (int(waiting.size()) <= decoder.Decoder->has_b_frames + 2)
            continue;
        QueuedPicture oldest = waiting.front();
        waiting.pop_front();
        if (!QueuePicture(d, decoder, s, oldest.Picture, oldest.DroppedBefore)) {
            dropWaiting();
            return d.Stopping ? void() : FinishSegment(d, s, &decoder);
        }
    }
    // Each picture leaves waiting before it is queued: the queue owns it from there (or
    // QueuePicture has freed it).
    while (!waiting.empty()) {
        QueuedPicture held = waiting.front();
        waiting.pop_front();
        if (!QueuePicture(d, decoder, s, held.Picture, held.DroppedBefore)) {
            dropWaiting();
            return d.Stopping ? void() : FinishSegment(d, s, &decoder);
        }
    }
    FinishSegment(d, s, nullptr, dropped);
}

void RunSegmentThread(SegmentDecoding* d, size_t thread)
{
    for (;;) {
        size_t s;
        {
            std::lock_guard<std::mutex> lock(d->Lock);
            if (d->Stopping || d->NextToDecode >= d->Segments.size())
                return;
            s = d->NextToDecode++;
        }
        DecodeSegment(*d, d->Decoders[thread], s);
    }
}

// A thread for each decoder without one, as many as the system gives.
void StartSegmentThreads(SegmentDecoding* d)
{
    try {
        for (size_t i = d->Threads.size(); i < d->Decoders.size(); ++i)
            d->Threads.emplace_back(RunSegmentThread, d, i);
    } catch (const std::exception&) {  // a thread refused
    }
}

// Stops every thread; what they queued stays.
void StopSegmentThreads(SegmentDecoding* d)
{
    {
        std::lock_guard<std::mutex> lock(d->Lock);
        d->Stopping = true;
    }
    d->RoomFreed.notify_all();
    for (std::thread& thread : d->Threads)
        thread.join();
    d->Threads.clear();
}

void FreeQueuedPictures(SegmentRecord& segment)
{
    for (QueuedPicture& queued : segment.Frames)
        av_frame_free(&queued.Picture);
    segment.Frames.clear();
}

// How many threads decode the input, and how many pictures may wait: half the cores (the other
// input decodes beside it), no more than there are segments, and as many as the memory budget
// lets wait a whole segment each; none when that is too few to be worth it.
size_t ChooseThreadCount(const VideoInput& input, size_t segmentCount, size_t* queueLimit)
{
    const AVFrame* decoded = input.Decoded;
    double pictureBytes = std::max(1, av_image_get_buffer_size(AVPixelFormat(decoded->format), decoded->width,
                                                                decoded->height, 1));
    double framesPerSegment = std::max(1.0, input.FrameCount / double(segmentCount));
    double waiting = VideoSegmentMemoryBudget / pictureBytes - QueuedFramesOfCurrent;
    double affordable = 1 + (waiting - 2 * PicturesPerDecoder) / (framesPerSegment + PicturesPerDecoder);
    double byCores = VideoSegmentThreads > 0 ? VideoSegmentThreads : (UsableCoreCount() + 1) / 2;
    double threads = std::min({byCores, double(MostThreadsPerInput),
                               double(segmentCount), affordable});
    if (!(threads >= FewestThreads))
        return 0;
    *queueLimit = size_t(std::max(1.0, waiting - size_t(threads) * PicturesPerDecoder));
    return size_t(threads);
}

}  // namespace

SegmentDecoding* StartSegmentDecoding(const VideoInput& input, const char* nativePath)
{
    if (!ContainerSeeksExactly(input.Format))
        return nullptr;
    SegmentDecoding* d = new (std::nothrow) SegmentDecoding;
    if (!d)
        return nullptr;
    d->NextToDecode = d->Current = d->Queued = 0;
    d->Stopping = false;
    d->Parameters = nullptr;
    // A demuxer of its own plans and checks the segments: Matroska reads its index (at the
    // end of the file) only when it first seeks.
    VideoInput checker{};
    checker.Stream = input.Stream;
    try {
        bool planned = OpenDemuxer(checker, nativePath, false) && int(checker.Format->nb_streams) > input.Stream &&
                       av_seek_frame(checker.Format, checker.Stream, 0, AVSEEK_FLAG_BACKWARD) >= 0;
        std::vector<AVIndexEntry> starts;
        if (planned)
            starts = ChooseSegmentStarts(input, checker);
        size_t queueLimit = 0;
        size_t threads = starts.empty() ? 0 : ChooseThreadCount(input, starts.size() + 1, &queueLimit);
        planned = threads > 0 && CheckSegmentStarts(checker, starts, d->Segments);
        CloseVideoInput(checker);
        if (!planned) {
            StopSegmentDecoding(&d);
            return nullptr;
        }
        d->Parameters = avcodec_parameters_alloc();
        if (!d->Parameters || avcodec_parameters_copy(d->Parameters, input.Format->streams[input.Stream]->codecpar) < 0) {
            StopSegmentDecoding(&d);
            return nullptr;
        }
        // Each thread's demuxer; as many threads as the system gives descriptors and memory for.
        d->Decoders.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            VideoInput decoder{};
            decoder.OnOneThread = true;
            decoder.Stream = input.Stream;
            decoder.Orientation = input.Orientation;
            decoder.Packet = av_packet_alloc();
            decoder.Decoded = av_frame_alloc();
            if (!decoder.Packet || !decoder.Decoded || !OpenDemuxer(decoder, nativePath, false) ||
                int(decoder.Format->nb_streams) <= input.Stream) {
                CloseVideoInput(decoder);
                break;
            }
            d->Decoders.push_back(decoder);
        }
        d->QueueLimit = queueLimit;
        d->Threads.reserve(d->Decoders.size());
        StartSegmentThreads(d);
    } catch (const std::exception&) {  // no memory, or a thread refused
        CloseVideoInput(checker);
    }
    if (d->Threads.size() < 2) {
        StopSegmentDecoding(&d);
        return nullptr;
    }
    return d;
}

VideoReadResult ReadSegmentFrame(SegmentDecoding& d, AVFrame* picture, VideoFailure* failure, int* systemError,
                                 int64_t* framesDecoded, bool* damaged)
{
    *damaged = false;
    std::unique_lock<std::mutex> lock(d.Lock);
    for (;;) {
        if (d.Current >= d.Segments.size())
            return VideoEnded;
        SegmentRecord& segment = d.Segments[d.Current];
        if (!segment.Frames.empty()) {
            QueuedPicture queued = segment.Frames.front();
            segment.Frames.pop_front();
            av_frame_move_ref(picture, queued.Picture);
            av_frame_free(&queued.Picture);
            *framesDecoded += 1 + queued.DroppedBefore;
            --d.Queued;
            lock.unlock();
            d.RoomFreed.notify_all();
            return VideoFrameRead;
        }
        if (segment.Done) {
            if (segment.Failed) {
                *failure = segment.Failure;
                *systemError = segment.SystemError;
                return VideoFailed;
            }
            if (segment.Damaged) {
                *damaged = true;
                return VideoFailed;
            }
            *framesDecoded += segment.DroppedAtEnd;
            ++d.Current;
            d.RoomFreed.notify_all();  // the next segment's thread may queue more now
            continue;
        }
        d.FrameQueued.wait(lock);
    }
}

bool SkipSegmentsTo(SegmentDecoding& d, int64_t keyframeStamp)
{
    // The segment whose frames begin last at or before the keyframe (the first begins before any).
    size_t holding = d.Segments.size() - 1;
    while (holding > 0 && d.Segments[holding].FirstStamp > keyframeStamp)
        --holding;
    // Current moves on this thread alone. In the segment being read, the frames up to the
    // keyframe are decoded by now or soon: dropping them costs less than decoding it again.
    if (holding <= d.Current)
        return false;
    StopSegmentThreads(&d);
    for (SegmentRecord& segment : d.Segments)
        FreeQueuedPictures(segment);
    d.Queued = 0;
    // From its own keyframe, as it is decoded without a skip (the decoder conceals damage by
    // what it holds, so a damaged file gives the same frames either way).
    for (size_t s = holding; s < d.Segments.size(); ++s) {
        SegmentRecord& segment = d.Segments[s];
        segment.DroppedAtEnd = 0;
        segment.Done = segment.Failed = segment.Damaged = false;
        segment.Failure = VideoFailureNone;
        segment.SystemError = 0;
    }
    d.Segments[holding].FirstStamp = keyframeStamp;
    d.Current = d.NextToDecode = holding;
    d.Stopping = false;
    StartSegmentThreads(&d);
    if (d.Threads.empty()) {  // the reader learns it at its next frame
        SegmentRecord& segment = d.Segments[holding];
        segment.Done = segment.Failed = true;
        segment.Failure = VideoFailureNoThread;
    }
    return true;
}

void StopSegmentDecoding(SegmentDecoding** segments)
{
    SegmentDecoding* d = *segments;
    if (!d)
        return;
    StopSegmentThreads(d);
    for (VideoInput& decoder : d->Decoders)
        CloseVideoInput(decoder);
    for (SegmentRecord& segment : d->Segments)
        FreeQueuedPictures(segment);
    avcodec_parameters_free(&d->Parameters);
    delete d;
    *segments = nullptr;
}
