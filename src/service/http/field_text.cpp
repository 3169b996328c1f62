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

std::vector<std::string_view> fieldListItems(std::string_view value, std::string_view white) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view item =
        comma == std::string_view::npos ? value.substr(start) : value.substr(start, comma - start);
    items.push_back(trimWhiteSpace(item, white));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::string_view leadingAuthority(std::string_view text, std::string_view ends) {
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
