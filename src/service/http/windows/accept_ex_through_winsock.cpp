// Boost.Asio calls AcceptEx and GetAcceptExSockaddrs, which mswsock.dll
// exports. mswsock.dll is no KnownDLL: importing it would have the loader
// look for it next to the program before System32, where a stray or
// planted copy would win. These definitions take the place of the import,
// so the program imports only KnownDLLs. Winsock hands out the same two
// functions of the socket's own provider through WSAIoctl, which is how
// Microsoft advises getting them anyway.

// mswsock.h builds on winsock2.h.
// clang-format off
#include <winsock2.h>
#include <mswsock.h>
// clang-format on

#include <atomic>

namespace {

// Set by the first AcceptEx: GetAcceptExSockaddrs has no socket to ask
// with, and it is only ever called on a buffer that AcceptEx filled.
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> knownGetAcceptExSockaddrs{nullptr};

template <class Function>
Function extensionFunction(SOCKET socket, GUID id) {
  Function function = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                 sizeof function, &bytes, nullptr, nullptr) != 0) {
    return nullptr;  // WSAIoctl has set the error for the caller
  }
  return function;
}

LPFN_GETACCEPTEXSOCKADDRS getAcceptExSockaddrsFunction() {
  if (auto known = knownGetAcceptExSockaddrs.load()) return known;
  const SOCKET probe = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (probe == INVALID_SOCKET) return nullptr;
  const auto found =
      extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(probe, WSAID_GETACCEPTEXSOCKADDRS);
  ::closesocket(probe);
  if (found != nullptr) knownGetAcceptExSockaddrs.store(found);
  return found;
}

}  // namespace

BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer,
                     DWORD receiveDataLength, DWORD localAddressLength, DWORD remoteAddressLength,
                     LPDWORD bytesReceived, LPOVERLAPPED overlapped) {
  const auto acceptEx = extensionFunction<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
  if (acceptEx == nullptr) return FALSE;
  if (knownGetAcceptExSockaddrs.load() == nullptr) {
    if (auto found = extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(listenSocket,
                                                                  WSAID_GETACCEPTEXSOCKADDRS)) {
      knownGetAcceptExSockaddrs.store(found);
    }
  }
  return acceptEx(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength,
                  remoteAddressLength, bytesReceived, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength,
                                 DWORD localAddressLength, DWORD remoteAddressLength,
                                 sockaddr** localAddress, LPINT localAddressSize,
                                 sockaddr** remoteAddress, LPINT remoteAddressSize) {
  const auto function = getAcceptExSockaddrsFunction();
  if (function == nullptr) {
    *localAddress = *remoteAddress = nullptr;
    *localAddressSize = *remoteAddressSize = 0;
    return;
  }
  function(outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength, localAddress,
           localAddressSize, remoteAddress, remoteAddressSize);
}
