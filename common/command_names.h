// What a program says about a command word its command line does not know:
// the nearest known command (by spelling, or a word users bring from other
// tools, such as `logs`), and the two-line message that names both. Pure
// functions; any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlo {

// Words of other tools and the command they mean here ("logs" → "attach").
using CommandSynonyms = std::map<std::string, std::string, std::less<>>;

// The number of single-letter insertions, deletions, substitutions and
// swaps of two neighbours that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);

// The known command `word` most likely means: a synonym's command, the
// command it begins (at least three letters), or the nearest one at most
// two edits away (at most one for words of up to three letters); the
// earlier of `commands` wins a tie. None when no command is that near.
std::optional<std::string> nearest_command(std::string_view word, const std::vector<std::string>& commands,
                                           const CommandSynonyms& synonyms = {});

// "PROGRAM: 'WORD' is not a PROGRAM command; did you mean 'NEAREST'?\n"
// "See 'PROGRAM --help' for the commands.\n" (the question only when a
// command is near). `word` is shown with invalid UTF-8 and control
// characters replaced.
std::string unknown_command_message(std::string_view program, std::string_view word,
                                    const std::vector<std::string>& commands, const CommandSynonyms& synonyms = {});

}  // namespace brenlo
