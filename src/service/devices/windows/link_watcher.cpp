// Interface changes from the IP helper: NotifyIpInterfaceChange calls back on
// a thread of the system's own whenever an interface is added, removed or
// changed. iphlpapi.dll is loaded from System32 at run time, as for the
// interface counters.

// Winsock's declarations must come before the IP helper's.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "service/devices/link_watcher.hpp"

#include "common/windows/system_error.hpp"
#include "common/windows/system_library.hpp"

namespace cindra::service {

namespace {

using NotifyIpInterfaceChangeFunction = NETIO_STATUS(WINAPI*)(ADDRESS_FAMILY,
                                                              PIPINTERFACE_CHANGE_CALLBACK, PVOID,
                                                              BOOLEAN, HANDLE*);

VOID NETIOAPI_API_ interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  (*static_cast<std::function<void()>*>(context))();
}

}  // namespace

std::expected<void, std::string> watchLinks(std::function<void()> onChange) {
  const HMODULE library = common::loadSystemLibrary(L"iphlpapi.dll");
  if (library == nullptr) return std::unexpected("iphlpapi.dll: " + common::lastErrorText());
  auto notify =
      common::libraryFunction<NotifyIpInterfaceChangeFunction>(library, "NotifyIpInterfaceChange");
  if (notify == nullptr)
    return std::unexpected(std::string("NotifyIpInterfaceChange: not in iphlpapi.dll"));
  // The callback and its registration live as long as the process.
  auto* callback = new std::function<void()>(std::move(onChange));
  HANDLE registration = nullptr;
  const NETIO_STATUS status = notify(AF_UNSPEC, interfaceChanged, callback, FALSE, &registration);
  if (status != NO_ERROR) {
    delete callback;
    return std::unexpected("NotifyIpInterfaceChange: " + common::systemErrorText(status));
  }
  return {};
}

}  // namespace cindra::service
