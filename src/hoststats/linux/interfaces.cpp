// The interface list from the kernel, in index order.
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

std::expected<std::vector<std::string>, std::string> listInterfaces() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return std::unexpected(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<std::pair<unsigned, std::string>> indexed;
  for (struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name != nullptr;
       ++entry) {
    if (entry->if_name != nullptr) indexed.emplace_back(entry->if_index, entry->if_name);
  }
  ::if_freenameindex(list);
  // The kernel dumps links in index order on current kernels; older ones
  // walk a hash table, so sort to be sure.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(indexed.size());
  for (auto& [index, name] : indexed) names.push_back(std::move(name));
  return names;
}

}  // namespace cindra::hoststats
