#pragma once
// The system's own words for a Windows error code, in UTF-8.

#include <string>

namespace cindra::common {

// "The system cannot find the file specified." for 2; "winapi error #N" when
// the system has no text for the code.
std::string systemErrorText(unsigned long code);

// The text of GetLastError() as it stands.
std::string lastErrorText();

// A COM result: the system's text where it has one, always with the code in
// hexadecimal ("Access is denied. (0x80070005)"), since WMI's own codes
// (0x8004xxxx) have no system text.
std::string hresultText(long result);

}  // namespace cindra::common
