#include "png_still.h"

#include "engine/comparison_checks.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// ---- Reading

// Everything a read holds, in one place that survives libpng's longjmp (locals with
// destructors would be skipped by it). Its pointer is set before each setjmp and never
// changes after; two threads may read two stills at once.
struct PngReadSession {
    FILE* File;
    png_structp Png;
    png_infop Info;
    png_infop EndInfo;
    int Passes;          // 1, or 7 for an interlaced image
    bool RowsStarted;    // the transformations are set and libpng is ready for rows
    bool FileOrder;      // red first, as the file stores the samples, rather than blue first
};

namespace {

// No frame of the program is larger than this (LargestFrameSide).
constexpr png_uint_32 LargestSide = png_uint_32(LargestFrameSide);

// libpng's default handlers print "libpng error: ..." lines; the program says it in one line of its own.
void OnPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// OpenCV's transformations for an 8-bit colour read (its PNG decoder, imread in colour mode),
// so that the pixels are the ones OpenCV gives; with fileOrder all but the last swap of red
// and blue.
void AskForBlueGreenRed(png_structp png, png_infop info, bool fileOrder)
{
    int bitDepth = png_get_bit_depth(png, info);
    int colorType = png_get_color_type(png, info);
    if (bitDepth == 16)
        png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) && !fileOrder)
        png_set_bgr(png);
    else
        png_set_gray_to_rgb(png);
}

}  // namespace

PngOpenResult OpenPngRows(FILE* file, PngReadSession** result, int* width, int* height, bool* interlaced)
{
    *result = nullptr;
    // Larger reads than stdio's default 4 KiB: a system call costs more than a copy here.
    std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
    png_byte signature[8];
    if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        std::fclose(file);
        return PngNotPng;
    }
    PngReadSession* session = static_cast<PngReadSession*>(std::calloc(1, sizeof(PngReadSession)));
    if (!session) {
        std::fclose(file);
        return PngRefused;
    }
    session->File = file;
    session->Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (session->Png) {
        session->Info = png_create_info_struct(session->Png);
        session->EndInfo = png_create_info_struct(session->Png);
    }
    if (!session->Info || !session->EndInfo) {
        ClosePngRows(&session);
        return PngRefused;
    }
    if (setjmp(png_jmpbuf(session->Png))) {
        ClosePngRows(&session);
        return PngRefused;
    }
    png_init_io(session->Png, file);
    png_set_sig_bytes(session->Png, 8);
    png_read_info(session->Png, session->Info);
    png_uint_32 imageWidth = png_get_image_width(session->Png, session->Info);
    png_uint_32 imageHeight = png_get_image_height(session->Png, session->Info);
    // An EXIF block's orientation is not applied, as FFmpeg does not apply it.
    if (imageWidth > LargestSide || imageHeight > LargestSide) {
        ClosePngRows(&session);
        return PngTooLarge;
    }
    *width = int(imageWidth);
    *height = int(imageHeight);
    *interlaced = png_get_interlace_type(session->Png, session->Info) != PNG_INTERLACE_NONE;
    *result = session;
    return PngOpened;
}

void KeepPngFileOrder(PngReadSession* session)
{
    session->FileOrder = true;
}

bool ReadPngRows(PngReadSession* session, uint8_t* rows, size_t rowStride, int count, bool (*stopAsked)())
{
    if (setjmp(png_jmpbuf(session->Png)))
        return false;
    // The transformations are set before the first row, so that the order can still be chosen.
    if (!session->RowsStarted) {
        AskForBlueGreenRed(session->Png, session->Info, session->FileOrder);
        session->Passes = png_set_interlace_handling(session->Png);
        png_read_update_info(session->Png, session->Info);
        if (png_get_rowbytes(session->Png, session->Info) != size_t(png_get_image_width(session->Png, session->Info)) * 3)
            return false;
        session->RowsStarted = true;
    }
    for (int pass = 0; pass < session->Passes; ++pass)
        for (int y = 0; y < count; ++y) {
            if (stopAsked && y % 64 == 0 && stopAsked())
                return false;
            png_read_row(session->Png, rows + size_t(y) * rowStride, nullptr);
        }
    return true;
}

