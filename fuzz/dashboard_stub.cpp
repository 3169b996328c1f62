// Stands in for the generated page: no fuzz target serves it.
#include <string_view>

namespace cindra::web {
extern const std::string_view dashboardPage;
const std::string_view dashboardPage{"<!doctype html>\n"};
}  // namespace cindra::web
