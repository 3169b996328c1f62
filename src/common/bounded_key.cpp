#include "common/bounded_key.hpp"

#include <cstdint>

namespace cindra::text {

namespace {

constexpr std::size_t hashDigits = 16;
constexpr char hashMark = '~';

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string boundedKey(std::string_view name, std::size_t longest) {
  if (name.size() <= longest) return std::string(name);
  const std::size_t room = longest > hashDigits + 1 ? longest - hashDigits - 1 : 0;
  // Back to the start of the character the cut would split; a character is
  // at most four bytes, so bytes that only continue (not UTF-8 at all) are
  // cut where they are.
  std::size_t cut = room;
  for (int back = 0; back < 3 && cut > 0 && isContinuationByte(name[cut]); ++back) --cut;
  if (isContinuationByte(name[cut])) cut = room;
  std::string key(name.substr(0, cut));
  key.push_back(hashMark);
  const std::uint64_t hash = fnv1a(name);
  for (int shift = 60; shift >= 0; shift -= 4)
    key.push_back("0123456789abcdef"[(hash >> shift) & 0xF]);
  return key;
}

}  // namespace cindra::text
