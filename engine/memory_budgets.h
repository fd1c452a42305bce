// Every budget of memory both programs keep to, in bytes (one is a share), in one place: what each
// bounds and why that figure. The estimates they are spent on (bytes a pixel of a frame, of an
// encoder) stay beside the code that measures them. brinmoss-diff lowers most of its own further to
// what the machine's limits leave (AffordableBytes, cli/base/memory_guard.h).
#pragma once

// ---- The reader of videos (both programs).

// The pictures one input's decoder holds (VideoDecoderMemoryBudget starts here, and a program may
// lower it): its references, a picture for each of its threads and the frames held back against
// damage, so its threads are cut to fit. Less in a 32-bit program, whose address space is small:
// two 4K inputs then decode on a few threads each rather than run out of it.
constexpr double DecoderPicturesMemoryBudget = (sizeof(void*) == 4 ? 320.0 : 1536.0) * 1024 * 1024;

// The packets of one input kept since its current stretch began, to decode the stretch again
// should damage show: a stretch is a keyframe's GOP, a few megabytes of compressed video even at
// 4K. A stream longer than this without a keyframe is decoded again from its start instead.
constexpr double StretchPacketsMemoryBudget = (sizeof(void*) == 4 ? 96.0 : 512.0) * 1024 * 1024;

// A decoder on one thread, decoding a stretch, holds about this many pictures: its references,
// those reordered and the one it decodes.
constexpr double StretchDecoderPictures = 8;

// An input read in order through its stretches (HEVC, VP9, MPEG-4: video_io.h) holds the decoders
// of the stretches begun ahead of the reader (StretchDecoderPictures each) and the pictures they
// decoded, at most this much (and no more than VideoDecoderMemoryBudget), spent on the stretches
// the reader takes next. The more it holds, the faster it reads (one-threaded decoders, each
// stretch's pictures kept until taken): a 1080p HEVC input alone reads at about a third of its
// frame-threaded decoder's speed at 512 MB, a fifth at 256 MB. Less in a 32-bit program: two 4K
// inputs then decode a stretch at a time each, a couple of pictures ahead (bench/shell/
// run-32bit-memory.sh: 1.14 GB committed, against 1.29 GB on frame threads).
constexpr double StretchesAheadMemoryBudget = (sizeof(void*) == 4 ? 160.0 : 512.0) * 1024 * 1024;

// ---- The dialog's job (comparison_job.cpp).

// The frames in flight and what the encoders hold, whatever the video's length: the encoder count
// and the read-ahead are cut to fit. Less in a 32-bit program, whose whole address space is 2 GB.
constexpr double JobPipelineMemoryBudget = (sizeof(void*) == 4 ? 384.0 : 1024.0) * 1024 * 1024;

// ---- brinmoss-diff's run.

// The frame pairs in flight between the readers and the workers (three frames each) at most...
constexpr double RunPipelineMemoryBudget = 1024.0 * 1024 * 1024;
// ...and no more than this share of what the two decoders hold themselves (each has a thread per
// core, and each thread keeps a frame of its own), so that the peak stays near what decoding the
// two inputs alone takes, however large the frames...
constexpr double DecodersShareInFlight = 0.4;
// ...but always this much, which at ordinary sizes keeps every worker busy.
constexpr double RunPipelineMemoryFloor = 256.0 * 1024 * 1024;
// The workers' encoders of the difference video together, at most as much again as the frames in
// flight may take: FFV1's large encoders cut the encoder count rather than grow the peak.
constexpr double EncodersMemoryBudget = RunPipelineMemoryBudget;

// Read in stretches, each worker holds a decoder on one thread for each input, the pair's frames
// converted and what the outputs want of them (StretchDecoderPictures a decoder). The workers together hold at most this (one for
// each core where it allows), and this much more with a difference video, whose encoders and
// frames take their share: about 0.5 GB for a 1080p pair, 0.9 GB with a difference video. Where it
// holds fewer workers than cores, two H.264 videos are read frame by frame instead.
constexpr double StretchWorkersMemoryBudget = 512.0 * 1024 * 1024;
constexpr double StretchEncodersMemoryBudget = 384.0 * 1024 * 1024;

// The opening frames of both inputs, held at once by --find-offset (and half of what memory
// allows, when that is less): the frames are scored at a smaller size when they would not fit.
constexpr double OpeningFramesMemoryBudget = 512.0 * 1024 * 1024;

// The frames --align holds of both inputs together; its window of frames follows from it, between
// 8 and 48, and a run of dropped or repeated frames is found when shorter than about half of it.
constexpr double AlignmentHeldFramesBudget = 256.0 * 1024 * 1024;
