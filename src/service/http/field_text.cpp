/*
 * Cuts field values and URIs into views of the caller's text, which must therefore outlive the
 * results. FieldList walks a value comma by comma, and fieldListItems collects what it yields.
 */
#include "service/http/field_text.hpp"

namespace cindra::service {

std::string_view trimWhiteSpace(std::string_view text, std::string_view white) {
  text = skipWhiteSpace(text, white);
  while (!text.empty() && white.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view skipWhiteSpace(std::string_view text, std::string_view white) {
  while (!text.empty() && white.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

bool FieldList::next(std::string_view& item) {
  if (done_) return false;
  std::size_t comma = rest_.find(',');
  item = trimWhiteSpace(rest_.substr(0, comma), white_);
  if (comma == std::string_view::npos) {
    // A separate flag is needed because an empty rest can still hold an item: "a," gives "a", then
    // "" once, then false.
    done_ = true;
  } else {
    rest_.remove_prefix(comma + 1);
  }
  return true;
}

std::vector<std::string_view> fieldListItems(std::string_view value, std::string_view white) {
  std::vector<std::string_view> items;
  FieldList list(value, white);
  for (std::string_view item; list.next(item);) items.push_back(item);
  return items;
}

std::string_view leadingAuthority(std::string_view text, std::string_view ends) {
  // With none of the characters found, npos makes substr take the whole text.
  return text.substr(0, text.find_first_of(ends));
}

std::optional<SchemeAuthority> splitSchemeAuthority(std::string_view uri, std::string_view ends) {
  std::size_t separator = uri.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(separator + 3);
  std::string_view authority = leadingAuthority(rest, ends);
  return SchemeAuthority{uri.substr(0, separator), authority, rest.substr(authority.size())};
}

}  // namespace cindra::service
