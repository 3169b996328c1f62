#include "service/live/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

#include "common/utf8.hpp"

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
      const std::size_t length = text::sequenceLengthUTF8(rest, 0);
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