bool FinishPngRows(PngReadSession* session)
{
    if (setjmp(png_jmpbuf(session->Png)))
        return false;
    png_read_end(session->Png, session->EndInfo);
    return true;
}

void ClosePngRows(PngReadSession** session)
{
    PngReadSession* closing = *session;
    if (!closing)
        return;
    if (closing->Png)
        png_destroy_read_struct(&closing->Png, closing->Info ? &closing->Info : nullptr,
                                closing->EndInfo ? &closing->EndInfo : nullptr);
    if (closing->File)
        std::fclose(closing->File);
    std::free(closing);
    *session = nullptr;
}

// ---- Writing
//
// Rows are compressed in pieces on all cores, each piece a run of deflate blocks ending on
// a byte boundary (a sync flush), so that the pieces join into one zlib stream; their
// checksums combine with adler32_combine. Each piece goes into an IDAT chunk of its own as
// soon as it is compressed, so no chunk comes near PNG's 2^31 - 1 byte limit and the
// compressed image is never held whole.

namespace {

// Room before a piece's deflate data for the zlib header, which the first piece carries.
constexpr size_t ZlibHeaderBytes = 2;

// One piece of rows on its way to an IDAT chunk. Its buffers stay with the session and are
// reused for the next rows: fresh memory for every band of a large image would cost more in
// page faults (and in unmapping it again) than compressing takes.
struct PngPiece {
    const uint8_t* Rows;
    size_t RowStride;
    int Width, RowCount;
    bool EndsStream;
    std::vector<uint8_t> Filtered;
    size_t FilteredLength;
    std::vector<uint8_t> Deflated;  // ZlibHeaderBytes of room, the deflate data, room for the checksum
    size_t DeflatedLength;          // of the deflate data
    uLong Adler;
    bool Compressed;
};

}  // namespace

struct PngWriteSession {
    FILE* File;
    int Width;
    int RowsLeft;
    uLong Adler;        // of every filtered byte so far
    bool StreamStarted; // the zlib header is written
    bool Failed;
    std::vector<PngPiece> Pieces;
};

