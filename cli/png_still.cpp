#include "png_still.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Everything a read holds, in one place that survives libpng's longjmp
// (locals with destructors would be skipped by it).
struct PngSession {
    FILE* File;
    png_structp Png;
    png_infop Info;
    png_bytep* Rows;
};

// Sessions live on the heap: their pointer is set before setjmp and never changes after,
// and two threads may read stills at once.
PngSession* NewSession()
{
    return static_cast<PngSession*>(std::calloc(1, sizeof(PngSession)));
}

void ReleaseReadSession(PngSession* session)
{
    if (session->Png)
        png_destroy_read_struct(&session->Png, session->Info ? &session->Info : nullptr, nullptr);
    std::free(session->Rows);
    if (session->File)
        std::fclose(session->File);
    std::free(session);
}


// libpng's warnings would go to standard error.
void IgnorePngWarning(png_structp, png_const_charp) {}

}  // namespace

bool ReadPngStill(const char* path, cv::Mat& image)
{
    PngSession* session = NewSession();
    if (!session)
        return false;
    session->File = std::fopen(path, "rb");
    if (!session->File) {
        ReleaseReadSession(session);
        return false;
    }
    png_byte signature[8];
    if (std::fread(signature, 1, 8, session->File) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        ReleaseReadSession(session);
        return false;
    }
    session->Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnorePngWarning);
    session->Info = session->Png ? png_create_info_struct(session->Png) : nullptr;
    if (!session->Info) {
        ReleaseReadSession(session);
        return false;
    }
    if (setjmp(png_jmpbuf(session->Png))) {
        ReleaseReadSession(session);
        image.release();
        return false;
    }
    png_init_io(session->Png, session->File);
    png_set_sig_bytes(session->Png, 8);
    png_read_info(session->Png, session->Info);
    png_uint_32 width = png_get_image_width(session->Png, session->Info);
    png_uint_32 height = png_get_image_height(session->Png, session->Info);
    int bitDepth = png_get_bit_depth(session->Png, session->Info);
    int colorType = png_get_color_type(session->Png, session->Info);
    if (bitDepth > 8 || png_get_valid(session->Png, session->Info, PNG_INFO_eXIf)
        || width > 32768 || height > 32768) {
        ReleaseReadSession(session);
        return false;
    }

    // OpenCV's order of transformations for an 8-bit colour read.
    png_set_strip_alpha(session->Png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(session->Png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(session->Png);
    if (colorType & PNG_COLOR_MASK_COLOR)
        png_set_bgr(session->Png);
    else
        png_set_gray_to_rgb(session->Png);
    png_set_interlace_handling(session->Png);
    png_read_update_info(session->Png, session->Info);
    if (png_get_rowbytes(session->Png, session->Info) != size_t(width) * 3) {
        ReleaseReadSession(session);
        return false;
    }

    image.create(int(height), int(width), CV_8UC3);
    session->Rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!session->Rows) {
        ReleaseReadSession(session);
        return false;
    }
    for (png_uint_32 y = 0; y < height; ++y)
        session->Rows[y] = image.ptr<png_byte>(int(y));
    png_read_image(session->Png, session->Rows);
    png_read_end(session->Png, nullptr);
    ReleaseReadSession(session);
    return true;
}

