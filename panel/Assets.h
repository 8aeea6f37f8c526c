// The page's files (panel/web/), embedded in the binary when it is built: the panel serves
// nothing from the disk and nothing from any other host.
#pragma once

#include <string_view>

namespace tarsen::panel {

struct Asset {
    std::string_view path;  // "/" for index.html, else "/" + the file name
    std::string_view contentType;
    std::string_view body;
};

// The asset served at `path`, or null.
const Asset* findAsset(std::string_view path);

}  // namespace tarsen::panel
