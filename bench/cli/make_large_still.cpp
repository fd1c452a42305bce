// Writes a large RGBA PNG row by row (never holding the image), for the memory benchmark
// of brinmoss-diff's still comparison: a pattern that changes every pixel, and, with a
// last argument "box", a white box that the other image of the pair does not have.
//   make_large_still OUT.png SIDE [box]
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void FillRow(png_byte* row, int side, int y, bool box)
{
    for (int x = 0; x < side; ++x) {
        png_byte* pixel = row + size_t(x) * 4;
        bool inBox = box && x >= side / 4 && x < side / 2 && y >= side / 4 && y < side / 2;
        pixel[0] = inBox ? 255 : png_byte((x * 3 + y) % 200);
        pixel[1] = inBox ? 255 : png_byte((y * 5 + x / 7) % 200);
        pixel[2] = inBox ? 255 : png_byte((x + y * 2) % 200);
        pixel[3] = 255;
    }
}

// Everything after setjmp lives in here, out of its way.
__attribute__((noinline)) void WriteRows(png_structp png, png_infop info, png_byte* row, int side, bool box)
{
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, png_uint_32(side), png_uint_32(side), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < side; ++y) {
        FillRow(row, side, y, box);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
}

bool WriteStill(const char* path, int side, bool box)
{
    FILE* file = std::fopen(path, "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    png_byte* row = static_cast<png_byte*>(std::malloc(size_t(side) * 4));
    bool written = file && info && row;
    if (written) {
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            WriteRows(png, info, row, side, box);
        } else {
            written = false;
        }
    }
    png_destroy_write_struct(&png, &info);
    std::free(row);
    return file && std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_large_still OUT.png SIDE [box]\n");
        return 2;
    }
    if (!WriteStill(argv[1], std::atoi(argv[2]), argc > 3 && std::strcmp(argv[3], "box") == 0)) {
        std::fprintf(stderr, "make_large_still: cannot write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
