/*
 * Turns a floating-point frame rate into an integer fraction and a four-character code into a
 * codec; the two conversions are independent and keep no state.
 */
#include "difference_format.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

VideoFrameRate FrameRateFromDouble(double framesPerSecond)
{
    constexpr long long LargestDenominator = 100000;
    // Negated so that NaN lands here too; rates above a million also become 25/1.
    if (!(framesPerSecond > 0) || framesPerSecond > 1e6)
        return VideoFrameRate{25, 1};
    // Convergents of the continued fraction, the last before the denominator grows too large.
    long long previousNumerator = 1, numerator = (long long)std::floor(framesPerSecond);
    long long previousDenominator = 0, denominator = 1;
    double rest = framesPerSecond - std::floor(framesPerSecond);
    // For 12.5 the start is 12/1 with rest 0.5: term 2 gives (2*12+1)/(2*1+0) = 25/2, an exact
    // match. A rest above 1e-9 bounds term near 1e9, so the products fit in long long.
    while (rest > 1e-9) {
        double inverse = 1 / rest;
        long long term = (long long)std::floor(inverse);
        long long nextNumerator = term * numerator + previousNumerator;
        long long nextDenominator = term * denominator + previousDenominator;
        if (nextDenominator > LargestDenominator || nextNumerator > INT_MAX)
            break;
        previousNumerator = numerator;
        numerator = nextNumerator;
        previousDenominator = denominator;
        denominator = nextDenominator;
        rest = inverse - double(term);
        // What is left is rounding in the double, not a finer rate.
        if (std::fabs(double(numerator) / double(denominator) - framesPerSecond) < 1e-12 * framesPerSecond)
            break;
    }
    // A rate such as 0.000001 is still 0/1 here, its first denominator being too large.
    if (numerator < 1)
        return VideoFrameRate{25, 1};
    return VideoFrameRate{int(numerator), int(denominator)};
}

bool DifferenceCodecFromFourcc(const char fourcc[4], DifferenceCodec* codec)
{
    // The fifth byte stays zero and ends the string for strcmp; fourcc itself needs no terminator.
    char upper[5] = {};
    for (int i = 0; i < 4; ++i)
        upper[i] = char(std::toupper(static_cast<unsigned char>(fourcc[i])));
    if (std::strcmp(upper, "MJPG") == 0) {
        *codec = DifferenceCodecMotionJpeg;
        return true;
    }
    if (std::strcmp(upper, "FFV1") == 0) {
        *codec = DifferenceCodecFfv1;
        return true;
    }
    // *codec is left untouched.
    return false;
}