namespace {

// A piece smaller than this compresses worse and gains nothing from another thread.
constexpr size_t PieceBytesAtLeast = 128 * 1024;
// Rows taken at once: the filtered and compressed copies of this much are held in memory.
constexpr size_t RowsBytesAtMost = 32 * 1024 * 1024;

// Grows a buffer that is reused, never shrinking it (shrinking would mean zeroing it again).
void EnsureSize(std::vector<uint8_t>& buffer, size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
}

void FilterRows(PngPiece& piece)
{
    size_t rowBytes = size_t(piece.Width) * 3;
    piece.FilteredLength = (rowBytes + 1) * size_t(piece.RowCount);
    EnsureSize(piece.Filtered, piece.FilteredLength);
    uint8_t* out = piece.Filtered.data();
    for (int y = 0; y < piece.RowCount; ++y) {
        // Filter type 1 (Sub) on red-green-blue samples: each byte less the one a pixel before.
        const uint8_t* row = piece.Rows + size_t(y) * piece.RowStride;
        *out++ = 1;
        for (int x = 0; x < piece.Width; ++x) {
            const uint8_t* pixel = row + 3 * x;
            uint8_t red = pixel[2], green = pixel[1], blue = pixel[0];
            if (x == 0) {
                out[0] = red; out[1] = green; out[2] = blue;
            } else {
                const uint8_t* left = pixel - 3;
                out[0] = uint8_t(red - left[2]); out[1] = uint8_t(green - left[1]); out[2] = uint8_t(blue - left[0]);
            }
            out += 3;
        }
    }
}

void CompressPiece(PngPiece& piece)
{
    piece.Compressed = false;
    FilterRows(piece);
    piece.Adler = adler32(adler32(0, nullptr, 0), piece.Filtered.data(), uInt(piece.FilteredLength));

    z_stream stream{};
    // Raw deflate (negative window bits): the zlib header and checksum are written once for the image.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return;
    EnsureSize(piece.Deflated, ZlibHeaderBytes + deflateBound(&stream, uLong(piece.FilteredLength)) + 64);
    stream.next_in = piece.Filtered.data();
    stream.avail_in = uInt(piece.FilteredLength);
    int flush = piece.EndsStream ? Z_FINISH : Z_SYNC_FLUSH;
    size_t produced = 0;
    for (;;) {
        stream.next_out = piece.Deflated.data() + ZlibHeaderBytes + produced;
        stream.avail_out = uInt(piece.Deflated.size() - ZlibHeaderBytes - produced);
        int result = deflate(&stream, flush);
        produced = piece.Deflated.size() - ZlibHeaderBytes - stream.avail_out;
        // With no room left, deflate may hold back part of the flush: only a call that
        // leaves room over has really finished it.
        if (stream.avail_out == 0 && (result == Z_OK || result == Z_BUF_ERROR)) {
            piece.Deflated.resize(piece.Deflated.size() * 2);
            continue;
        }
        piece.Compressed = piece.EndsStream ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
        break;
    }
    // Room for the checksum the last piece carries.
    EnsureSize(piece.Deflated, ZlibHeaderBytes + produced + 4);
    piece.DeflatedLength = produced;
    deflateEnd(&stream);
}

void PutBigEndian(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (24 - 8 * i));
}

bool WriteChunk(FILE* file, const char type[4], const uint8_t* data, size_t length)
{
    uint8_t head[8];
    PutBigEndian(head, uint32_t(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // crc32 with no buffer starts afresh rather than adding nothing.
    if (length > 0)
        crc = crc32(crc, data, uInt(length));
    uint8_t tail[4];
    PutBigEndian(tail, uint32_t(crc));
    return std::fwrite(head, 1, 8, file) == 8
        && (length == 0 || std::fwrite(data, 1, length, file) == length)
        && std::fwrite(tail, 1, 4, file) == 4;
}

// Compresses count rows (within RowsBytesAtMost) on all cores and writes them.
bool WriteRowsAtOnce(PngWriteSession* session, const uint8_t* rows, size_t rowStride, int count)
{
    size_t rowBytes = size_t(session->Width) * 3 + 1;
    unsigned threads = UsableCoreCount();
    size_t wanted = std::max<size_t>(1, rowBytes * size_t(count) / PieceBytesAtLeast);
    int pieceCount = int(std::min({size_t(threads), wanted, size_t(count)}));
    bool endsStream = session->RowsLeft == count;
    if (session->Pieces.size() < size_t(pieceCount))
        session->Pieces.resize(size_t(pieceCount));
    PngPiece* pieces = session->Pieces.data();
    for (int i = 0; i < pieceCount; ++i) {
        int first = int(int64_t(count) * i / pieceCount);
        int end = int(int64_t(count) * (i + 1) / pieceCount);
        PngPiece& piece = pieces[i];
        piece.Rows = rows + size_t(first) * rowStride;
        piece.RowStride = rowStride;
        piece.Width = session->Width;
        piece.RowCount = end - first;
        piece.EndsStream = endsStream && i == pieceCount - 1;
    }
    std::vector<std::thread> workers;
    for (int i = 1; i < pieceCount; ++i)
        workers.emplace_back(CompressPiece, std::ref(pieces[i]));
    CompressPiece(pieces[0]);
    for (std::thread& worker : workers)
        worker.join();

    for (int i = 0; i < pieceCount; ++i) {
        PngPiece& piece = pieces[i];
        if (!piece.Compressed)
            return false;
        uint8_t* data = piece.Deflated.data() + ZlibHeaderBytes;
        size_t length = piece.DeflatedLength;
        if (!session->StreamStarted) {
            data -= ZlibHeaderBytes;
            data[0] = 0x78;  // deflate, 32 KiB window
            data[1] = 0x01;  // fastest
            length += ZlibHeaderBytes;
            session->StreamStarted = true;
        }
        session->Adler = adler32_combine(session->Adler, piece.Adler, z_off_t(piece.FilteredLength));
        if (piece.EndsStream) {
            PutBigEndian(data + length, uint32_t(session->Adler));
            length += 4;
        }
        if (!WriteChunk(session->File, "IDAT", data, length))
            return false;
    }
    session->RowsLeft -= count;
    return true;
}

// The session owns file from here.
PngWriteSession* StartPngOnStream(FILE* file, int width, int height)
{
    PngWriteSession* session = new PngWriteSession{file, width, height, adler32(0, nullptr, 0), false, false, {}};
    static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13];
    PutBigEndian(header, uint32_t(width));
    PutBigEndian(header + 4, uint32_t(height));
    const uint8_t rest[5] = {8, 2, 0, 0, 0};  // 8-bit, truecolour, deflate, adaptive filters, no interlace
    std::memcpy(header + 8, rest, 5);
    session->Failed = !(std::fwrite(Signature, 1, 8, file) == 8 && WriteChunk(file, "IHDR", header, sizeof header));
    return session;
}

}  // namespace

