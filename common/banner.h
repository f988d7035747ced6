// The start-up banner that the server and the runner print.
#pragma once

#include <string>

namespace brenlo {

// A blank line, five lines of slanted lettering, a blank line; ends with "\n".
const std::string& ascii_art();

}  // namespace brenlo
