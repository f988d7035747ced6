// Reading and writing the small JSON files that hold the programs' state:
// read whole, written whole and atomically, in the one text form all three
// programs share (two-space indent, ASCII only, no final line break).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/disk/disk.h"

namespace brenlo {

using Json = nlohmann::ordered_json;

// The shared text form: indented by two spaces, ": " after keys, every
// non-ASCII character as a \u escape, no line break at the end.
std::string to_config_text(const Json& value);

// Reads and parses the whole file. Throws std::runtime_error naming the file
// (never its contents) when it cannot be read or is not valid JSON.
Json read_json_file(const std::filesystem::path& path);

// The JSON object a state or configuration file holds; std::nullopt when
// the file does not exist (reading never creates it). Throws
// std::runtime_error naming the file (never its contents) when it cannot be
// read, is not valid JSON or holds something other than an object.
std::optional<Json> read_json_object_file(const std::filesystem::path& path);

// Replaces the file with `value` in the shared form: written to a temporary
// file in the same directory with mode 0600, flushed, then renamed over the
// old one, so a reader never sees half a file, not even after a power
// loss (the sync and rename go through `disk`). Throws std::system_error (a
// std::runtime_error) with the errno of the step that failed.
void write_json_file(const std::filesystem::path& path, const Json& value, Disk& disk = real_disk());

// The user's home directory ($HOME, else the password database).
std::filesystem::path home_dir();

// Creates `dir` with mode 0700 when missing; throws when it cannot be made
// or is not a directory.
void ensure_private_dir(const std::filesystem::path& dir);

// "~/.tarnwick", created with mode 0700 when missing. Throws on failure.
std::filesystem::path ensure_config_dir();

}  // namespace brenlo
