// The page's style and script, kept as page_style.css and page_script.js (where tools can
// read and check them) and embedded at build time by cmake/embed_page_asset.cmake.
#pragma once

extern const char* const PageStyle;
extern const char* const PageScript;
