// Text as the program's files hold it (JSON, XML, HTML), made from any bytes: names and paths
// come from file names and lists, which may hold anything but '/' and NUL. Only well-formed
// UTF-8 passes; an ill-formed sequence (a Latin-1 byte, an overlong form, an encoded surrogate,
// a code point above U+10FFFF, one cut short) becomes U+FFFD, each maximal part of it one
// U+FFFD as Unicode recommends, and so does a noncharacter (U+FFFE, U+FFFF and their kin).
#pragma once

#include <string>

// Whether every file shows text as it is: well-formed UTF-8 without noncharacters or control
// characters (what a name must be to name the same thing everywhere).
bool IsShowableText(const std::string& text);

// A JSON string, quotes included. Control characters (C0, DEL, C1) are \u escapes, so the
// string reads the same in a terminal.
std::string JsonString(const std::string& text);

// Text for XML 1.0 and HTML alike, in an element or in a quoted attribute value: markup
// characters escaped, tab and line feed as character references (an attribute keeps them),
// every other control character (those XML 1.0 forbids, carriage return, DEL, C1) U+FFFD.
std::string MarkupText(const std::string& text);
