#include "internal/win/procedure_windows.h"

#include <gtest/gtest.h>

namespace fernlight::win {
namespace {

TEST(SystemModule, LoadedOrFromTheSystemFolder) {
  EXPECT_EQ(SystemModule(L"kernel32.dll"), GetModuleHandleW(L"kernel32.dll"));
  // Not linked by this program: loaded now, from the system folder.
  ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
  HMODULE m = SystemModule(L"msimg32.dll");
  ASSERT_NE(m, nullptr);
  wchar_t path[MAX_PATH] = {}, system[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(_wcsnicmp(path, system, wcslen(system)), 0) << "loaded from elsewhere";
  EXPECT_EQ(SystemModule(L"no-such-module-fernlight.dll"), nullptr);
  EXPECT_EQ(SystemModule(L""), nullptr);
  EXPECT_EQ(SystemModule(nullptr), nullptr);
}

TEST(Procedure, TypedOrNull) {
  const auto pid = SystemProcedure<decltype(&GetCurrentProcessId)>(L"kernel32.dll", "GetCurrentProcessId");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), GetCurrentProcessId());
  EXPECT_EQ(SystemProcedure<decltype(&GetCurrentProcessId)>(L"kernel32.dll", "NoSuchProcedureAnywhere"), nullptr);
  EXPECT_EQ(SystemProcedure<decltype(&GetCurrentProcessId)>(L"no-such-module-fernlight.dll", "GetCurrentProcessId"),
            nullptr);
  EXPECT_EQ(Procedure<decltype(&GetCurrentProcessId)>(nullptr, "GetCurrentProcessId"), nullptr);
}

}  // namespace
}  // namespace fernlight::win
