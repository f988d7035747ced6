/*
 * Looks up text members of JSON objects, testing types first so that missing or unexpected values
 * do not raise the library's type exceptions.
 */
#include "common/json_member.h"

namespace brenlo {

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_optional_text(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() || it->is_string();
}

}  // namespace brenlo
