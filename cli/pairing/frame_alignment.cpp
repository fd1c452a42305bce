#include "frame_alignment.h"

#include "engine/memory_budgets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// ---- Content signatures

// A frame's content in brief: the mean colour of each cell of a grid over the compared area.
constexpr int SignatureGrid = 16;
constexpr int SignatureBytes = SignatureGrid * SignatureGrid * 3;
using Signature = std::array<uint8_t, SignatureBytes>;

// A cell's mean is taken from about this many pixels a side: plenty for a mean, and cheap
// enough that the readers, the slowest stage, hardly notice it.
constexpr int SamplesPerCellSide = 16;

// Costs of the alignment, in mean levels (0-255) of the difference between two signatures.
// A gap is a frame without a partner. A pair never costs more than two gaps, so that two
// frames that differ badly are still compared as a pair rather than both given up.
constexpr double GapCost = 4.0;
constexpr double LargestPairCost = 6.0;

// The window (frames of each input aligned at once) follows from AlignmentHeldFramesBudget, within
// these bounds. A run of dropped or repeated frames is found when it is shorter than about half the window.
constexpr int SmallestWindow = 8;
constexpr int LargestWindow = 48;

// --pair-by time: frames whose times are this close count as shown at once (containers round
// times to their time base), at most a quarter of a frame.
constexpr double TimeSlackMilliseconds = 1.0;

void ComputeSignature(const cv::Mat& frame, const CompareLayout& layout, Signature& signature)
{
    int width = std::min(layout.CompareWidth, frame.cols);
    int height = std::min(layout.CompareHeight, frame.rows);
    int cellsAcross = std::max(1, std::min(SignatureGrid, width));
    int cellsDown = std::max(1, std::min(SignatureGrid, height));
    int stepX = std::max(1, width / (cellsAcross * SamplesPerCellSide));
    int stepY = std::max(1, height / (cellsDown * SamplesPerCellSide));
    uint32_t sums[SignatureBytes] = {};
    uint32_t counts[SignatureGrid * SignatureGrid] = {};
    for (const RowBand& band : layout.Bands) {
        int firstRow = (band.Top + stepY - 1) / stepY * stepY;
        for (int y = firstRow; y < std::min(band.Bottom, height); y += stepY) {
            const uint8_t* row = frame.ptr<uint8_t>(y);
            int cellRow = int(int64_t(y) * cellsDown / height) * SignatureGrid;
            for (const RowSpan& span : band.Spans) {
                if (span.Ignored)
                    continue;
                int end = std::min(span.End, width);
                for (int x = (span.Begin + stepX - 1) / stepX * stepX; x < end; x += stepX) {
                    int cell = cellRow + int(int64_t(x) * cellsAcross / width);
                    sums[3 * cell] += row[3 * x];
                    sums[3 * cell + 1] += row[3 * x + 1];
                    sums[3 * cell + 2] += row[3 * x + 2];
                    ++counts[cell];
                }
            }
        }
    }
    for (int cell = 0; cell < SignatureGrid * SignatureGrid; ++cell)
        for (int c = 0; c < 3; ++c)
            signature[size_t(3 * cell + c)] =
                counts[cell] ? uint8_t((sums[3 * cell + c] + counts[cell] / 2) / counts[cell]) : 0;
}

double PairCost(const Signature& a, const Signature& b)
{
    int total = 0;
    for (int i = 0; i < SignatureBytes; ++i)
        total += std::abs(int(a[size_t(i)]) - int(b[size_t(i)]));
    return std::min(LargestPairCost, double(total) / SignatureBytes);
}

// ---- The state of a pairing

enum HeldState { Undecided, Paired, Unpaired };

struct HeldFrame {
    int64_t Index;
    double Seconds;  // InputFrameSeconds
    cv::Mat Frame, Convert;
    Signature Content;
    HeldState State;
};

