// SMOKE: reads this machine's real figures (under wine, those that wine
// reports), so it checks plausibility only; the exact arithmetic is in
// figures_test.cpp.
#include "hoststats/hoststats.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/windows/system_library.hpp"
#include "common/windows/wide_text.hpp"
#include "service/os/throw_stack.hpp"

namespace cindra::hoststats {
namespace {

TEST(HostSmoke, MemoryDiskAndCPU) {
  const auto memory = readMemory();
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_GT(memory->Total, 0u);
  EXPECT_LE(memory->Used, memory->Total);
  EXPECT_GE(memory->UsedPercent, 0);
  EXPECT_LE(memory->UsedPercent, 100);

  const auto disk = readDiskUsage("/");
  ASSERT_TRUE(disk.has_value()) << disk.error();
  EXPECT_GT(disk->Total, 0u);
  EXPECT_LE(disk->Used, disk->Total);
  EXPECT_GE(disk->UsedPercent, 0);
  EXPECT_LE(disk->UsedPercent, 100);
  EXPECT_FALSE(readDiskUsage("Q:\\no\\such\\volume\\").has_value());

  initialise();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto cpu = readCPUPercent();
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
  const auto times = readCPUTimes();
  ASSERT_TRUE(times.has_value()) << times.error();
  EXPECT_GT(times->User + times->System + times->Idle, 0);
}

TEST(HostSmoke, InterfacesAndTheirCounters) {
  const auto names = listInterfaces();
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_FALSE(names->empty());
  const InterfaceCountersList counters = readInterfaceCounters();
  ASSERT_FALSE(counters.Failure.has_value()) << *counters.Failure;
  std::vector<std::string> counted;
  for (const InterfaceCounters& entry : counters.Entries) {
    counted.push_back(entry.Name);
    EXPECT_EQ(entry.SendFIFOErrors, 0u);
    EXPECT_EQ(entry.ReceiveFIFOErrors, 0u);
  }
  // Names from the same enumeration, so the sampler finds them byte for byte.
  EXPECT_EQ(counted, *names);
}

TEST(SystemLibrary, ComesFromSystem32) {
  const HMODULE library = common::loadSystemLibrary(L"iphlpapi.dll");
  ASSERT_NE(library, nullptr);
  wchar_t path[MAX_PATH], dir[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(library, path, MAX_PATH);
  const UINT dirLength = ::GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(length, dirLength);
  const std::string loaded = text::toUTF8(std::wstring_view(path, length));
  const std::string system = text::toUTF8(std::wstring_view(dir, dirLength));
  EXPECT_TRUE(::CompareStringOrdinal(path, static_cast<int>(dirLength), dir,
                                     static_cast<int>(dirLength), TRUE) == CSTR_EQUAL)
      << loaded << " is not in " << system;
  EXPECT_EQ(common::loadSystemLibrary(L"no-such-library-here.dll"), nullptr);
}

[[noreturn]] [[gnu::noinline]] void throwFromHere() {
  throw std::runtime_error("sensor");
}

TEST(ThrowStack, NamesModuleAndOffset) {
  std::string stack;
  try {
    throwFromHere();
  } catch (const std::exception&) {
    stack = service::throwStack(std::current_exception());
  }
  EXPECT_NE(stack.find("cindra_unit_tests.exe:0 (0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n\tcindra_unit_tests.exe+0x"), std::string::npos) << stack;
  EXPECT_TRUE(stack.ends_with("\n"));
}

}  // namespace
}  // namespace cindra::hoststats
