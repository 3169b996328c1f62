// json::appendString on arbitrary bytes. The output is read back by a strict
// JSON string reader of our own: it must be one valid JSON string, safe
// inside HTML (no raw < > & U+2028 U+2029), and decode to the input, with
// U+FFFD for each byte that is not part of valid UTF-8 (so valid UTF-8 comes
// back exactly). The exact escapes are checked against the rules as well.
#include <string>

#include "fuzz_support.hpp"
#include "service/live/json.hpp"

namespace {

using cindra::fuzz::require;
namespace fz = cindra::fuzz;

// Reads the JSON string that makes up all of `json` and returns its value.
std::string readJSONString(std::string_view json) {
  require(json.size() >= 2 && json.front() == '"' && json.back() == '"', "quoted", json);
  std::string value;
  const std::string_view body = json.substr(1, json.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    require(c >= 0x20, "no raw control character", json);
    require(c != '"', "no raw quotation mark inside", json);
    require(c != '<' && c != '>' && c != '&', "no raw < > &", json);
    if (c != '\\') {
      char32_t codePoint = 0;
      const std::size_t length = fz::decodeUTF8(body, i, codePoint);
      require(length != 0, "raw bytes are valid UTF-8", json);
      require(codePoint != 0x2028 && codePoint != 0x2029, "no raw line or paragraph separator",
              json);
      value.append(body.substr(i, length));
      i += length;
      continue;
    }
    require(i + 1 < body.size(), "an escape is complete", json);
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        value.push_back('"');
        continue;
      case '\\':
        value.push_back('\\');
        continue;
      case '/':
        value.push_back('/');
        continue;
      case 'b':
        value.push_back('\b');
        continue;
      case 'f':
        value.push_back('\f');
        continue;
      case 'n':
        value.push_back('\n');
        continue;
      case 'r':
        value.push_back('\r');
        continue;
      case 't':
        value.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        fz::fail("a known escape", json);
    }
    auto hex4 = [&](std::size_t at) {
      require(at + 4 <= body.size(), "four hex digits", json);
      char32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const int d = fz::hexDigit(body[at + k]);
        require(d >= 0, "four hex digits", json);
        v = v << 4 | static_cast<char32_t>(d);
      }
      return v;
    };
    char32_t unit = hex4(i);
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      require(body.substr(i, 2) == "\\u", "a high surrogate has its low half", json);
      const char32_t low = hex4(i + 2);
      require(low >= 0xDC00 && low <= 0xDFFF, "a high surrogate has its low half", json);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else {
      require(unit < 0xDC00 || unit > 0xDFFF, "no lone low surrogate", json);
    }
    fz::appendUTF8(value, unit);
  }
  return value;
}

// The output the rules give, byte for byte.
std::string expectedJSON(std::string_view input) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  char32_t c = 0;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t length = fz::decodeUTF8(input, i, c);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.append(input.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fz::asText(data, size);
  // Appends: what the buffer held before stays.
  std::string out = "[";
  cindra::service::json::appendString(out, input);
  require(out.starts_with('['), "appendString appends", out);
  const std::string_view json = std::string_view(out).substr(1);

  const std::string decoded = readJSONString(json);
  if (fz::isValidUTF8(input)) {
    require(decoded == input, "valid UTF-8 comes back exactly", input);
  } else {
    require(decoded == fz::withReplacements(input), "each bad byte becomes U+FFFD", input);
  }
  require(json == expectedJSON(input), "the escapes are the documented ones",
          std::string(json) + " expected " + expectedJSON(input));
  return 0;
}
