/*
 * Turns outside text and durations into the form the console prints, keeping no state between
 * calls. quoteString decodes its input one UTF-8 character at a time and either copies the
 * character or writes an escape for it. consoleText runs it and compares sizes to decide which
 * form to return. formatDuration works in integers throughout and leaves the fractional part to
 * appendFraction.
 */
#include "service/os/console_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace cindra::service {

namespace {

// Characters that a terminal would not show as themselves.
bool printable(char32_t c) {
  // The plain space passes, but the no-break space 0xA0 and the soft hyphen 0xAD do not: on a
  // screen they look like a space or like nothing.
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  // The mask catches the last two code points of every plane, which are noncharacters: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex[(value >> shift) & 15]);
}

// "<integer>.<fraction>" of `value` / 10^digits, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t value, int digits) {
  // With value 1500 and digits 3 the scale is 1000, so the whole part is 1 and the fraction 500,
  // giving "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string frac(static_cast<std::size_t>(digits), '0');
  // Filling from the right keeps leading zeros: 1050 with 3 digits leaves 50, stored as "050" and
  // trimmed to "05", so the result is "1.05" and not "1.5".
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t length = text::decodeUTF8(s, i, c);
    // Only the one bad byte is consumed, so decoding picks up again at the next byte.
    if (length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Go's quoting of a string (%q), not the JSON escapes of json.cpp or
    // the HTML ones of the redirect body: the console shows \a and \x..
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(c)) {
          out.append(s.substr(i, length));
        } else if (c < 0x80) {
          appendHex(out, "\\x", c, 2);
        } else if (c <= 0xFFFF) {
          appendHex(out, "\\u", c, 4);
        } else {
          appendHex(out, "\\U", c, 8);
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string consoleText(std::string_view text) {
  std::string quoted = quoteString(text);
  // Every escape is longer than the bytes it replaces, so a growth of exactly two, the quotes,
  // proves that nothing was escaped.
  if (quoted.size() == text.size() + 2) return std::string(text);
  return quoted;
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  if (count == 0) return "0s";
  std::string out;
  if (count < 0) out.push_back('-');
  // Magnitude as unsigned so that the most negative value still works.
  std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t second = 1'000'000'000;
  if (ns < second) {
    if (ns < 1'000) {
      out += std::to_string(ns);
      out += "ns";
    } else if (ns < 1'000'000) {
      appendFraction(out, ns, 3);
      out += "µs";
    } else {
      appendFraction(out, ns, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t seconds = ns / second;
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written even at zero once there are hours, as in "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // For 90.5 s the minutes are 1 and the rest is 30,500,000,000 ns, which nine digits turn into
  // "30.5": "1m30.5s".
  appendFraction(out, (seconds % 60) * second + ns % second, 9);
  out += "s";
  return out;
}

}  // namespace cindra::service