namespace {

// Rows are compressed in bands on all cores, each band a run of deflate blocks ending on a
// byte boundary (a sync flush), so the bands join into one zlib stream; their checksums
// combine with adler32_combine. The PNG stays an ordinary single-stream file.
struct PngBand {
    int FirstRow, EndRow;
    std::vector<uint8_t> Deflated;
    uLong Adler;
    size_t FilteredLength;
    bool Compressed;
};

// Bands smaller than this compress worse and gain nothing from another thread.
constexpr int RowsPerBandAtLeast = 64;

void CompressBand(const cv::Mat& image, PngBand& band, bool lastBand)
{
    size_t rowBytes = size_t(image.cols) * 3;
    std::vector<uint8_t> filtered((rowBytes + 1) * size_t(band.EndRow - band.FirstRow));
    uint8_t* out = filtered.data();
    for (int y = band.FirstRow; y < band.EndRow; ++y) {
        // Filter type 1 (Sub) on red-green-blue samples: each byte less the one a pixel before.
        const uint8_t* row = image.ptr<uint8_t>(y);
        *out++ = 1;
        for (int x = 0; x < image.cols; ++x) {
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
    band.FilteredLength = filtered.size();
    band.Adler = adler32(adler32(0, nullptr, 0), filtered.data(), uInt(filtered.size()));

    z_stream stream{};
    band.Compressed = false;
    // Raw deflate (negative window bits): the zlib header and checksum are written once for all bands.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return;
    band.Deflated.resize(deflateBound(&stream, uLong(filtered.size())) + 16);
    stream.next_in = filtered.data();
    stream.avail_in = uInt(filtered.size());
    stream.next_out = band.Deflated.data();
    stream.avail_out = uInt(band.Deflated.size());
    int result = deflate(&stream, lastBand ? Z_FINISH : Z_SYNC_FLUSH);
    band.Compressed = lastBand ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
    band.Deflated.resize(band.Deflated.size() - stream.avail_out);
    deflateEnd(&stream);
}

void PutBigEndian(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(value >> shift));
}

bool WriteChunk(FILE* file, const char type[4], const uint8_t* data, size_t length)
{
    std::vector<uint8_t> head;
    PutBigEndian(head, uint32_t(length));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // crc32 with no buffer starts afresh rather than adding nothing.
    if (length > 0)
        crc = crc32(crc, data, uInt(length));
    std::vector<uint8_t> tail;
    PutBigEndian(tail, uint32_t(crc));
    return std::fwrite(head.data(), 1, head.size(), file) == head.size()
        && (length == 0 || std::fwrite(data, 1, length, file) == length)
        && std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
}

}  // namespace

bool WritePngImage(const char* path, const cv::Mat& image)
{
    if (image.empty() || image.type() != CV_8UC3)
        return false;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int bandCount = std::max(1, std::min(int(threads), image.rows / RowsPerBandAtLeast));
    std::vector<PngBand> bands(static_cast<size_t>(bandCount));
    for (int i = 0; i < bandCount; ++i) {
        bands[size_t(i)].FirstRow = int(int64_t(image.rows) * i / bandCount);
        bands[size_t(i)].EndRow = int(int64_t(image.rows) * (i + 1) / bandCount);
    }
    std::vector<std::thread> workers;
    for (int i = 1; i < bandCount; ++i)
        workers.emplace_back(CompressBand, std::cref(image), std::ref(bands[size_t(i)]), i == bandCount - 1);
    CompressBand(image, bands[0], bandCount == 1);
    for (std::thread& worker : workers)
        worker.join();

    std::vector<uint8_t> idat = {0x78, 0x01};  // deflate, 32 KiB window, fastest
    uLong adler = adler32(0, nullptr, 0);
    for (const PngBand& band : bands) {
        if (!band.Compressed)
            return false;
        idat.insert(idat.end(), band.Deflated.begin(), band.Deflated.end());
        adler = adler32_combine(adler, band.Adler, z_off_t(band.FilteredLength));
    }
    PutBigEndian(idat, uint32_t(adler));

    std::vector<uint8_t> header;
    PutBigEndian(header, uint32_t(image.cols));
    PutBigEndian(header, uint32_t(image.rows));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit, truecolour, deflate, adaptive filters, no interlace
    static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(Signature, 1, 8, file) == 8
                && WriteChunk(file, "IHDR", header.data(), header.size())
                && WriteChunk(file, "IDAT", idat.data(), idat.size())
                && WriteChunk(file, "IEND", nullptr, 0);
    return std::fclose(file) == 0 && written;
}
