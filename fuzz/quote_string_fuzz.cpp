// The access log's quoting of a request path: valid UTF-8 between two
// quotation marks, no raw control characters, and unquoting gives the input
// back byte for byte.
#include <string>

#include "fuzz_support.hpp"
#include "service/http/access_log.hpp"
#include "service/os/console_text.hpp"

namespace {

using cindra::fuzz::require;
namespace fz = cindra::fuzz;

// Folds the digits most significant first, so "41" becomes 4 << 4 | 1 = 0x41. The position stays
// with the caller, which must advance by count itself. A count of at most 8 keeps the value within
// 32 bits; quoted is passed along only for the failure report.
std::uint32_t readHex(std::string_view quoted, std::string_view body, std::size_t at,
                      std::size_t count) {
  require(at + count <= body.size(), "an escape has its hex digits", quoted);
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int d = fz::hexDigit(body[at + k]);
    require(d >= 0, "an escape has its hex digits", quoted);
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

// Go-syntax double-quoted string to its bytes.
std::string unquote(std::string_view quoted) {
  // The length test matters: a lone quotation mark is both front and back, and size() - 2 would
  // then wrap round in the substr below.
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
          "starts and ends with a quotation mark", quoted);
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    // An escaped quotation mark never gets here, because its backslash takes both characters
    // through the switch.
    require(c != '"', "no raw quotation mark inside", quoted);
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A body that ends in a single backslash has no character to select the escape, and reading it
    // would run past the view.
    require(i + 1 < body.size(), "an escape is complete", quoted);
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
        out.push_back(static_cast<char>(readHex(quoted, body, i, 2)));
        i += 2;
        break;
      case 'u':
      case 'U': {
        const std::size_t count = e == 'u' ? 4 : 8;
        const std::uint32_t value = readHex(quoted, body, i, count);
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so they are stopped before the
        // append.
        require(value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF),
                "a \\u escape is a Unicode scalar value", quoted);
        fz::appendUTF8(out, value);
        i += count;
        break;
      }
      default:
        // Go's octal escapes, such as \101, also end up here and are not accepted.
        fz::fail("a known escape", quoted);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fz::asText(data, size);
  const std::string quoted = cindra::service::quoteString(input);
  // This has to pass before the loop, whose step is what decodeUTF8 returns.
  require(fz::isValidUTF8(quoted), "the quoted form is valid UTF-8", quoted);
  char32_t c = 0;
  // Code points are tested, not bytes: U+0085 is a control character, but the byte 0x85 is also
  // the second half of U+00C5 (C3 85), which is allowed.
  for (std::size_t i = 0; i < quoted.size();) {
    i += fz::decodeUTF8(quoted, i, c);  // never 0: the text is valid UTF-8
    // C0, DEL and C1.
    require(c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F), "no raw control character", quoted);
  }
  require(unquote(quoted) == input, "unquoting gives the input back", quoted);
  return 0;
}
