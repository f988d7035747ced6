// Sizes in bytes as an operator writes them on a command line: "500",
// "64k", "512m", "16g", "1t" (binary units, either case, an optional "b" or
// "ib" after the unit). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenlo {

// std::nullopt for anything else, for 0 and for a size beyond 2^64 - 1.
std::optional<uint64_t> parse_byte_size(std::string_view text);

}  // namespace brenlo
