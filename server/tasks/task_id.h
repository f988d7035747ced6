// New task identifiers: version 4 UUIDs from the system's cryptographically
// secure generator. An identifier is the only key to a task's data. Any
// thread may make one, or shorten the ones in a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenlo::server {

// 36 characters, lower-case hex in groups of 8-4-4-4-12. Throws
// std::runtime_error when the secure generator fails.
std::string make_task_id();

// How much of a task identifier the server's console shows: enough to find
// the task among one's own (`brenlo status`, the task storage directory),
// too little to read another's output with.
inline constexpr size_t kShownTaskIdChars = 8;

// `text` with every identifier in it (the 8-4-4-4-12 hex form, either case)
// cut to its first kShownTaskIdChars characters.
std::string with_short_task_ids(std::string_view text);

}  // namespace brenlo::server
