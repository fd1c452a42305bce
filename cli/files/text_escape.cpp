#include "text_escape.h"

#include <cstdio>

namespace {

const char32_t IllFormed = 0xffffffff;
const char Replacement[] = "\xef\xbf\xbd";  // U+FFFD

// The character that starts at text[at]: its length in bytes and its code point, or IllFormed
// and the length of the maximal part of an ill-formed sequence there (at least one byte). The
// ranges are those of the well-formed byte sequences in the Unicode standard (table 3-7): they
// leave out overlong forms, surrogates and code points above U+10FFFF.
size_t TakeCharacter(const std::string& text, size_t at, char32_t* code)
{
    unsigned char lead = (unsigned char)text[at];
    int following = lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2 : lead >= 0xf0 && lead <= 0xf4 ? 3 : 0;
    if (lead < 0x80 || following == 0) {
        *code = lead < 0x80 ? lead : IllFormed;
        return 1;
    }
    char32_t value = lead & (0x3f >> following);
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    size_t length = 1;
    for (int k = 0; k < following; ++k, ++length) {
        unsigned char next = at + length < text.size() ? (unsigned char)text[at + length] : 0;
        if (next < low || next > high) {
            *code = IllFormed;
            return length;
        }
        value = value << 6 | (next & 0x3f);
        low = 0x80;
        high = 0xbf;
    }
    *code = value;
    return length;
}

// A code point that a file may hold as it is: well-formed and not a noncharacter (U+FDD0 to
// U+FDEF, and the last two of every plane), which XML and HTML refuse or discourage.
bool IsShowable(char32_t code)
{
    return code != IllFormed && !(code >= 0xfdd0 && code <= 0xfdef) && (code & 0xfffe) != 0xfffe;
}

// C0 controls, DEL and C1 controls: terminals act on them, XML forbids most of them.
bool IsControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

}  // namespace

bool IsShowableText(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        at += TakeCharacter(text, at, &code);
        if (!IsShowable(code) || IsControl(code))
            return false;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t length = TakeCharacter(text, at, &code);
        if (!IsShowable(code)) {
            out += Replacement;
        } else if (code == '"' || code == '\\') {
            out += '\\';
            out += char(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (IsControl(code)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(code));
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

std::string MarkupText(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t length = TakeCharacter(text, at, &code);
        switch (code) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        default:
            if (!IsShowable(code) || IsControl(code))
                out += Replacement;
            else
                out.append(text, at, length);
        }
        at += length;
    }
    return out;
}
