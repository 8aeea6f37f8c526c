# Writes a C++ source that holds the page's files as byte arrays, for panel/Assets.h.
#   cmake -DOUTPUT=file.cpp -DINPUTS=a.html;b.js -P EmbedAssets.cmake
# Bytes rather than string literals, so that no character of a file can end a literal early.
set(arrays "")
set(rows "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  get_filename_component(extension ${input} LAST_EXT)
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type known for ${input}")
  endif()
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconstexpr unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND rows "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Made by panel/EmbedAssets.cmake from panel/web/ at build time; not to be edited.
#include <array>

#include \"panel/Assets.h\"

namespace tarsen::panel {

namespace {

${arrays}}  // namespace

const Asset* findAsset(std::string_view path) {
    static const std::array<Asset, ${index}> kAssets{{
${rows}    }};
    for (const Asset& asset : kAssets)
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace tarsen::panel
")
# Rewritten only when it changed, so that an unchanged page does not recompile.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
