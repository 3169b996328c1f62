// json::appendFloat on every double (the first 8 input bytes): a JSON number
// that reads back as the same double, in plain form for 0 and magnitudes in
// [1e-6, 1e21) and in exponent form otherwise, with no needless digits.
// Values that are not finite fail and append nothing.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "service/live/json.hpp"

namespace {

using cindra::fuzz::require;

// Compares against the ASCII range, so neither the locale nor a negative char matters.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading 0 is the whole integer part: "01" stops here with i at 1, and the length check at
  // the end rejects it.
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs a digit after it, so "1." is refused.
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double value = 0;
  // Input shorter than a double fills only the first bytes and leaves the rest zero; empty input
  // tests 0.
  std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
  // The "x" shows whether a failed call left anything behind; on success it is cut off before the
  // text is judged.
  std::string out = "x";
  const auto result = cindra::service::json::appendFloat(out, value);
  if (!std::isfinite(value)) {
    require(!result.has_value() && out == "x",
            "a value that is not finite fails, appending nothing");
    // NaN has to be tested first: it is not greater than 0 and would otherwise be expected as
    // -Inf.
    const char* want = std::isnan(value) ? "json: unsupported value: NaN"
                       : value > 0       ? "json: unsupported value: +Inf"
                                         : "json: unsupported value: -Inf";
    require(result.error() == want, "the failure names the value", result.error());
    return 0;
  }
  require(result.has_value(), "a finite value is written", out);
  const std::string text = out.substr(1);
  require(isJSONNumber(text), "a JSON number", text);

  const double back = std::strtod(text.c_str(), nullptr);
  // Compares bits because == holds between 0.0 and -0.0; the sign of a negative zero must survive.
  require(std::memcmp(&back, &value, sizeof value) == 0, "reads back as the same double", text);

  const double magnitude = std::fabs(value);
  // The lower bound is in plain form and the upper one is not: 1e-6 must have no exponent, 1e21
  // must have one. Only a lower-case e counts as an exponent.
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  require(plain == (text.find('e') == std::string::npos), "plain or exponent form by magnitude",
          text);
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    // The fraction ends at the exponent if there is one, so "1.50e+30" fails on the 0 before the
    // e, just as "1.0" fails on its last character.
    const std::size_t fractionEnd =
        text.find('e') == std::string::npos ? text.size() : text.find('e');
    require(text[fractionEnd - 1] != '0', "no trailing zeros in the fraction", text);
  }
  // Round-trip shortest: never more than 17 significant digits.
  std::string significant;
  // Zeros at either end only place the point and are not counted: 0.0012 leaves "12", and
  // 123456789012345680000 leaves 17 digits. Zero itself leaves none.
  for (char c : text.substr(0, text.find('e'))) {
    if (isDigit(c) && !(significant.empty() && c == '0')) significant.push_back(c);
  }
  while (significant.ends_with('0')) significant.pop_back();
  const std::size_t digits = significant.size();
  require(digits <= 17, "at most 17 significant digits", text);
  return 0;
}
