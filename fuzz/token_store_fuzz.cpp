// Fuzz target: the token store file, as the server and the runner read it,
// and the token checks and edits on what was read.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/json_file.h"
#include "common/protocol.h"
#include "common/token_store.h"
#include "fuzz/scratch_dir.h"

namespace {

namespace ts = brenlo::token_store;
using brenlo::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

void exercise(Json config) {
  try {
    ts::server_url_of(config);
  } catch (const std::runtime_error&) {
  }
  // The shared text form reads back as itself.
  const std::string text = brenlo::to_config_text(config);
  check(brenlo::to_config_text(Json::parse(text)) == text);

  std::vector<std::string> listing = ts::token_listing(config);
  if (ts::tokens_malformed(config)) {
    check(listing.empty());
    check(!ts::token_accepted(config, std::string()));
    return;
  }
  const Json* tokens = config.contains(std::string(brenlo::kKeyValidTokens))
                           ? &config[std::string(brenlo::kKeyValidTokens)]
                           : nullptr;
  if (tokens) {
    check(listing.size() == tokens->size());
    for (const Json& entry : *tokens)
      if (entry.is_string()) check(ts::token_accepted(config, entry.get<std::string>()));
  }
  check(!ts::token_accepted(config, std::nullopt));

  const std::string added = "fuzz-token-" + std::to_string(listing.size());
  const bool present = ts::token_accepted(config, added);
  check(ts::add_token(config, added) == !present);
  check(ts::token_accepted(config, added));
  check(ts::remove_token(config, added));
  if (!present) check(!ts::token_accepted(config, added));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = brenlo::fuzz::write_scratch_file("serverconfig.json", data, size);
  try {
    exercise(ts::load_config(path));
  } catch (const std::runtime_error&) {
    // Not valid JSON or not an object: refused with a message.
  }
  brenlo::fuzz::require_scratch_holds_only({"serverconfig.json"});
  return 0;
}