// One input as the pairing sees it. Held and the counters are guarded by Pairing.Lock; the
// input itself is read by its own reader thread only.
struct PairingSide {
    InputSource* Input;
    std::deque<HeldFrame> Held;       // read, not yet handed on; the decided ones first
    size_t Decided;                   // how many at the front of Held are decided
    std::vector<HeldFrame> Spare;     // frames handed back, whose buffers are read into again
    int64_t NextIndex;                // index of the next frame read from the input
    bool Ended;                       // the input has no further frame
    std::vector<FrameRun> Unmatched;
};

// --pair-by time, video 2's side: the frame shown now and the one after it. Touched by
// video 2's reader thread only.
struct ShownFrame {
    bool Valid;
    int64_t Index;
    double Time;  // milliseconds from the input's first frame, made to run forward
    double Seconds;  // InputFrameSeconds
    cv::Mat Frame, Convert;
};

struct PairingRecord {
    std::mutex Lock;
    std::condition_variable Changed;
    FramePairing Mode;
    const CompareLayout* Layout;
    int Window;
    bool Stopping;
    PairingSide Sides[2];

    // --pair-by time: the times of video 1's frames that video 2 has not yet been paired with.
    std::deque<double> PendingTimes;
    bool Started1;
    double Origin1, LastTime1;
    double FrameInterval1, FrameInterval2;  // milliseconds, from the reported rates
    ShownFrame Current2, Next2;
    double Origin2;
    bool Started2;
};

PairingRecord Pairing;

size_t UndecidedCount(const PairingSide& side)
{
    return side.Held.size() - side.Decided;
}

void NoteUnmatched(PairingSide& side, int64_t index)
{
    if (!side.Unmatched.empty() && side.Unmatched.back().Last == index - 1)
        side.Unmatched.back().Last = index;
    else
        side.Unmatched.push_back(FrameRun{index, index});
}

// ---- --align: a window of each input's undecided frames aligned at a time

enum AlignStep : uint8_t { StepPair, StepGap1, StepGap2 };

// Aligns up to a window of undecided frames of each side by dynamic programming over their
// signatures (the cheapest path of pairs and gaps) and decides the first half of the path:
// what the frames after the window hold may still change the rest. An input whose every
// frame is in the window is decided to its end. Called with Pairing.Lock held.
void DecideAlignment()
{
    PairingSide& side1 = Pairing.Sides[0];
    PairingSide& side2 = Pairing.Sides[1];
    size_t window = size_t(Pairing.Window);
    size_t n = std::min(UndecidedCount(side1), window);
    size_t m = std::min(UndecidedCount(side2), window);
    bool final1 = side1.Ended && UndecidedCount(side1) <= window;
    bool final2 = side2.Ended && UndecidedCount(side2) <= window;
    auto frame1 = [&](size_t i) -> HeldFrame& { return side1.Held[side1.Decided + i]; };
    auto frame2 = [&](size_t j) -> HeldFrame& { return side2.Held[side2.Decided + j]; };

    // One input has nothing left: the other's frames have no partner.
    if (n == 0 || m == 0) {
        PairingSide& rest = n == 0 ? side2 : side1;
        size_t count = n == 0 ? m : n;
        for (size_t k = 0; k < count; ++k)
            rest.Held[rest.Decided + k].State = Unpaired;
        rest.Decided += count;
        return;
    }

    // cost[i][j]: the cheapest alignment of the first i frames of side 1 with the first j of
    // side 2; step: its last step. On a tie a gap wins over a pair, so that of a repeated
    // frame the first showing is paired and the later ones are left over.
    size_t columns = m + 1;
    std::vector<double> cost((n + 1) * columns);
    std::vector<AlignStep> step((n + 1) * columns, StepPair);
    for (size_t i = 0; i <= n; ++i) {
        for (size_t j = 0; j <= m; ++j) {
            size_t cell = i * columns + j;
            if (i == 0 && j == 0) {
                cost[cell] = 0;
                continue;
            }
            double best = INFINITY;
            if (j > 0) {
                best = cost[cell - 1] + GapCost;
                step[cell] = StepGap2;
            }
            if (i > 0 && cost[cell - columns] + GapCost < best) {
                best = cost[cell - columns] + GapCost;
                step[cell] = StepGap1;
            }
            if (i > 0 && j > 0) {
                double paired = cost[cell - columns - 1] + PairCost(frame1(i - 1).Content, frame2(j - 1).Content);
                if (paired < best) {
                    best = paired;
                    step[cell] = StepPair;
                }
            }
            cost[cell] = best;
        }
    }

    // The path runs to the window's far corner: frames there whose partners lie past the
    // window show as gaps, but only the first half of the path is kept.
    std::vector<AlignStep> path;
    for (size_t i = n, j = m; i > 0 || j > 0;) {
        AlignStep last = step[i * columns + j];
        path.push_back(last);
        if (last != StepGap2)
            --i;
        if (last != StepGap1)
            --j;
    }
    std::reverse(path.begin(), path.end());

    size_t limit1 = final1 ? SIZE_MAX : std::max<size_t>(1, n / 2);
    size_t limit2 = final2 ? SIZE_MAX : std::max<size_t>(1, m / 2);
    size_t i = 0, j = 0;
    for (AlignStep next : path) {
        if (i >= limit1 || j >= limit2)
            break;
        if (next == StepPair) {
            frame1(i++).State = Paired;
            frame2(j++).State = Paired;
        } else if (next == StepGap1) {
            frame1(i++).State = Unpaired;
        } else {
            frame2(j++).State = Unpaired;
        }
    }
    side1.Decided += i;
    side2.Decided += j;
}

