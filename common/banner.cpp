#include "common/banner.h"

namespace brenlo {

const std::string& ascii_art() {
  static const std::string art =
      "\n"
      "    __                    __    \n"
      "   / /_  ________  ____  / /___ \n"
      "  / __ \\/ ___/ _ \\/ __ \\/ / __ \\\n"
      " / /_/ / /  /  __/ / / / / /_/ /\n"
      "/_.___/_/   \\___/_/ /_/_/\\____/ \n"
      "\n";
  return art;
}

}  // namespace brenlo
