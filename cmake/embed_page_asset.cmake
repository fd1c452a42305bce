# Embeds one of the report page's assets (its style or its script) in the program as a C++
# raw string: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=Variable -DCLOSING_TAG=</tag> -P this.
# Fails the build when the text could break the embedding: the raw string's delimiter ends the
# literal early, and the closing tag of the element that holds it on the page ends that element.
file(READ "${INPUT}" text)
set(delimiter "page_asset")
string(FIND "${text}" ")${delimiter}\"" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds ')${delimiter}\"', which would end its C++ literal early")
endif()
string(TOLOWER "${text}" lowered)
string(FIND "${lowered}" "${CLOSING_TAG}" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds '${CLOSING_TAG}', which would end its element on the page early")
endif()
file(WRITE "${OUTPUT}" "// Made at build time from ${INPUT}: edit that file.\n#include \"page_assets.h\"\n\n"
     "const char* const ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n")
