#pragma once
// The bytes of a file under tests/fixtures, exactly as stored.

#include <fstream>
#include <sstream>
#include <string>

namespace cindra::fixtures {

inline std::string readFixture(const std::string& relative) {
  std::ifstream in(std::string(CINDRA_FIXTURES) + "/" + relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace cindra::fixtures
