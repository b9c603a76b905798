// The registry operations through a session over the real registry, under a
// key of HKEY_CURRENT_USER\Software that each test makes and removes.
#include <windows.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/remotetools/registry/regstore.h"
#include "internal/remotetools/session_rig_test.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using contract::Member;
using contract::Value;

class WindowsRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = fmt::format("FernlightRegTest-{}-{}", GetCurrentProcessId(), GetTickCount64());
    base_ = "HKCU\\Software\\" + name_;
    rig_.host.Registry = NewWindowsRegStore();
  }
  void TearDown() override {
    const std::wstring sub = L"Software\\" + win::ToWide(name_);
    RegDeleteTreeW(HKEY_CURRENT_USER, sub.c_str());
    HKEY h = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS) << "test key left behind";
    if (h) RegCloseKey(h);
  }

  Value req(std::string_view op, std::vector<Member> members) {
    Value v = Value::Object({{"op", op}, {"id", ++id_}});
    if (op != "reg_hives") v.Add("view", "64");
    for (auto& m : members) v.Add(m.key, m.value);
    return rig_.call(contract::Write(v));
  }
  Value setValue(std::string_view path, std::string_view name, std::string_view type, std::string_view text,
                 std::string_view mode = "create") {
    return req("reg_set_value",
               {{"path", path}, {"name", name}, {"type", type}, {"data", text}, {"mode", mode}, {"confirm", true}});
  }

  sessionRig rig_;
  std::string name_, base_;
  std::int64_t id_ = 0;
};

TEST_F(WindowsRegistry, TheCurrentUserIsKnown) {
  const Value v = req("reg_hives", {});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  ASSERT_FALSE(at(data(v), "currentUser").IsNull()) << contract::Write(v);
  EXPECT_TRUE(text(at(data(v), "currentUser"), "sid").starts_with("S-1-"));
}

TEST_F(WindowsRegistry, BrowseSearchEditWithUndoAndRoundTrip) {
  Value v = req("reg_create_key", {{"path", "HKCU\\Software"}, {"name", name_}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  for (std::string_view k : {"beta", "Alpha", "gamma"}) {
    v = req("reg_create_key", {{"path", base_}, {"name", k}, {"confirm", true}});
    ASSERT_TRUE(ok(v)) << contract::Write(v);
  }
  ASSERT_TRUE(ok(setValue(base_, "Greeting", "REG_SZ", "h\xC3\xA9llo w\xC3\xB6rld")));
  ASSERT_TRUE(ok(setValue(base_, "", "REG_EXPAND_SZ", "%TEMP%\\x")));
  ASSERT_TRUE(ok(setValue(base_, "Count", "REG_DWORD", "42")));
  ASSERT_TRUE(ok(setValue(base_, "Big", "REG_QWORD", "0x1122334455667788")));
  ASSERT_TRUE(ok(setValue(base_, "Lines", "REG_MULTI_SZ", "one\ntwo")));
  ASSERT_TRUE(ok(setValue(base_ + "\\gamma", "Blob", "REG_BINARY", "de ad be ef")));

  v = req("reg_keys", {{"path", base_}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  std::vector<std::string> keys;
  for (const auto& k : at(data(v), "keys").Elements()) keys.push_back(text(k, "name"));
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_TRUE(text(data(v), "resolved").starts_with("HKEY_USERS\\S-1-"));

  v = req("reg_values", {{"path", base_}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  std::vector<std::string> shown;
  for (const auto& e : at(data(v), "values").Elements()) shown.push_back(text(e, "name") + "=" + text(e, "data"));
  EXPECT_EQ(shown, (std::vector<std::string>{"=%TEMP%\\x", "Big=1234605616436508552", "Count=42",
                                             "Greeting=h\xC3\xA9llo w\xC3\xB6rld", "Lines=one\ntwo"}));

  v = req(
      "reg_search",
      {{"path", base_}, {"query", "W\xC3\xB6RLD"}, {"matchKeys", true}, {"matchValues", true}, {"matchData", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  ASSERT_EQ(at(data(v), "results").Elements().size(), 1u) << contract::Write(v);
  EXPECT_EQ(text(at(data(v), "results").Elements()[0], "kind"), "data");
  EXPECT_EQ(num(data(v), "keysSearched"), 4);
  v = req("reg_search",
          {{"path", base_}, {"query", "AMM"}, {"matchKeys", true}, {"matchValues", false}, {"matchData", false}});
  ASSERT_EQ(at(data(v), "results").Elements().size(), 1u) << contract::Write(v);

  // An edit and its undo.
  v = setValue(base_, "Greeting", "REG_SZ", "bye", "replace");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string undo = text(data(v), "undo");
  v = req("reg_value", {{"path", base_}, {"name", "Greeting"}});
  EXPECT_EQ(text(at(data(v), "value"), "data"), "bye");
  v = req("reg_import_apply", {{"content", undo}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  v = req("reg_value", {{"path", base_}, {"name", "Greeting"}});
  EXPECT_EQ(text(at(data(v), "value"), "data"), "h\xC3\xA9llo w\xC3\xB6rld");

  // Export, delete, import back.
  v = req("reg_export", {{"path", base_}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(data(v), "keys"), 4);
  EXPECT_EQ(num(data(v), "values"), 6);
  const std::string exported = text(data(v), "content");
  v = req("reg_delete_key", {{"path", base_}, {"confirm", true}, {"confirmSensitive", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(code(req("reg_count", {{"path", base_}})), "not_found");
  v = req("reg_import_preview", {{"content", exported}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(data(v), "steps"), 10);
  v = req("reg_import_apply", {{"content", exported}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  v = req("reg_export", {{"path", base_}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(text(data(v), "content"), exported);
  v = req("reg_count", {{"path", base_}});
  EXPECT_EQ(num(data(v), "keys"), 4);
  EXPECT_EQ(num(data(v), "values"), 6);
}

TEST_F(WindowsRegistry, MissingKeysAndValues) {
  Value v = req("reg_keys", {{"path", base_}});
  EXPECT_EQ(code(v), "not_found") << contract::Write(v);
  ASSERT_TRUE(ok(req("reg_create_key", {{"path", "HKCU\\Software"}, {"name", name_}, {"confirm", true}})));
  v = req("reg_value", {{"path", base_}, {"name", "nothing"}});
  EXPECT_EQ(code(v), "not_found");
  v = req("reg_rename_value", {{"path", base_}, {"name", "nothing"}, {"newName", "x"}, {"confirm", true}});
  EXPECT_EQ(code(v), "not_found");
}

}  // namespace
}  // namespace fernlight::remotetools
