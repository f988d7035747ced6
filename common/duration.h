// Time limits as people write them ("90s", "30m", "2h", "1h30m") and back;
// shared by the client's --timeout, the server's --max-task-time and the
// runner's closing line. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlo {

// Whole seconds of "90s", "30m", "2h", "1h30m" or a bare count of seconds;
// std::nullopt for anything else, for zero and for more than ten years.
std::optional<uint64_t> parse_duration(std::string_view text);

// "2h", "90m", "45s": the seconds in their largest whole unit.
std::string duration_text(uint64_t seconds);

}  // namespace brenlo
