// The runner's use of the shared token store "~/.tarnwick/serverconfig.json":
// where its server is, and recording its own token there so that a server
// on the same host under the same user accepts it.
#pragma once

#include <filesystem>
#include <string>

#include "common/token_store.h"

namespace brenlo {

inline constexpr char kDefaultServerUrl[] = "http://127.0.0.1:5000";

// The store's `server`, else the default URL. Throws when it is not text.
std::string server_url_of(const Json& store);

// Reads the store afresh, appends `token` to `valid_tokens` unless present,
// sets `server` to `server_url` and writes the whole object back (creating
// the configuration directory when missing). Throws on failure.
void save_token(const std::filesystem::path& path, const std::string& token, const std::string& server_url);

}  // namespace brenlo
