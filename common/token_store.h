// The token store "~/.tarnwick/serverconfig.json", shared by the server
// (which checks and manages the accepted tokens) and the runner (which
// records its own token and finds its server there). Reads and writes the
// whole file each time; no state, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.h"

namespace brenlo::token_store {

inline constexpr char kDefaultServerUrl[] = "http://127.0.0.1:5000";

// "~/.tarnwick/serverconfig.json".
std::filesystem::path token_store_path();

// The whole store. A missing file is the object {"valid_tokens": []}; reading
// never creates it. Throws std::runtime_error when the file cannot be read,
// is not valid JSON or holds something other than an object.
Json load_config(const std::filesystem::path& path);

// Writes the whole object back in the shared form, atomically, mode 0600.
void save_config(const std::filesystem::path& path, const Json& config);

// True when the store has a `valid_tokens` that is not an array. Such a
// store accepts no token, and the token commands refuse to change it.
bool tokens_malformed(const Json& config);

// The message that describes a malformed `valid_tokens`.
std::string malformed_tokens_message(const std::filesystem::path& path);

// The token check: true only when `token` is present and equal to one of the
// string entries of `valid_tokens`.
bool token_accepted(const Json& config, const std::optional<std::string>& token);

// The entries of `valid_tokens` as printed by token-list: strings as they
// are, anything else as its JSON text. Empty when the key is absent.
std::vector<std::string> token_listing(const Json& config);

// Appends `token` unless a string entry equals it; true when appended.
// Creates `valid_tokens` when absent. Requires !tokens_malformed(config).
bool add_token(Json& config, std::string_view token);

// Removes the first string entry equal to `token`; true when one was removed.
// Requires !tokens_malformed(config).
bool remove_token(Json& config, std::string_view token);

// The runner's side of the store: the `server` it uses, else
// kDefaultServerUrl. Throws std::runtime_error when `server` is not text.
std::string server_url_of(const Json& store);

// The runner records its token: reads the store afresh, appends `token` to
// `valid_tokens` unless present (a missing or null `valid_tokens` is an
// empty list here, unlike for the token commands, which refuse a null one),
// sets `server` to `server_url` and writes the whole object back, creating
// the configuration directory when missing. Throws std::runtime_error.
void save_token(const std::filesystem::path& path, const std::string& token, const std::string& server_url);

}  // namespace brenlo::token_store
