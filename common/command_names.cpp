/*
 * Builds the reply to an unknown command, with a suggestion where one is close enough.
 * nearest_command() tries synonyms, then prefixes, then edit distance, and the first stage that
 * finds something decides. Only the typed word is lowered, so synonym keys and command names are
 * expected in lower case.
 */
#include "common/command_names.h"

#include <algorithm>

#include "common/text.h"

namespace brenlo {

// Counts inserted, deleted and replaced bytes and swaps of two neighbours, each as 1: "rnu" is 1
// away from "run".
size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the table are enough.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // Rotates the rows: `before` becomes row i - 1, `previous` row i, and `current` the oldest, to
    // be overwritten. The result is therefore read from `previous`.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::optional<std::string> nearest_command(std::string_view word, const std::vector<std::string>& commands,
                                           const CommandSynonyms& synonyms) {
  const std::string lower = ascii_lower(word);
  if (auto it = synonyms.find(lower); it != synonyms.end()) return it->second;
  // Shorter words would match too many commands; among several matches the first in the list wins.
  if (lower.size() >= 3)
    for (const std::string& command : commands)
      if (command.size() > lower.size() && command.compare(0, lower.size(), lower) == 0) return command;
  const size_t most = lower.size() <= 3 ? 1 : 2;
  std::optional<std::string> nearest;
  // One above the limit, so the strict comparison accepts distances up to `most` and keeps the
  // earlier command on a tie.
  size_t best = most + 1;
  for (const std::string& command : commands) {
    const size_t distance = edit_distance(lower, command);
    if (distance < best) {
      best = distance;
      nearest = command;
    }
  }
  return nearest;
}

namespace {

// The word as the user typed it, safe to print on a terminal.
std::string shown(std::string_view word) {
  std::string text = sanitize_utf8(word);
  // Replaces control characters, newlines included; bytes of multi-byte characters are 0x80 or
  // above and stay.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

}  // namespace

std::string unknown_command_message(std::string_view program, std::string_view word,
                                    const std::vector<std::string>& commands, const CommandSynonyms& synonyms) {
  std::string message = std::string(program) + ": '" + shown(word) + "' is not a " + std::string(program) + " command";
  if (const std::optional<std::string> nearest = nearest_command(word, commands, synonyms))
    message += "; did you mean '" + *nearest + "'?";
  else
    message += ".";
  message += "\nSee '" + std::string(program) + " --help' for the commands.\n";
  return message;
}

}  // namespace brenlo
