// The interface list and the interface counters from iphlpapi.dll, which is
// loaded from System32 at run time (it is no KnownDLL, so an import would be
// looked for next to the program first).

// Winsock's declarations must come before the IP helper's.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include "hoststats/windows/interfaces.hpp"

#include <cstdint>
#include <vector>

#include "common/windows/system_error.hpp"
#include "common/windows/system_library.hpp"
#include "common/windows/wide_text.hpp"
#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

namespace {

constexpr std::uint32_t errorBufferOverflow = 111;

using GetAdaptersAddressesFunction = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES,
                                                    PULONG);
using GetIfEntry2Function = DWORD(WINAPI*)(PMIB_IF_ROW2);
using GetIfEntryFunction = DWORD(WINAPI*)(PMIB_IFROW);

struct IPHelper {
  GetAdaptersAddressesFunction GetAdaptersAddresses = nullptr;
  GetIfEntry2Function GetIfEntry2 = nullptr;  // Vista and later
  GetIfEntryFunction GetIfEntry = nullptr;
  std::string LoadFailure;
};

const IPHelper& ipHelper() {
  static const IPHelper helper = [] {
    IPHelper found;
    const HMODULE library = common::loadSystemLibrary(L"iphlpapi.dll");
    if (library == nullptr) {
      found.LoadFailure = "iphlpapi.dll: " + common::lastErrorText();
      return found;
    }
    found.GetAdaptersAddresses =
        common::libraryFunction<GetAdaptersAddressesFunction>(library, "GetAdaptersAddresses");
    found.GetIfEntry2 = common::libraryFunction<GetIfEntry2Function>(library, "GetIfEntry2");
    found.GetIfEntry = common::libraryFunction<GetIfEntryFunction>(library, "GetIfEntry");
    return found;
  }();
  return helper;
}

// One adapter: its friendly name, the index its counters are asked by, and
// its LUID, which stays with the adapter while the index can be reused.
struct Adapter {
  std::string Name;
  ULONG Index = 0;
  std::uint64_t Luid = 0;
};

constexpr ULONG firstBufferSize = 15000;

std::expected<std::vector<Adapter>, std::string> listAdapters() {
  const IPHelper& helper = ipHelper();
  const std::string context = "route ip+net: getadaptersaddresses: ";
  if (helper.GetAdaptersAddresses == nullptr) {
    return std::unexpected(
        context + (helper.LoadFailure.empty() ? "not in iphlpapi.dll" : helper.LoadFailure));
  }
  // The records are 8-byte aligned structures; a vector of 64-bit words
  // keeps them so.
  std::vector<std::uint64_t> buffer;
  ULONG size = firstBufferSize;
  ULONG result;
  for (;;) {
    buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    const ULONG offered = size;
    result = helper.GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
        reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    if (result == ERROR_SUCCESS) break;
    const auto next = nextAdapterBufferSize(result, offered, size);
    if (!next) return std::unexpected(context + common::systemErrorText(result));
    size = *next;
  }
  std::vector<Adapter> adapters;
  for (auto* entry = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); entry != nullptr;
       entry = entry->Next) {
    Adapter& adapter = adapters.emplace_back();
    if (entry->FriendlyName != nullptr) adapter.Name = text::toUTF8(entry->FriendlyName);
    adapter.Index = entry->IfIndex != 0 ? entry->IfIndex : entry->Ipv6IfIndex;
    adapter.Luid = entry->Luid.Value;
  }
  return adapters;
}

void countersFromRow2(const MIB_IF_ROW2& row, InterfaceCounters& entry) {
  entry.BytesSent = row.OutOctets;
  entry.BytesReceived = row.InOctets;
  entry.PacketsSent = row.OutUcastPkts;
  entry.PacketsReceived = row.InUcastPkts;
  entry.SendErrors = row.OutErrors;
  entry.ReceiveErrors = row.InErrors;
  entry.SendDrops = row.OutDiscards;
  entry.ReceiveDrops = row.InDiscards;
}

// The older row has 32-bit counters, which wrap at 2^32.
void countersFromRow(const MIB_IFROW& row, InterfaceCounters& entry) {
  entry.BytesSent = row.dwOutOctets;
  entry.BytesReceived = row.dwInOctets;
  entry.PacketsSent = row.dwOutUcastPkts;
  entry.PacketsReceived = row.dwInUcastPkts;
  entry.SendErrors = row.dwOutErrors;
  entry.ReceiveErrors = row.dwInErrors;
  entry.SendDrops = row.dwOutDiscards;
  entry.ReceiveDrops = row.dwInDiscards;
}

}  // namespace

std::optional<std::uint32_t> nextAdapterBufferSize(std::uint32_t result, std::uint32_t current,
                                                   std::uint32_t asked) {
  if (result == errorBufferOverflow && asked > current) return asked;
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> listInterfaces() {
  auto adapters = listAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<std::string> names;
  names.reserve(adapters->size());
  for (Adapter& adapter : *adapters) names.push_back(std::move(adapter.Name));
  return names;
}

InterfaceCountersList readInterfaceCounters() {
  InterfaceCountersList list;
  auto adapters = listAdapters();
  if (!adapters) {
    list.Failure = adapters.error();
    return list;
  }
  const IPHelper& helper = ipHelper();
  if (helper.GetIfEntry2 == nullptr && helper.GetIfEntry == nullptr) {
    list.Failure = "GetIfEntry: not in iphlpapi.dll";
    return list;
  }
  list.Entries.reserve(adapters->size());
  for (const Adapter& adapter : *adapters) {
    InterfaceCounters entry;
    entry.Name = adapter.Name;
    entry.Identity = adapter.Luid;
    // The two branches look alike but fill different rows (64-bit counters
    // from GetIfEntry2, 32-bit ones from the older GetIfEntry).
    if (helper.GetIfEntry2 != nullptr) {
      MIB_IF_ROW2 row{};
      row.InterfaceIndex = adapter.Index;
      if (const DWORD result = helper.GetIfEntry2(&row); result != NO_ERROR) {
        // One row that cannot be read fails the whole reading, with no
        // entries at all.
        list.Entries.clear();
        list.Failure = "GetIfEntry2 " + adapter.Name + ": " + common::systemErrorText(result);
        return list;
      }
      countersFromRow2(row, entry);
    } else {
      MIB_IFROW row{};
      row.dwIndex = adapter.Index;
      if (const DWORD result = helper.GetIfEntry(&row); result != NO_ERROR) {
        list.Entries.clear();
        list.Failure = "GetIfEntry " + adapter.Name + ": " + common::systemErrorText(result);
        return list;
      }
      countersFromRow(row, entry);
    }
    list.Entries.push_back(std::move(entry));
  }
  return list;
}

}  // namespace cindra::hoststats
