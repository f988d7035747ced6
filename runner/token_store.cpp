/*
 * Looks up the runner's server address in the shared token store, and rewrites that store with the
 * runner's token and server set and its other keys as loaded.
 */
#include "runner/token_store.h"

#include <stdexcept>

#include "common/protocol.h"

namespace brenlo {

std::string server_url_of(const Json& store) {
  auto it = store.find(std::string(kKeyServer));
  if (it == store.end()) return kDefaultServerUrl;
  if (!it->is_string()) throw std::runtime_error("the \"server\" key of the token store is not text");
  return it->get<std::string>();
}

void save_token(const std::filesystem::path& path, const std::string& token, const std::string& server_url) {
  Json store = token_store::load_config(path);
  Json& tokens = store[std::string(kKeyValidTokens)];
  // A missing key has just become null through operator[]; anything else that is not a list is
  // refused before the file is written.
  if (tokens.is_null()) tokens = Json::array();
  if (!tokens.is_array()) throw std::runtime_error("the \"valid_tokens\" key of the token store is not a list");
  token_store::add_token(store, token);
  store[std::string(kKeyServer)] = server_url;
  ensure_private_dir(path.parent_path());
  token_store::save_config(path, store);
}

}  // namespace brenlo
