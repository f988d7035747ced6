/*
 * Builds the banner and version strings once, on first use, and returns references to those
 * statics; BRENLO_VERSION must be a string literal, since it is joined to its neighbours at
 * compile time.
 */
#include "common/banner.h"

#include "brenlo_version.h"

namespace brenlo {

const std::string& ascii_art() {
  static const std::string art =
      "\n"
      "    __                    __    \n"
      "   / /_  ________  ____  / /___ \n"
      "  / __ \\/ ___/ _ \\/ __ \\/ / __ \\\n"
      " / /_/ / /  /  __/ / / / / /_/ /\n"
      "/_.___/_/   \\___/_/ /_/_/\\____/  v" BRENLO_VERSION "\n"
      "\n";
  return art;
}

const std::string& version() {
  static const std::string text = BRENLO_VERSION;
  return text;
}

std::string version_line(const std::string& program) { return program + " " + version(); }

}  // namespace brenlo
