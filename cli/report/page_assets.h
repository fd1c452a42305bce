// The pages' styles and scripts, kept as page_style.css and page_script.js (the report's) and
// index_style.css and index_script.js (the batch's index), where tools can read and check
// them, and embedded at build time by cmake/embed_page_asset.cmake.
#pragma once

extern const char* const PageStyle;
extern const char* const PageScript;
extern const char* const IndexStyle;
extern const char* const IndexScript;
