// The "wait" preference of HTTP requests and replies ("Prefer: wait=25" asks
// a server to hold a poll up to 25 seconds; "Preference-Applied: wait=25"
// says it did). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenlo {

// The seconds of the first "wait" preference in a Prefer or
// Preference-Applied header value (preferences separated by ",", names
// case-insensitive, parameters after ";" ignored, the value optionally
// quoted); std::nullopt when there is none or its value is not a whole
// number of seconds.
std::optional<long> wait_preference(std::string_view header_value);

// "wait=<seconds>".
std::string wait_preference_text(long seconds);

}  // namespace brenlo
