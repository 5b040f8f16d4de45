/*
 * Values keeps parameters in a std::map, so Encode emits them in ascending key order whatever
 * order Set was called in, with every key and value passed through QueryEscape.
 */
#include "module/request/values.h"

#include <utility>

namespace request {

void Values::Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, value] : values_) {
    // The '&' goes before every pair but the first, so a single key gives "k=v".
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      // A blank becomes '+', so a literal '+' has to be escaped to "%2B" to stay distinct.
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, in upper-case hex: byte 0xC3 gives "%C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace request
