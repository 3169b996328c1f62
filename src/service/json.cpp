#include "service/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace cindra::service::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// What appendString does with a byte when it meets it: most bytes are copied
// in runs, so the common case is one table look-up per byte.
enum ByteClass : unsigned char { copied, escaped, multiByte };

constexpr std::array<ByteClass, 256> byteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = escaped;
    } else if (b >= 0x80) {
      classes[b] = multiByte;
    } else {
      classes[b] = copied;
    }
  }
  return classes;
}();

unsigned char byteAt(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

bool inRange(std::string_view text, std::size_t pos, unsigned char low, unsigned char high) {
  if (pos >= text.size()) return false;
  const unsigned char b = byteAt(text, pos);
  return b >= low && b <= high;
}

// Length of the well-formed UTF-8 sequence that starts at text[pos] (a byte
// >= 0x80), or 0 when that byte starts none. The second byte's range rules out
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
// (F4); a failure rejects only the lead byte, so the bytes after it are judged
// again on their own, one replacement per bad byte.
std::size_t sequenceLength(std::string_view text, std::size_t pos) {
  const unsigned char lead = byteAt(text, pos);
  if (lead < 0xC2) return 0;  // continuation byte, or the overlong leads C0 and C1
  if (lead < 0xE0) return inRange(text, pos + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(text, pos + 1, low, high) && inRange(text, pos + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(text, pos + 1, low, high) && inRange(text, pos + 2, 0x80, 0xBF) &&
                   inRange(text, pos + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// append(first, last) takes the general replace path; (pointer, count) is the
// plain append.
void appendRange(std::string& out, const char* first, const char* last) {
  out.append(first, static_cast<std::size_t>(last - first));
}

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', hexDigits[b >> 4], hexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view utf8) {
  out.push_back('"');
  const char* pos = utf8.data();
  const char* const end = pos + utf8.size();
  const char* run = pos;  // start of the bytes still to be copied as they are
  while (pos != end) {
    const auto b = static_cast<unsigned char>(*pos);
    const ByteClass byteClass = byteClasses[b];
    if (byteClass == copied) {
      ++pos;
      continue;
    }
    if (byteClass == multiByte) {
      const std::string_view rest(pos, static_cast<std::size_t>(end - pos));
      const std::size_t length = sequenceLength(rest, 0);
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      const bool separator =
          length == 3 && b == 0xE2 && byteAt(rest, 1) == 0x80 && (byteAt(rest, 2) & 0xFE) == 0xA8;
      if (length != 0 && !separator) {
        pos += length;
        continue;
      }
      appendRange(out, run, pos);
      if (separator) {
        out += byteAt(rest, 2) == 0xA8 ? "\\u2028" : "\\u2029";
        pos += 3;
      } else {
        out += "\\ufffd";
        ++pos;
      }
    } else {
      appendRange(out, run, pos);
      appendEscape(out, b);
      ++pos;
    }
    run = pos;
  }
  appendRange(out, run, pos);
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  appendRange(out, digits, result.ptr);
}

void appendUint(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  appendRange(out, digits, result.ptr);
}

std::expected<void, std::string> appendFloat(std::string& out, double value) {
  if (std::isnan(value)) return std::unexpected(std::string("json: unsupported value: NaN"));
  if (std::isinf(value)) {
    return std::unexpected(
        std::string(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return {};
  }

  const double magnitude = std::fabs(value);
  // Whole numbers below 2^53 (byte rates, many temperatures) are exact, and
  // their shortest form is their integer digits: skip the float conversion.
  if (magnitude < 9007199254740992.0 && value == std::trunc(value)) {
    appendInt(out, static_cast<std::int64_t>(value));
    return {};
  }

  // to_chars gives the shortest round-trip digits; its scientific form
  // "d[.ddd]e±XX" is taken apart and laid out again in the form we need.
  char scientific[32];
  const char* const end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                        std::chars_format::scientific)
                              .ptr;
  char digits[20];
  int digitCount = 0;
  const char* p = scientific;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digitCount++] = *p;
  }
  ++p;  // 'e'
  const bool negativeExponent = *p++ == '-';
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;

  // At most 26 bytes: a sign, "0." and 5 zeros before 17 digits being the longest.
  char text[48];
  char* q = text;
  if (std::signbit(value)) *q++ = '-';
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const int integerDigits = exponent + 1;
      for (int i = 0; i < integerDigits; ++i) *q++ = i < digitCount ? digits[i] : '0';
      if (digitCount > integerDigits) {
        *q++ = '.';
        for (int i = integerDigits; i < digitCount; ++i) *q++ = digits[i];
      }
    } else {
      *q++ = '0';
      *q++ = '.';
      for (int i = 1; i < -exponent; ++i) *q++ = '0';
      for (int i = 0; i < digitCount; ++i) *q++ = digits[i];
    }
  } else {
    *q++ = digits[0];
    if (digitCount > 1) {
      *q++ = '.';
      for (int i = 1; i < digitCount; ++i) *q++ = digits[i];
    }
    *q++ = 'e';
    *q++ = exponent < 0 ? '-' : '+';
    q = std::to_chars(q, text + sizeof text, exponent < 0 ? -exponent : exponent).ptr;
  }
  appendRange(out, text, q);
  return {};
}

std::string encodeStringList(const std::vector<std::string>& items) {
  std::size_t estimate = 2;
  for (const auto& item : items) estimate += item.size() + 3;
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendString(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace cindra::service::json
