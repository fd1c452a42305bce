#include "png_still.h"

#include "engine/comparison_checks.h"

#include <sys/mman.h>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

// A large frame buffer is touched page by page from new; with 2 MiB pages the kernel
// takes a few faults instead of thousands (a good part of comparing two stills).
void AskForHugePages(void* start, size_t length)
{
    constexpr uintptr_t HugePage = 2 * 1024 * 1024;
    uintptr_t first = (reinterpret_cast<uintptr_t>(start) + HugePage - 1) & ~(HugePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) & ~(HugePage - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

uint32_t BigEndianAt(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The Paeth predictor, branch-free so that the compiler keeps it in registers.
inline uint8_t Paeth(int left, int up, int upLeft)
{
    int toLeft = std::abs(up - upLeft);
    int toUp = std::abs(left - upLeft);
    int toUpLeft = std::abs(left + up - 2 * upLeft);
    int chosen = toLeft <= toUp && toLeft <= toUpLeft ? left : toUp <= toUpLeft ? up : upLeft;
    return uint8_t(chosen);
}

// Undoes the row filters in place; false on a filter type PNG does not have.
bool UnfilterRows(uint8_t* data, uint32_t width, uint32_t height, int bytesPerPixel)
{
    size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
    size_t bpp = size_t(bytesPerPixel);
    std::vector<uint8_t> zeros(rowBytes, 0);
    const uint8_t* previous = zeros.data();  // the row above the first is all zeros
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = data + y * (rowBytes + 1) + 1;
        switch (row[-1]) {
        case 0:
            break;
        case 1:
            for (size_t i = bpp; i < rowBytes; ++i)
                row[i] = uint8_t(row[i] + row[i - bpp]);
            break;
        case 2:
            for (size_t i = 0; i < rowBytes; ++i)
                row[i] = uint8_t(row[i] + previous[i]);
            break;
        case 3:
            for (size_t i = 0; i < bpp; ++i)
                row[i] = uint8_t(row[i] + (previous[i] >> 1));
            for (size_t i = bpp; i < rowBytes; ++i)
                row[i] = uint8_t(row[i] + ((row[i - bpp] + previous[i]) >> 1));
            break;
        case 4:
            for (size_t i = 0; i < bpp; ++i)
                row[i] = uint8_t(row[i] + previous[i]);
            for (size_t i = bpp; i < rowBytes; ++i)
                row[i] = uint8_t(row[i] + Paeth(row[i - bpp], previous[i], previous[i - bpp]));
            break;
        default:
            return false;
        }
        previous = row;
    }
    return true;
}

// The common case of rendered frames, decoded without libpng: 8-bit RGB or RGBA, not
// interlaced, inflated in one go by libdeflate (about twice zlib's speed). Any other
// file, or anything odd in this one, is left to libpng. PNG decoding has one right
// answer, and alpha is dropped as OpenCV drops it, so the pixels are OpenCV's.
bool ReadPlainPng(const std::vector<uint8_t>& file, cv::Mat& image)
{
    static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 + 25 || std::memcmp(file.data(), Signature, 8) != 0)
        return false;
    uint32_t width = 0, height = 0;
    int bytesPerPixel = 0;
    std::vector<uint8_t> compressed;
    bool ended = false;
    for (size_t at = 8; at + 12 <= file.size() && !ended;) {
        uint32_t length = BigEndianAt(&file[at]);
        const uint8_t* type = &file[at + 4];
        if (length > file.size() - at - 12)
            return false;
        const uint8_t* data = type + 4;
        bool critical = (type[0] & 0x20) == 0;
        if (critical && libdeflate_crc32(0, type, size_t(length) + 4) != BigEndianAt(data + length))
            return false;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13)
                return false;
            width = BigEndianAt(data);
            height = BigEndianAt(data + 4);
            int bitDepth = data[8], colorType = data[9];
            if (bitDepth != 8 || (colorType != 2 && colorType != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return false;
            bytesPerPixel = colorType == 2 ? 3 : 4;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            compressed.insert(compressed.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (std::memcmp(type, "eXIf", 4) == 0 || (critical && std::memcmp(type, "PLTE", 4) != 0)) {
            return false;  // OpenCV may turn the image; an unknown critical chunk is libpng's to judge
        }
        at += size_t(length) + 12;
    }
    if (!ended || bytesPerPixel == 0 || width == 0 || height == 0 || width > 32768 || height > 32768)
        return false;

    // Inflated straight into the image's own storage: each row keeps its filter byte in
    // front, and the picture is the part after it (a Mat with a row stride of its own).
    size_t storedRow = size_t(width) * size_t(bytesPerPixel) + 1;
    cv::Mat storage(int(height), int(storedRow), CV_8UC1);
    AskForHugePages(storage.data, storedRow * height);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (!inflater)
        return false;
    size_t produced = 0;
    libdeflate_result result = libdeflate_zlib_decompress(inflater, compressed.data(), compressed.size(),
                                                          storage.data, storedRow * height, &produced);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || produced != storedRow * height
        || !UnfilterRows(storage.data, width, height, bytesPerPixel))
        return false;

    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = storage.ptr<uint8_t>(int(y)) + 1;
        uint8_t* end = row + size_t(width) * 3;
        if (bytesPerPixel == 3) {
            for (uint8_t* pixel = row; pixel < end; pixel += 3)
                std::swap(pixel[0], pixel[2]);
            continue;
        }
        // Red-green-blue-alpha to blue-green-red, in place: the write never passes the read.
        const uint8_t* in = row;
        for (uint8_t* out = row; out < end; out += 3, in += 4) {
            uint8_t red = in[0], green = in[1], blue = in[2];
            out[0] = blue;
            out[1] = green;
            out[2] = red;
        }
    }
    image = storage(cv::Rect(1, 0, int(width) * 3, int(height))).reshape(3);
    return true;
}

// The whole of a PNG file; false at once for anything else (a video is not read in).
bool ReadWholePngFile(const char* path, std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    png_byte signature[8];
    bool read = std::fread(signature, 1, 8, file) == 8 && png_sig_cmp(signature, 0, 8) == 0
             && std::fseek(file, 0, SEEK_END) == 0;
    long size = read ? std::ftell(file) : -1;
    read = read && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (read) {
        bytes.resize(size_t(size));
        read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    return read;
}

// The remaining PNGs through libpng, transformed as OpenCV transforms them.
bool ReadPngThroughLibpng(const char* path, cv::Mat& image);

}  // namespace

bool ReadPngStill(const char* path, cv::Mat& image)
{
    std::vector<uint8_t> file;
    if (!ReadWholePngFile(path, file))
        return false;
    if (ReadPlainPng(file, image))
        return true;
    image.release();
    return ReadPngThroughLibpng(path, image);
}

namespace {

bool ReadPngThroughLibpng(const char* path, cv::Mat& image)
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

}  // namespace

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

void AppendChunk(std::vector<uint8_t>& png, const char type[4], const uint8_t* data, size_t length)
{
    PutBigEndian(png, uint32_t(length));
    png.insert(png.end(), type, type + 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // crc32 with no buffer starts afresh rather than adding nothing.
    if (length > 0) {
        png.insert(png.end(), data, data + length);
        crc = crc32(crc, data, uInt(length));
    }
    PutBigEndian(png, uint32_t(crc));
}

}  // namespace

bool EncodePngImage(const cv::Mat& image, std::vector<uint8_t>& png)
{
    png.clear();
    if (image.empty() || image.type() != CV_8UC3)
        return false;
    unsigned threads = UsableCoreCount();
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

    png.assign(Signature, Signature + 8);
    AppendChunk(png, "IHDR", header.data(), header.size());
    AppendChunk(png, "IDAT", idat.data(), idat.size());
    AppendChunk(png, "IEND", nullptr, 0);
    return true;
}

bool WritePngImage(const char* path, const cv::Mat& image)
{
    std::vector<uint8_t> png;
    if (!EncodePngImage(image, png))
        return false;
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    return std::fclose(file) == 0 && written;
}
