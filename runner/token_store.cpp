#include "runner/token_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/protocol.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

// The configuration directory, mode 0700, when missing.
void create_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  if (!fs::is_directory(dir)) throw std::runtime_error("cannot create " + dir.string() + ": not a directory");
}

}  // namespace

fs::path token_store_path() { return home_dir() / std::string(kConfigDirName) / "serverconfig.json"; }

Json load_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw std::runtime_error("cannot read " + path.string() + ": " + ec.message());
    Json store = Json::object();
    store[std::string(kKeyValidTokens)] = Json::array();
    return store;
  }
  Json store = read_json_file(path);
  if (!store.is_object()) throw std::runtime_error(path.string() + " does not hold a JSON object");
  return store;
}

std::string server_url_of(const Json& store) {
  auto it = store.find(std::string(kKeyServer));
  if (it == store.end()) return kDefaultServerUrl;
  if (!it->is_string()) throw std::runtime_error("the \"server\" key of the token store is not text");
  return it->get<std::string>();
}

void save_token(const fs::path& path, const std::string& token, const std::string& server_url) {
  Json store = load_config(path);
  Json& tokens = store[std::string(kKeyValidTokens)];
  if (tokens.is_null()) tokens = Json::array();
  if (!tokens.is_array()) throw std::runtime_error("the \"valid_tokens\" key of the token store is not a list");
  bool present = false;
  for (const Json& t : tokens)
    if (t.is_string() && t.get_ref<const std::string&>() == token) present = true;
  if (!present) tokens.push_back(token);
  store[std::string(kKeyServer)] = server_url;
  create_private_dir(path.parent_path());
  write_json_file(path, store);
}

}  // namespace brenlo
