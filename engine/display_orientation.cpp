// The display matrix of a stream, read through libavformat, and the turn it asks for.
#include "display_orientation.h"

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

// A display matrix in FFmpeg's layout: nine 32-bit numbers, a b u / c d v / x y w, with a..d in
// 16.16 fixed point. A decoded pixel (p, q) is shown at (a·p + c·q, b·p + d·q), plus a shift.
constexpr int DisplayMatrixSize = 9;

// Within this many degrees of a quarter turn a matrix counts as that turn; a picture turned by
// anything else is compared as decoded (players would show it on a tilted, padded canvas).
constexpr double QuarterTurnSlack = 1.0;

DisplayOrientation OrientationOfMatrix(const int32_t matrix[DisplayMatrixSize])
{
    double a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
    DisplayOrientation orientation{};
    if (std::fabs(a) + std::fabs(d) >= std::fabs(b) + std::fabs(c)) {
        orientation.ReverseColumns = a < 0;
        orientation.ReverseRows = d < 0;
    } else {
        // Shown column from the decoded row (c), shown row from the decoded column (b).
        orientation.SwapAxes = true;
        orientation.ReverseColumns = c < 0;
        orientation.ReverseRows = b < 0;
    }
    return orientation;
}

bool IsQuarterTurn(double degrees)
{
    return std::isfinite(degrees) && std::fabs(degrees - 90.0 * std::round(degrees / 90.0)) <= QuarterTurnSlack;
}

}  // namespace

DisplayOrientation StreamDisplayOrientation(const AVStream* stream)
{
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < sizeof(int32_t) * DisplayMatrixSize)
        return DisplayOrientation{};
    int32_t matrix[DisplayMatrixSize];
    std::memcpy(matrix, data, sizeof matrix);
    if (!IsQuarterTurn(av_display_rotation_get(matrix)))
        return DisplayOrientation{};
    return OrientationOfMatrix(matrix);
}

bool IsTurned(const DisplayOrientation& orientation)
{
    return orientation.SwapAxes || orientation.ReverseColumns || orientation.ReverseRows;
}

void TurnForDisplay(const cv::Mat& decoded, const DisplayOrientation& orientation, cv::Mat& shown)
{
    // cv::flip's codes: 1 mirrors left to right, 0 top to bottom, -1 both.
    int flipCode = orientation.ReverseColumns && orientation.ReverseRows ? -1
                 : orientation.ReverseColumns ? 1 : 0;
    bool flips = orientation.ReverseColumns || orientation.ReverseRows;
    if (orientation.SwapAxes) {
        cv::transpose(decoded, shown);
        if (flips)
            cv::flip(shown, shown, flipCode);  // flip works in place, as cv::rotate uses it
    } else if (flips) {
        cv::flip(decoded, shown, flipCode);
    } else {
        decoded.copyTo(shown);
    }
}