// Reads the next frame of side into a held frame (outside the lock: decoding takes long).
// False at the end of the input.
bool ReadHeldFrame(PairingSide& side, HeldFrame& held)
{
    if (!ReadInputFrame(*side.Input, held.Frame, held.Convert))
        return false;
    held.Seconds = InputFrameSeconds(*side.Input);
    ComputeSignature(held.Frame, *Pairing.Layout, held.Content);
    held.State = Undecided;
    return true;
}

bool ReadAlignedFrame(PairingSide& me, PairingSide& other, cv::Mat& frame, cv::Mat& convertBuffer,
                      int64_t* index, double* seconds)
{
    std::unique_lock<std::mutex> lock(Pairing.Lock);
    for (;;) {
        if (Pairing.Stopping)
            return false;
        if (me.Decided > 0) {
            HeldFrame held = std::move(me.Held.front());
            me.Held.pop_front();
            --me.Decided;
            if (held.State == Unpaired) {
                NoteUnmatched(me, held.Index);
                me.Spare.push_back(std::move(held));
                continue;
            }
            // The caller's buffers (of a pair already written) come back to be read into again.
            std::swap(frame, held.Frame);
            std::swap(convertBuffer, held.Convert);
            *index = held.Index;
            *seconds = held.Seconds;
            me.Spare.push_back(std::move(held));
            return true;
        }
        if (!me.Ended && UndecidedCount(me) < size_t(Pairing.Window)) {
            HeldFrame held;
            if (!me.Spare.empty()) {
                held = std::move(me.Spare.back());
                me.Spare.pop_back();
            }
            lock.unlock();
            bool read = ReadHeldFrame(me, held);
            lock.lock();
            if (read) {
                held.Index = me.NextIndex++;
                me.Held.push_back(std::move(held));
            } else {
                me.Ended = true;
            }
            Pairing.Changed.notify_all();
            continue;
        }
        if (me.Ended && me.Held.empty())
            return false;
        if (other.Ended || UndecidedCount(other) >= size_t(Pairing.Window)) {
            DecideAlignment();
            Pairing.Changed.notify_all();
            continue;
        }
        Pairing.Changed.wait(lock);
    }
}

// ---- --pair-by time

