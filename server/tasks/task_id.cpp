/*
 * Makes random task identifiers and shortens those found inside a text. Both work on the same
 * form: 16 bytes as 32 hex digits, with dashes at positions 8, 13, 18 and 23.
 */
#include "server/tasks/task_id.h"

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace brenlo::server {

std::string make_task_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random generator failed");
  // Only the version and variant bits are fixed, the other 122 stay random: 0xff becomes 0x4f here
  // and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0f]);
  }
  return id;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the 36 characters at `at` are an identifier's form.
bool id_at(std::string_view text, size_t at) {
  // `at` must not exceed the text's size, or the unsigned subtraction would wrap.
  if (text.size() - at < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[at + i] != '-' : !is_hex(text[at + i])) return false;
  }
  return true;
}

}  // namespace

std::string with_short_task_ids(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // An identifier begins where no hex digit runs on into it.
    if ((i == 0 || !is_hex(text[i - 1])) && id_at(text, i)) {
      out.append(text.substr(i, kShownTaskIdChars));
      // Steps over the whole identifier, which drops its last 28 characters.
      i += 36;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace brenlo::server
