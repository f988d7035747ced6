/*
 * Works on a Json object that callers load, change in memory and save, so what add_token or
 * remove_token does reaches the file only through save_config; save_token runs that whole cycle
 * itself. Comparisons skip entries that are not strings, and such entries stay in the list
 * untouched.
 */
#include "common/token_store.h"

#include <stdexcept>

#include "common/protocol.h"

namespace brenlo::token_store {

namespace fs = std::filesystem;

namespace {

const std::string kTokensKey(kKeyValidTokens);

}  // namespace

fs::path token_store_path() { return home_dir() / kConfigDirName / "serverconfig.json"; }

Json load_config(const fs::path& path) {
  if (std::optional<Json> config = read_json_object_file(path)) return *config;
  Json empty = Json::object();
  // A missing file yields the list key too, so the result passes tokens_malformed and add_token
  // can append at once.
  empty[kTokensKey] = Json::array();
  return empty;
}

void save_config(const fs::path& path, const Json& config) { write_json_file(path, config); }

bool tokens_malformed(const Json& config) {
  // An absent key counts as well formed, while null does not, as null is no array.
  auto it = config.find(kTokensKey);
  return it != config.end() && !it->is_array();
}

std::string malformed_tokens_message(const fs::path& path) {
  return "\"valid_tokens\" in " + path.string() + " is not a list; no token is accepted until it is fixed";
}

bool token_accepted(const Json& config, const std::optional<std::string>& token) {
  if (!token) return false;
  auto it = config.find(kTokensKey);
  if (it == config.end() || !it->is_array()) return false;
  for (const Json& entry : *it) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == *token) return true;
  }
  return false;
}

std::vector<std::string> token_listing(const Json& config) {
  std::vector<std::string> out;
  auto it = config.find(kTokensKey);
  if (it == config.end() || !it->is_array()) return out;
  for (const Json& entry : *it) {
    // With the replace handler, dump writes bytes that are not UTF-8 as U+FFFD instead of
    // throwing, so one odd entry cannot stop the listing.
    out.push_back(entry.is_string() ? entry.get<std::string>()
                                    : entry.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

bool add_token(Json& config, std::string_view token) {
  Json& tokens = config[kTokensKey];
  // operator[] inserts null for an absent key; this turns it into an empty list before the loop
  // and push_back.
  if (tokens.is_null()) tokens = Json::array();
  for (const Json& entry : tokens) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == token) return false;
  }
  tokens.push_back(std::string(token));
  return true;
}

bool remove_token(Json& config, std::string_view token) {
  auto it = config.find(kTokensKey);
  if (it == config.end()) return false;
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    if (entry->is_string() && entry->get_ref<const std::string&>() == token) {
      // Erasing invalidates the loop's iterators, so the function returns at once; a second equal
      // entry would stay.
      it->erase(entry);
      return true;
    }
  }
  return false;
}

std::string server_url_of(const Json& store) {
  auto it = store.find(std::string(kKeyServer));
  if (it == store.end()) return kDefaultServerUrl;
  if (!it->is_string()) throw std::runtime_error("the \"server\" key of the token store is not text");
  return it->get<std::string>();
}

void save_token(const fs::path& path, const std::string& token, const std::string& server_url) {
  Json store = load_config(path);
  Json& tokens = store[kTokensKey];
  if (tokens.is_null()) tokens = Json::array();  // the runner's writers treat null as no list
  // Checked before anything is written, so a store of the wrong shape is left on disk as it was.
  if (!tokens.is_array()) throw std::runtime_error("the \"valid_tokens\" key of the token store is not a list");
  add_token(store, token);
  store[std::string(kKeyServer)] = server_url;
  ensure_private_dir(path.parent_path());
  save_config(path, store);
}

}  // namespace brenlo::token_store