// The presentation time of the frame just read, made to run forward: a container without
// times (or with a repeated one) gives the reported rate's steps instead.
double RunningTime(InputSource& input, bool first, double origin, double previous, double interval)
{
    double time = InputFrameTime(input) - origin;
    if (first)
        return 0;
    return std::isfinite(time) && time > previous ? time : previous + interval;
}

double FrameIntervalOf(const InputSource& input)
{
    return input.FramesPerSecond > 0 && std::isfinite(input.FramesPerSecond) ? 1000.0 / input.FramesPerSecond : 40.0;
}

// Video 1: every frame is a pair; its time is handed to video 2's reader.
bool ReadTimedFrame1(PairingSide& me, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds)
{
    bool read = ReadInputFrame(*me.Input, frame, convertBuffer);
    std::lock_guard<std::mutex> lock(Pairing.Lock);
    if (!read) {
        me.Ended = true;
    } else {
        bool first = !Pairing.Started1;
        if (first) {
            Pairing.Origin1 = InputFrameTime(*me.Input);
            Pairing.Started1 = true;
        }
        double time = RunningTime(*me.Input, first, Pairing.Origin1, Pairing.LastTime1, Pairing.FrameInterval1);
        Pairing.LastTime1 = time;
        Pairing.PendingTimes.push_back(time);
        *index = me.NextIndex++;
        *seconds = InputFrameSeconds(*me.Input);
    }
    Pairing.Changed.notify_all();
    return read;
}

bool ReadShownFrame(PairingSide& side, ShownFrame& shown)
{
    shown.Valid = ReadInputFrame(*side.Input, shown.Frame, shown.Convert);
    if (!shown.Valid)
        return false;
    bool first = !Pairing.Started2;
    if (first) {
        Pairing.Origin2 = InputFrameTime(*side.Input);
        Pairing.Started2 = true;
    }
    double previous = Pairing.Current2.Valid ? Pairing.Current2.Time : 0;
    shown.Time = RunningTime(*side.Input, first, Pairing.Origin2, previous, Pairing.FrameInterval2);
    shown.Seconds = InputFrameSeconds(*side.Input);
    shown.Index = side.NextIndex++;
    return true;
}

void HandOver(const ShownFrame& shown, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds)
{
    // A copy: the same frame of video 2 may be shown at the time of several frames of video 1.
    shown.Frame.copyTo(convertBuffer);
    frame = convertBuffer;
    *index = shown.Index;
    *seconds = shown.Seconds;
}

// Video 1 has ended: a frame of video 2 shown after video 1's last frame is done makes video 2
// the longer input; it is handed over for a pair that does not exist.
bool HandOverFrameLeft(PairingSide& me, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds)
{
    ShownFrame& current = Pairing.Current2;
    ShownFrame& next = Pairing.Next2;
    if (!current.Valid && !ReadShownFrame(me, current))
        return false;
    double end = Pairing.Started1 ? Pairing.LastTime1 + Pairing.FrameInterval1 : 0;
    double slack = std::min(TimeSlackMilliseconds, Pairing.FrameInterval2 / 4);
    for (;;) {
        if (!next.Valid && (me.Ended || !ReadShownFrame(me, next))) {
            me.Ended = true;
            return false;
        }
        if (next.Time >= end - slack)
            break;
        std::swap(current, next);
        next.Valid = false;
    }
    HandOver(next, frame, convertBuffer, index, seconds);
    return true;
}

