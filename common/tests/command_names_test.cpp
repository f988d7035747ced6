/*
 * Checks how a mistyped command is matched to a known one: the edit distance, the choice of the
 * nearest command and the message shown to the user. The tests of choice and message share one
 * command list.
 */
#include "common/command_names.h"

#include <gtest/gtest.h>

namespace brenlo {
namespace {

const std::vector<std::string> kCommands = {"login", "config", "run",   "attach", "cancel",
                                            "status", "runners", "check", "help"};

TEST(CommandNames, EditDistanceCountsASwapOfNeighboursAsOne) {
  // One swap of neighbours turns "rnu" into "run"; with substitutions alone it would take 2.
  EXPECT_EQ(edit_distance("rnu", "run"), 1u);
  EXPECT_EQ(edit_distance("", "run"), 3u);
  EXPECT_EQ(edit_distance("status", "status"), 0u);
  EXPECT_EQ(edit_distance("stauts", "status"), 1u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

TEST(CommandNames, TheNearestCommandOrNone) {
  // "logs" is spelled nothing like "attach", so only the synonym can lead there.
  const CommandSynonyms synonyms = {{"logs", "attach"}};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"rnu", "run"},         {"logs", "attach"},   {"LOGS", "attach"},     {"stat", "status"},
      {"cancle", "cancel"},   {"chek", "check"},    {"runnres", "runners"}, {"confg", "config"},
      {"xyzzy", std::nullopt}, {"ab", std::nullopt}, {"", std::nullopt},     {"helpme", "help"},
  };
  for (const auto& [word, nearest] : cases) EXPECT_EQ(nearest_command(word, kCommands, synonyms), nearest) << word;
}

TEST(CommandNames, TheMessageNamesTheWordAndTheNearestCommand) {
  EXPECT_EQ(unknown_command_message("brenlo", "rnu", kCommands),
            "brenlo: 'rnu' is not a brenlo command; did you mean 'run'?\nSee 'brenlo --help' for the commands.\n");
  // The escape byte 0x1b must come out as "?", so that a mistyped word cannot send control
  // sequences to the terminal.
  EXPECT_EQ(unknown_command_message("brenlo", "x\x1b[2Jy", kCommands),
            "brenlo: 'x?[2Jy' is not a brenlo command.\nSee 'brenlo --help' for the commands.\n");
}

}  // namespace
}  // namespace brenlo
