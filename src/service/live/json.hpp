#pragma once
// The few JSON pieces the service writes: strings, integers, floats and a
// list of strings. The output is exact to the byte (HTML-safe escapes, the
// shortest round-trip float in plain or exponent form), which no general JSON
// library writes as needed. Every function appends to a caller's string so a
// whole record is built in one buffer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service::json {

// A quoted JSON string from UTF-8 bytes. Quotation mark and backslash are
// escaped, control characters become \b \f \n \r \t or \u00xx, < > & become
// \u003c \u003e \u0026 and U+2028/U+2029 \u2028/\u2029 (so the text is safe
// inside HTML and JavaScript); each byte that is not part of valid UTF-8
// becomes \ufffd. Everything else is copied.
void appendString(std::string& out, std::string_view utf8);

void appendInt(std::string& out, std::int64_t value);
void appendUint(std::string& out, std::uint64_t value);

// The shortest decimal that reads back as the same double: plain notation for
// 0 and magnitudes in [1e-6, 1e21), otherwise d[.ddd]e±N. A value that is not
// finite fails with "json: unsupported value: NaN" (+Inf, -Inf) and appends
// nothing.
std::expected<void, std::string> appendFloat(std::string& out, double value);

// A compact array of strings; "[]" when empty.
std::string encodeStringList(const std::vector<std::string>& items);

}  // namespace cindra::service::json