// Video 2: the frame shown at the time of video 1's next frame.
bool ReadTimedFrame2(PairingSide& me, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds)
{
    double time;
    {
        std::unique_lock<std::mutex> lock(Pairing.Lock);
        Pairing.Changed.wait(lock, [&] {
            return Pairing.Stopping || !Pairing.PendingTimes.empty() || Pairing.Sides[0].Ended;
        });
        if (Pairing.Stopping)
            return false;
        if (Pairing.PendingTimes.empty()) {
            lock.unlock();
            return HandOverFrameLeft(me, frame, convertBuffer, index, seconds);
        }
        time = Pairing.PendingTimes.front();
        Pairing.PendingTimes.pop_front();
    }
    ShownFrame& current = Pairing.Current2;
    ShownFrame& next = Pairing.Next2;
    if (!current.Valid && !ReadShownFrame(me, current))
        return false;  // video 2 has no frame at all
    double slack = std::min(TimeSlackMilliseconds, Pairing.FrameInterval2 / 4);
    for (;;) {
        if (!next.Valid && !me.Ended && !ReadShownFrame(me, next))
            me.Ended = true;
        if (!next.Valid || next.Time > time + slack)
            break;
        std::swap(current, next);
        next.Valid = false;
    }
    // After its last frame video 2 shows nothing more once that frame's time is up.
    if (!next.Valid && time > current.Time + Pairing.FrameInterval2 - slack)
        return false;
    HandOver(current, frame, convertBuffer, index, seconds);
    return true;
}

}  // namespace

void StartFramePairing(FramePairing pairing, InputSource* input1, InputSource* input2,
                       int64_t firstIndex1, int64_t firstIndex2, const CompareLayout& layout)
{
    std::lock_guard<std::mutex> lock(Pairing.Lock);
    Pairing.Mode = pairing;
    Pairing.Layout = &layout;
    Pairing.Stopping = false;
    InputSource* inputs[2] = {input1, input2};
    int64_t firstIndexes[2] = {firstIndex1, firstIndex2};
    for (int s = 0; s < 2; ++s) {
        PairingSide& side = Pairing.Sides[s];
        side.Input = inputs[s];
        side.Held.clear();
        side.Decided = 0;
        side.Spare.clear();
        side.NextIndex = firstIndexes[s];
        side.Ended = false;
        side.Unmatched.clear();
    }
    double pairBytes = 3.0 * (double(input1->Width) * input1->Height + double(input2->Width) * input2->Height);
    Pairing.Window = int(std::clamp(AlignmentHeldFramesBudget / pairBytes, double(SmallestWindow), double(LargestWindow)));
    Pairing.PendingTimes.clear();
    Pairing.Origin1 = Pairing.Origin2 = 0;
    Pairing.Started1 = false;
    Pairing.LastTime1 = 0;
    Pairing.FrameInterval1 = FrameIntervalOf(*input1);
    Pairing.FrameInterval2 = FrameIntervalOf(*input2);
    Pairing.Current2 = ShownFrame{};
    Pairing.Next2 = ShownFrame{};
    Pairing.Started2 = false;
}

bool ReadPairedFrame(int video, cv::Mat& frame, cv::Mat& convertBuffer, int64_t* index, double* seconds)
{
    PairingSide& me = Pairing.Sides[video - 1];
    if (Pairing.Mode == PairByTime)
        return video == 1 ? ReadTimedFrame1(me, frame, convertBuffer, index, seconds)
                          : ReadTimedFrame2(me, frame, convertBuffer, index, seconds);
    return ReadAlignedFrame(me, Pairing.Sides[2 - video], frame, convertBuffer, index, seconds);
}

void StopFramePairing()
{
    {
        std::lock_guard<std::mutex> lock(Pairing.Lock);
        Pairing.Stopping = true;
    }
    Pairing.Changed.notify_all();
}

void FinishFramePairing(std::vector<FrameRun>& unmatched1, std::vector<FrameRun>& unmatched2)
{
    std::lock_guard<std::mutex> lock(Pairing.Lock);
    unmatched1 = std::move(Pairing.Sides[0].Unmatched);
    unmatched2 = std::move(Pairing.Sides[1].Unmatched);
    for (PairingSide& side : Pairing.Sides) {
        side.Held.clear();
        side.Spare.clear();
        side.Unmatched.clear();
    }
    Pairing.PendingTimes.clear();
    Pairing.Current2 = ShownFrame{};
    Pairing.Next2 = ShownFrame{};
}
