// The start-up banner that the server and the runner print, and the version
// that every program shows. Any thread may call these.
#pragma once

#include <string>

namespace brenlo {

// A blank line, five lines of slanted lettering (the last one followed by
// the version), a blank line; ends with "\n".
const std::string& ascii_art();

// The version of the programs, such as "0.1.0".
const std::string& version();

// What `--version` prints for `program`: "{program} {version}".
std::string version_line(const std::string& program);

}  // namespace brenlo
