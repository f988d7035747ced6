// Reading the text members of the JSON objects the programs exchange and
// keep: request bodies, task records, the configuration files. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.h"

namespace brenlo {

// The member `key` of `object` when it is text; std::nullopt when `object`
// is no object or the member is absent, null or of another type.
std::optional<std::string> string_member(const Json& object, std::string_view key);

// True when the member `key` is absent, null or text: the form of a member
// that may be left out. False for a member of any other type.
bool is_optional_text(const Json& object, std::string_view key);

}  // namespace brenlo
