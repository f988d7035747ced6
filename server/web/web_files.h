// The web page's files (HTML, CSS, JavaScript, an icon), built into the
// program: their bytes are made into a source file by CMake
// (server/web/embed_files.cmake) when the server is built. Constant data:
// any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace brenlo::server {

struct WebFile {
  std::string_view name;   // the file's name in server/web/, as its URL names it
  std::string_view bytes;  // its contents
};

// Every file of the page, in no particular order.
std::span<const WebFile> web_files();

}  // namespace brenlo::server
