// Serving the files of a directory: content types, byte ranges, modification dates, index.html
// and listings. Nothing outside the directory can be reached, through ".." or symbolic links.
#pragma once

#include <ctime>
#include <string>

#include "web/http.h"

namespace brv {

// A handler for the subtree `prefix` (e.g. "/static/") serving the files of `root`.
Handler fileServer(std::string prefix, std::string root);

// The content type for a file name by its extension, or "" when the extension is unknown.
std::string contentTypeByExtension(const std::string& name);

}  // namespace brv
