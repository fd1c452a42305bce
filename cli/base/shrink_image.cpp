#include "shrink_image.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The means of squares of factor x factor pixels, from their columns' sums (rows already
// added up): count pixels each, for squares squares of one row. A fixed factor lets the
// compiler unroll the inner loops.
template <int Factor>
void MeansOfSquares(const uint32_t* columnSums, int squares, int factor, uint32_t count, uint8_t* out)
{
    const int step = Factor > 0 ? Factor : factor;
    // Dividing by multiplying with the count's reciprocal, several times quicker than a
    // division per byte: exact for sums of up to 255 x count while count * count * 255 stays
    // below 2^32, so larger squares (a factor above 64) divide.
    uint64_t reciprocal = ((uint64_t(1) << 32) + count - 1) / count;
    bool divide = count > 4096;
    uint32_t half = count / 2;
    for (int x = 0; x < squares; ++x, columnSums += 3 * step, out += 3)
        for (int c = 0; c < 3; ++c) {
            uint32_t total = 0;
            for (int k = 0; k < step; ++k)
                total += columnSums[3 * k + c];
            out[c] = divide ? uint8_t((total + half) / count) : uint8_t((uint64_t(total + half) * reciprocal) >> 32);
        }
}

// Halves two rows of an even width into one: the common case (1080p, 1440p), made quick with
// a sum the compiler vectorises and pairs taken from it.
void HalveRowPair(const uint8_t* row0, const uint8_t* row1, size_t rowBytes, uint16_t* sums, uint8_t* out)
{
    for (size_t i = 0; i < rowBytes; ++i)
        sums[i] = uint16_t(row0[i] + row1[i]);
    for (size_t i = 0; i < rowBytes; i += 6, out += 3) {
        out[0] = uint8_t((sums[i] + sums[i + 3] + 2) >> 2);
        out[1] = uint8_t((sums[i + 1] + sums[i + 4] + 2) >> 2);
        out[2] = uint8_t((sums[i + 2] + sums[i + 5] + 2) >> 2);
    }
}

}  // namespace

cv::Mat ShrinkImage(const cv::Mat& image, int factor)
{
    if (factor <= 1)
        return image.clone();
    int width = (image.cols + factor - 1) / factor;
    int height = (image.rows + factor - 1) / factor;
    int wholeSquares = image.cols / factor;
    int leftOver = image.cols - wholeSquares * factor;  // columns of the last, narrower square
    size_t rowBytes = size_t(image.cols) * 3;
    cv::Mat shrunk(height, width, CV_8UC3);
    // Rows are added up byte by byte first (a loop the compiler vectorises), then the columns.
    std::vector<uint32_t> columnSums(rowBytes);
    std::vector<uint16_t> pairSums(factor == 2 ? rowBytes : 0);
    for (int y = 0; y < height; ++y) {
        int firstRow = y * factor;
        int endRow = std::min(image.rows, firstRow + factor);
        if (factor == 2 && leftOver == 0 && endRow - firstRow == 2) {
            HalveRowPair(image.ptr<uint8_t>(firstRow), image.ptr<uint8_t>(firstRow + 1), rowBytes, pairSums.data(),
                         shrunk.ptr<uint8_t>(y));
            continue;
        }
        uint32_t* sums = columnSums.data();
        const uint8_t* first = image.ptr<uint8_t>(firstRow);
        for (size_t i = 0; i < rowBytes; ++i)
            sums[i] = first[i];
        for (int sourceY = firstRow + 1; sourceY < endRow; ++sourceY) {
            const uint8_t* row = image.ptr<uint8_t>(sourceY);
            for (size_t i = 0; i < rowBytes; ++i)
                sums[i] += row[i];
        }
        uint8_t* out = shrunk.ptr<uint8_t>(y);
        uint32_t rows = uint32_t(endRow - firstRow);
        uint32_t count = rows * uint32_t(factor);
        switch (factor) {
        case 2: MeansOfSquares<2>(sums, wholeSquares, factor, count, out); break;
        case 3: MeansOfSquares<3>(sums, wholeSquares, factor, count, out); break;
        case 4: MeansOfSquares<4>(sums, wholeSquares, factor, count, out); break;
        default: MeansOfSquares<0>(sums, wholeSquares, factor, count, out); break;
        }
        if (leftOver > 0)
            MeansOfSquares<0>(sums + size_t(wholeSquares) * factor * 3, 1, leftOver, rows * uint32_t(leftOver),
                              out + size_t(wholeSquares) * 3);
    }
    return shrunk;
}