PngWriteSession* StartPngImage(const char* path, int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    FILE* file = std::fopen(path, "wb");
    return file ? StartPngOnStream(file, width, height) : nullptr;
}

bool WritePngRows(PngWriteSession* session, const uint8_t* rows, size_t rowStride, int count)
{
    if (session->Failed || count <= 0 || count > session->RowsLeft) {
        session->Failed = true;
        return false;
    }
    size_t rowBytes = size_t(session->Width) * 3 + 1;
    int rowsAtOnce = int(std::max<size_t>(1, RowsBytesAtMost / rowBytes));
    for (int done = 0; done < count && !session->Failed; done += rowsAtOnce)
        session->Failed = !WriteRowsAtOnce(session, rows + size_t(done) * rowStride, rowStride,
                                           std::min(rowsAtOnce, count - done));
    return !session->Failed;
}

bool FinishPngImage(PngWriteSession** session)
{
    PngWriteSession* finishing = *session;
    bool written = !finishing->Failed && finishing->RowsLeft == 0
                && WriteChunk(finishing->File, "IEND", nullptr, 0);
    written = std::fclose(finishing->File) == 0 && written;
    delete finishing;
    *session = nullptr;
    return written;
}

void AbandonPngImage(PngWriteSession** session)
{
    if (!*session)
        return;
    std::fclose((*session)->File);
    delete *session;
    *session = nullptr;
}

namespace {

// Writes every row of image and finishes the file; the session is released either way.
bool WriteImageRows(PngWriteSession* session, const cv::Mat& image)
{
    if (WritePngRows(session, image.data, image.step, image.rows))
        return FinishPngImage(&session);
    AbandonPngImage(&session);
    return false;
}

}  // namespace

bool WritePngImage(const char* path, const cv::Mat& image)
{
    PngWriteSession* session = StartPngImage(path, image.cols, image.rows);
    return session && WriteImageRows(session, image);
}

bool EncodePngImage(const cv::Mat& image, std::vector<uint8_t>& png)
{
    png.clear();
    if (image.empty() || image.type() != CV_8UC3)
        return false;
    char* bytes = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&bytes, &size);
    if (!memory)
        return false;
    // Closing the stream settles bytes and size.
    bool encoded = WriteImageRows(StartPngOnStream(memory, image.cols, image.rows), image);
    if (encoded)
        png.assign(bytes, bytes + size);
    std::free(bytes);
    return encoded;
}
