#include "png_still.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Everything a read or a write holds, in one place that survives libpng's longjmp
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

void ReleaseWriteSession(PngSession* session)
{
    if (session->Png)
        png_destroy_write_struct(&session->Png, session->Info ? &session->Info : nullptr);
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

bool WritePngImage(const char* path, const cv::Mat& image)
{
    PngSession* session = NewSession();
    if (!session)
        return false;
    session->File = std::fopen(path, "wb");
    if (!session->File) {
        ReleaseWriteSession(session);
        return false;
    }
    session->Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnorePngWarning);
    session->Info = session->Png ? png_create_info_struct(session->Png) : nullptr;
    session->Rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * size_t(image.rows)));
    if (!session->Info || !session->Rows) {
        ReleaseWriteSession(session);
        return false;
    }
    if (setjmp(png_jmpbuf(session->Png))) {
        ReleaseWriteSession(session);
        return false;
    }
    png_init_io(session->Png, session->File);
    png_set_IHDR(session->Png, session->Info, png_uint_32(image.cols), png_uint_32(image.rows), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A difference image is long runs of one fill colour and copied pixels: fast settings
    // lose little here (the same ones OpenCV writes with).
    png_set_compression_level(session->Png, Z_BEST_SPEED);
    png_set_compression_strategy(session->Png, Z_RLE);
    png_set_filter(session->Png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(session->Png, session->Info);
    png_set_bgr(session->Png);
    for (int y = 0; y < image.rows; ++y)
        session->Rows[y] = const_cast<png_bytep>(image.ptr<png_byte>(y));
    png_write_image(session->Png, session->Rows);
    png_write_end(session->Png, nullptr);
    FILE* file = session->File;
    session->File = nullptr;
    ReleaseWriteSession(session);
    return std::fclose(file) == 0;
}
