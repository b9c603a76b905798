// The registry operations of a session over the in-memory store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/remotetools/registry/fake_regstore.h"
#include "internal/remotetools/registry/regfile.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Member;
using contract::Value;
using namespace std::chrono_literals;

constexpr std::string_view kSid = "S-1-5-21-7-8-9-1001";

RegValue sz(std::string name, std::string_view text) { return {std::move(name), kRegSZ, utf16Bytes(text, true)}; }
RegValue dword(std::string name, std::uint32_t n) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(char((n >> (8 * i)) & 0xFF));
  return {std::move(name), kRegDword, b};
}

struct regRig : sessionRig {
  explicit regRig(std::int64_t maxBody = 0) : sessionRig(32768, maxBody) {
    store = std::make_shared<FakeRegStore>();
    host.Registry = store;
  }
  // One request built from members, with "id" 1 and "view" 64 unless given.
  Value req(std::string_view op, std::vector<Member> members) {
    Value v = Value::Object({{"op", op}});
    bool id = false, view = false;
    for (auto& m : members) {
      id = id || m.key == "id";
      view = view || m.key == "view";
    }
    if (!id) v.Add("id", 1);
    if (!view && op != "reg_hives") v.Add("view", "64");
    for (auto& m : members) v.Add(m.key, m.value);
    return call(contract::Write(v));
  }
  std::shared_ptr<FakeRegStore> store;
};

TEST(RegistryOps, WithoutAStoreEveryOperationIsUnsupported) {
  sessionRig rig;
  for (std::string json : {
           R"({"op":"reg_hives","id":1})",
           R"({"op":"reg_keys","id":1,"path":"HKCU","view":"64"})",
           R"({"op":"reg_delete_value","id":1,"path":"HKLM\\Software","view":"64","name":"x","confirm":true})",
       }) {
    const Value v = rig.call(json);
    EXPECT_FALSE(ok(v)) << json;
    EXPECT_EQ(code(v), "unsupported") << json;
    EXPECT_EQ(text(v, "message"), "The registry is only available on Windows.");
  }
}

TEST(RegistryOps, HivesAndTheCurrentUser) {
  regRig rig;
  Value v = rig.req("reg_hives", {});
  ASSERT_TRUE(ok(v));
  EXPECT_TRUE(at(data(v), "currentUser").IsNull());
  const auto& hives = at(data(v), "hives").Elements();
  ASSERT_EQ(hives.size(), 5u);
  EXPECT_EQ(text(hives[4], "path"), "HKEY_CURRENT_USER");
  EXPECT_FALSE(at(hives[4], "available").Bool());
  EXPECT_TRUE(at(hives[0], "available").Bool());
  v = rig.req("reg_keys", {{"path", "HKCU"}});
  EXPECT_EQ(code(v), "no_current_user");

  rig.store->SetCurrentUser(std::string(kSid), "DESK\\ana");
  rig.store->AddKey(std::string("HKEY_USERS\\") + std::string(kSid) + "\\Software");
  v = rig.req("reg_hives", {});
  EXPECT_EQ(text(at(data(v), "currentUser"), "account"), "DESK\\ana");
  EXPECT_TRUE(at(at(data(v), "hives").Elements()[4], "available").Bool());
  v = rig.req("reg_keys", {{"path", "HKCU"}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(text(data(v), "path"), "HKCU");
  EXPECT_EQ(text(data(v), "resolved"), "HKEY_USERS\\" + std::string(kSid));
  EXPECT_EQ(names(at(data(v), "keys")), std::vector<std::string>{"Software"});
}

TEST(RegistryOps, KeysAreSortedRefusedAndLabelled) {
  regRig rig;
  for (auto k : {"HKLM\\b", "HKLM\\A", "HKLM\\c", "HKLM\\SAM", "HKLM\\SECURITY"}) rig.store->AddKey(k);
  Value v = rig.req("reg_keys", {{"path", "HKEY_LOCAL_MACHINE"}});
  ASSERT_TRUE(ok(v));
  const auto& keys = at(data(v), "keys").Elements();
  EXPECT_EQ(names(at(data(v), "keys")), (std::vector<std::string>{"A", "b", "c", "SAM", "SECURITY"}));
  EXPECT_FALSE(at(keys[0], "refused").Bool());
  EXPECT_EQ(keys[0].Find("refused"), nullptr);
  EXPECT_TRUE(at(keys[3], "refused").Bool());
  EXPECT_TRUE(at(keys[4], "refused").Bool());
  v = rig.req("reg_keys", {{"path", "HKLM\\SAM"}});
  EXPECT_EQ(code(v), "invalid_request");
  EXPECT_NE(text(v, "message").find("password hashes"), std::string::npos);

  rig.store->SetAccount(std::string(kSid), "DESK\\ana");
  for (auto k : {".DEFAULT", "S-1-5-21-7-8-9-1001", "S-1-5-21-7-8-9-1001_Classes", "S-1-5-18"}) {
    rig.store->AddKey("HKEY_USERS\\" + std::string(k));
  }
  v = rig.req("reg_keys", {{"path", "HKU"}});
  ASSERT_TRUE(ok(v));
  std::map<std::string, const Value*> byName;
  for (const auto& k : at(data(v), "keys").Elements()) byName[text(k, "name")] = &k;
  EXPECT_EQ(byName[".DEFAULT"]->Find("label"), nullptr);
  EXPECT_EQ(byName["S-1-5-18"]->Find("label"), nullptr);  // no account name
  EXPECT_EQ(text(*byName["S-1-5-21-7-8-9-1001"], "label"), "DESK\\ana");
  EXPECT_EQ(text(*byName["S-1-5-21-7-8-9-1001_Classes"], "label"), "DESK\\ana (classes)");
}

TEST(RegistryOps, KeyPages) {
  regRig rig;
  for (int i = 0; i < 4500; ++i) rig.store->AddKey(fmt::format("HKLM\\Big\\k{:05}", i));
  struct pageCase {
    std::int64_t offset;
    std::size_t count;
    std::int64_t start;
    std::int64_t next;  // -1: null
  };
  for (const pageCase& c : {pageCase{0, 2000, 0, 2000}, pageCase{2000, 2000, 2000, 4000}, pageCase{4000, 500, 4000, -1},
                            pageCase{9000, 0, 4500, -1}}) {
    const Value v = rig.req("reg_keys", {{"path", "HKLM\\Big"}, {"offset", c.offset}});
    ASSERT_TRUE(ok(v));
    EXPECT_EQ(at(data(v), "keys").Elements().size(), c.count) << c.offset;
    EXPECT_EQ(num(data(v), "total"), 4500);
    EXPECT_EQ(num(data(v), "offset"), c.start);
    if (c.next < 0) {
      EXPECT_TRUE(at(data(v), "nextOffset").IsNull()) << c.offset;
    } else {
      EXPECT_EQ(num(data(v), "nextOffset"), c.next);
    }
    if (c.count) {
      EXPECT_EQ(text(at(data(v), "keys").Elements()[0], "name"), fmt::format("k{:05}", c.start));
    }
  }
}

TEST(RegistryOps, PagesStayWithinTheReplyBudgetAndNeverGoNegative) {
  // 8192 + 100 bytes of reply: each 40-character name takes about 50 bytes.
  regRig small(8292);
  for (int i = 0; i < 10; ++i) small.store->AddKey(fmt::format("HKLM\\K\\{:040}", i));
  Value v = small.req("reg_keys", {{"path", "HKLM\\K"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(at(data(v), "keys").Elements().size(), 1u);
  EXPECT_EQ(num(data(v), "nextOffset"), 1);

  // A reply size below the reserve: one item a page, and values cut to one
  // character rather than not at all.
  regRig tiny(100);
  tiny.store->AddValue("HKLM\\K", sz("a", "hello"));
  tiny.store->AddValue("HKLM\\K", sz("b", "world"));
  v = tiny.req("reg_values", {{"path", "HKLM\\K"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(at(data(v), "values").Elements().size(), 1u);
  EXPECT_EQ(num(data(v), "nextOffset"), 1);
  v = tiny.req("reg_value", {{"path", "HKLM\\K"}, {"name", "a"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(text(at(data(v), "value"), "data"), "h");
  EXPECT_TRUE(at(at(data(v), "value"), "truncated").Bool());
}

TEST(RegistryOps, ValuesAndOneValue) {
  regRig rig;
  rig.store->AddValue("HKLM\\K", sz("b", "bee"));
  rig.store->AddValue("HKLM\\K", dword("A", 1));
  rig.store->AddValue("HKLM\\K", sz("", std::string(600, 'x')));
  Value v = rig.req("reg_values", {{"path", "HKLM\\K"}});
  ASSERT_TRUE(ok(v));
  const auto& vals = at(data(v), "values").Elements();
  EXPECT_EQ(names(at(data(v), "values")), (std::vector<std::string>{"", "A", "b"}));
  EXPECT_EQ(text(vals[0], "data").size(), 512u);
  EXPECT_TRUE(at(vals[0], "truncated").Bool());
  EXPECT_EQ(text(vals[1], "type"), "REG_DWORD");
  EXPECT_EQ(text(vals[1], "data"), "1");
  EXPECT_EQ(num(vals[1], "size"), 4);
  EXPECT_TRUE(at(vals[1], "exact").Bool());

  v = rig.req("reg_value", {{"path", "HKLM\\K"}, {"name", ""}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(text(at(data(v), "value"), "data").size(), 600u);
  v = rig.req("reg_value", {{"path", "HKLM\\K"}, {"name", "gone"}});
  EXPECT_EQ(code(v), "not_found");
  EXPECT_EQ(text(v, "message"), "That value is not there any more. Refresh the list.");
  rig.store->Fail("Values", "HKLM\\K");
  v = rig.req("reg_values", {{"path", "HKLM\\K"}});
  EXPECT_EQ(code(v), "access_denied");
}

TEST(RegistryOps, CountSkipsKeysThatCannotBeListed) {
  regRig rig;
  rig.store->AddValue("HKLM\\T", sz("a", "1"));
  rig.store->AddValue("HKLM\\T\\x", sz("a", "1"));
  rig.store->AddValue("HKLM\\T\\x", sz("b", "1"));
  rig.store->AddKey("HKLM\\T\\y\\z");
  rig.store->AddKey("HKLM\\T\\y\\hidden\\deep");
  rig.store->Fail("SubKeys", "HKLM\\T\\y\\hidden");
  Value v = rig.req("reg_count", {{"path", "HKLM\\T"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(num(data(v), "keys"), 5);  // T, x, y, z, hidden (not listed below)
  EXPECT_EQ(num(data(v), "subkeys"), 4);
  EXPECT_EQ(num(data(v), "values"), 3);
  EXPECT_FALSE(at(data(v), "truncated").Bool());
  v = rig.req("reg_count", {{"path", "HKLM\\Gone"}});
  EXPECT_EQ(code(v), "not_found");
  EXPECT_EQ(text(v, "message"), "That key is not there any more.");
}

TEST(RegistryOps, CountStopsAt200000Keys) {
  regRig rig;
  for (int i = 0; i < 250000; ++i) rig.store->AddKey(fmt::format("HKLM\\Wide\\{}", i));
  Value v = rig.req("reg_count", {{"path", "HKLM\\Wide"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(num(data(v), "keys"), 200000);
  EXPECT_EQ(num(data(v), "subkeys"), 199999);
  EXPECT_TRUE(at(data(v), "truncated").Bool());
}

TEST(RegistryOps, SearchFindsKeysValueNamesAndData) {
  regRig rig;
  rig.store->AddKey("HKLM\\Tool\\ToolBox");
  rig.store->AddKey("HKLM\\Tool\\Other\\MyTOOL");
  rig.store->AddValue("HKLM\\Tool\\Other", sz("tool path", "C:\\tool"));
  rig.store->AddValue("HKLM\\Tool\\Other", sz("where", "D:\\Tools\\x"));
  rig.store->AddValue("HKLM\\Tool\\Other", sz("plain", "nothing"));
  Value v = rig.req(
      "reg_search",
      {{"path", "HKLM\\Tool"}, {"query", "TOOL"}, {"matchKeys", true}, {"matchValues", true}, {"matchData", true}});
  ASSERT_TRUE(ok(v));
  const auto& res = at(data(v), "results").Elements();
  ASSERT_EQ(res.size(), 4u) << contract::Write(v);
  // Breadth first in sorted order; the start key's own name is no result.
  EXPECT_EQ(text(res[0], "path"), "HKEY_LOCAL_MACHINE\\Tool\\Other");
  EXPECT_EQ(text(res[0], "kind"), "value");  // name and data both match: one result
  EXPECT_EQ(text(res[0], "name"), "tool path");
  EXPECT_EQ(text(res[1], "kind"), "data");
  EXPECT_EQ(text(res[1], "name"), "where");
  EXPECT_EQ(text(res[1], "data"), "D:\\Tools\\x");
  EXPECT_EQ(text(res[2], "path"), "HKEY_LOCAL_MACHINE\\Tool\\ToolBox");
  EXPECT_EQ(text(res[2], "kind"), "key");
  EXPECT_EQ(text(res[3], "path"), "HKEY_LOCAL_MACHINE\\Tool\\Other\\MyTOOL");
  EXPECT_EQ(num(data(v), "keysSearched"), 4);
  EXPECT_FALSE(at(data(v), "cancelled").Bool());
  EXPECT_TRUE(at(data(v), "stoppedAt").IsNull());

  v = rig.req(
      "reg_search",
      {{"path", "HKLM\\Gone"}, {"query", "x"}, {"matchKeys", true}, {"matchValues", false}, {"matchData", false}});
  ASSERT_TRUE(ok(v));
  EXPECT_TRUE(at(data(v), "results").Elements().empty());
  EXPECT_EQ(num(data(v), "keysSearched"), 1);

  for (int i = 0; i < 300; ++i) rig.store->AddKey(fmt::format("HKLM\\Many\\hit{}", i));
  v = rig.req(
      "reg_search",
      {{"path", "HKLM\\Many"}, {"query", "hit"}, {"matchKeys", true}, {"matchValues", false}, {"matchData", false}});
  EXPECT_EQ(at(data(v), "results").Elements().size(), 200u);
  EXPECT_EQ(text(data(v), "stoppedAt"), "results");
}

// Runs a hook as a given key is listed, until the test lets it go on.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inside, released;
  void enter(const std::string& key) {
    std::unique_lock lock(mu);
    inside.insert(key);
    cv.notify_all();
    cv.wait(lock, [&] { return released.count(key) > 0; });
  }
  void waitInside(const std::string& key) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside.count(key) > 0; });
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu);
    released.insert(key);
    cv.notify_all();
  }
};

Value searchFor(std::int64_t id, std::string_view path) {
  return Value::Object({{"op", "reg_search"},
                        {"id", id},
                        {"path", path},
                        {"view", "64"},
                        {"query", "k"},
                        {"matchKeys", true},
                        {"matchValues", false},
                        {"matchData", false}});
}

TEST(RegistryOps, SearchCancelledAndTimedOut) {
  regRig rig;
  rig.store->AddKey("HKLM\\S\\k1\\k2");
  rig.store->OnSubKeys([&](const RegPath& p) {
    if (p.String() == "HKEY_LOCAL_MACHINE\\S\\k1")
      rig.session().Handle(R"({"op":"reg_search_cancel","searchId":7})", false);
  });
  Value v = rig.call(contract::Write(searchFor(7, "HKLM\\S")));
  ASSERT_TRUE(ok(v));
  EXPECT_TRUE(at(data(v), "cancelled").Bool());
  EXPECT_TRUE(at(data(v), "stoppedAt").IsNull());
  EXPECT_EQ(names(at(data(v), "results"), "path"), std::vector<std::string>{"HKEY_LOCAL_MACHINE\\S\\k1"});

  rig.store->OnSubKeys([&](const RegPath& p) {
    if (p.String() == "HKEY_LOCAL_MACHINE\\S\\k1") rig.clock->Advance(121s);
  });
  v = rig.call(contract::Write(searchFor(8, "HKLM\\S")));
  ASSERT_TRUE(ok(v));
  EXPECT_FALSE(at(data(v), "cancelled").Bool());
  EXPECT_EQ(text(data(v), "stoppedAt"), "time");
  // The cancel of a search that has ended does nothing.
  EXPECT_TRUE(rig.silent(R"({"op":"reg_search_cancel","searchId":7})"));
}

TEST(RegistryOps, AFinishedSearchLeavesTheCancelOfItsSuccessorWithTheSameID) {
  regRig rig;
  rig.store->AddKey("HKLM\\A\\k");
  rig.store->AddKey("HKLM\\B\\k");
  gate g;
  rig.store->OnSubKeys([&](const RegPath& p) {
    if (p.String() == "HKEY_LOCAL_MACHINE\\A" || p.String() == "HKEY_LOCAL_MACHINE\\B") g.enter(p.String());
  });
  rig.session().Handle(contract::Write(searchFor(5, "HKLM\\A")), false, 1);
  g.waitInside("HKEY_LOCAL_MACHINE\\A");
  rig.session().Handle(contract::Write(searchFor(5, "HKLM\\B")), false, 2);
  g.waitInside("HKEY_LOCAL_MACHINE\\B");
  g.release("HKEY_LOCAL_MACHINE\\A");
  Value first = rig.waitFor(1);
  EXPECT_FALSE(at(data(first), "cancelled").Bool());
  rig.session().Handle(R"({"op":"reg_search_cancel","searchId":5})", false, 3);
  g.release("HKEY_LOCAL_MACHINE\\B");
  Value second = rig.waitFor(2);
  EXPECT_TRUE(at(data(second), "cancelled").Bool()) << contract::Write(second);
}

// The rig's clock, counting the calls scheduled on it, so that a test knows
// when the code under test has armed a timer it cannot see.
struct countingClock final : base::Clock {
  explicit countingClock(std::shared_ptr<base::FakeClock> c) : inner(std::move(c)) {}
  base::WallTime Now() override { return inner->Now(); }
  base::MonoTime Monotonic() override { return inner->Monotonic(); }
  base::TimerID Schedule(base::Duration d, std::function<void()> fire) override {
    return counted(inner->Schedule(d, std::move(fire)));
  }
  base::TimerID ScheduleAt(base::MonoTime at, std::function<void()> fire) override {
    return counted(inner->ScheduleAt(at, std::move(fire)));
  }
  base::TimerID counted(base::TimerID id) {
    std::lock_guard lock(mu);
    ++scheduled;
    cv.notify_all();
    return id;
  }
  bool Cancel(base::TimerID id) override { return inner->Cancel(id); }
  void waitScheduled(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return scheduled >= n; });
  }

  std::shared_ptr<base::FakeClock> inner;
  std::mutex mu;
  std::condition_variable cv;
  int scheduled = 0;
};

TEST(RegistryOps, CloseCancelsTheSearchesRunningAndThoseThatStartLater) {
  regRig rig;
  auto clock = std::make_shared<countingClock>(rig.clock);
  rig.host.Clock = clock;
  for (std::string_view k : {"HKLM\\A\\k1\\k2", "HKLM\\B\\k1\\k2", "HKLM\\C\\k1"}) rig.store->AddKey(k);
  gate g;
  rig.store->OnSubKeys([&](const RegPath& p) {
    if (p.String() == "HKEY_LOCAL_MACHINE\\A" || p.String() == "HKEY_LOCAL_MACHINE\\B") g.enter(p.String());
  });
  // Two searches under one id hold both workers; a third waits for one.
  rig.session().Handle(contract::Write(searchFor(5, "HKLM\\A")), false, 1);
  g.waitInside("HKEY_LOCAL_MACHINE\\A");
  rig.session().Handle(contract::Write(searchFor(5, "HKLM\\B")), false, 2);
  g.waitInside("HKEY_LOCAL_MACHINE\\B");
  rig.session().Handle(contract::Write(searchFor(6, "HKLM\\C")), false, 3);
  std::thread closer([&] { rig.session().Close(); });
  // Each search armed its time limit; Close arms its wait once it has cancelled them.
  clock->waitScheduled(3);
  g.release("HKEY_LOCAL_MACHINE\\A");
  g.release("HKEY_LOCAL_MACHINE\\B");
  for (std::uint64_t ticket : {1, 2}) {
    Value v = rig.waitFor(ticket);
    EXPECT_TRUE(at(data(v), "cancelled").Bool()) << contract::Write(v);
    EXPECT_EQ(num(data(v), "keysSearched"), 1) << contract::Write(v);
  }
  Value late = rig.waitFor(3);
  EXPECT_TRUE(at(data(late), "cancelled").Bool()) << contract::Write(late);
  EXPECT_EQ(num(data(late), "keysSearched"), 0);
  // Nothing is left running, so Close returns without its ten seconds.
  closer.join();
  EXPECT_EQ(rig.logText().find("still running"), std::string::npos);
}

TEST(RegistryOps, CreateKeyUnderTheCurrentUserWithUndo) {
  regRig rig;
  rig.store->SetCurrentUser(std::string(kSid), "DESK\\ana");
  rig.store->AddKey("HKU\\" + std::string(kSid) + "\\Software");
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_create_key", {{"path", "HKCU\\Software"}, {"name", "Tools"}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string made = "HKEY_USERS\\" + std::string(kSid) + "\\Software\\Tools";
  const auto& changes = at(data(v), "changes").Elements();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(text(changes[0], "action"), "create_key");
  EXPECT_EQ(text(changes[0], "path"), made);
  EXPECT_EQ(text(data(v), "path"), made);
  EXPECT_FALSE(at(data(v), "sensitive").Bool());
  EXPECT_TRUE(at(data(v), "undoSensitive").Bool());
  const std::string undo = text(data(v), "undo");
  EXPECT_NE(undo.find("[-" + made + "]"), std::string::npos) << undo;
  EXPECT_NE(rig.store->Dump(), before);
  EXPECT_NE(rig.logText().find("remote tools registry change made"), std::string::npos);

  v = rig.req("reg_create_key", {{"path", "HKCU\\Software"}, {"name", "tools"}, {"confirm", true}});
  EXPECT_EQ(code(v), "exists");
  v = rig.req("reg_import_apply", {{"content", undo}, {"confirm", true}});
  EXPECT_EQ(code(v), "confirm_sensitive");
  v = rig.req("reg_import_apply", {{"content", undo}, {"confirm", true}, {"confirmSensitive", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(rig.store->Dump(), before);
}

TEST(RegistryOps, SetRenameAndDeleteValues) {
  regRig rig;
  rig.store->AddValue("HKLM\\SOFTWARE\\V", sz("Foo", "one"));
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_set_value", {{"path", "HKLM\\SOFTWARE\\V"},
                                      {"name", "Foo"},
                                      {"type", "REG_SZ"},
                                      {"data", "one"},
                                      {"mode", "replace"},
                                      {"confirm", true}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(num(data(v), "changeCount"), 0);
  EXPECT_EQ(text(data(v), "undo"), "");
  v = rig.req("reg_set_value", {{"path", "HKLM\\SOFTWARE\\V"},
                                {"name", "Foo"},
                                {"type", "REG_SZ"},
                                {"data", "two"},
                                {"mode", "create"},
                                {"confirm", true}});
  EXPECT_EQ(code(v), "exists");
  v = rig.req("reg_set_value", {{"path", "HKLM\\SOFTWARE\\V"},
                                {"name", "Bar"},
                                {"type", "REG_SZ"},
                                {"data", "two"},
                                {"mode", "replace"},
                                {"confirm", true}});
  EXPECT_EQ(code(v), "not_found");

  v = rig.req("reg_rename_value",
              {{"path", "HKLM\\SOFTWARE\\V"}, {"name", "Foo"}, {"newName", "foo"}, {"confirm", true}});
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(text(v, "message"), "The new name is the same as the old one.");
  v = rig.req("reg_rename_value",
              {{"path", "HKLM\\SOFTWARE\\V"}, {"name", "Foo"}, {"newName", "Bar"}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const auto& changes = at(data(v), "changes").Elements();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(text(changes[0], "action"), "set_value");
  EXPECT_EQ(text(at(changes[0], "new"), "data"), "one");
  EXPECT_EQ(changes[0].Find("old"), nullptr);
  EXPECT_EQ(text(changes[1], "action"), "delete_value");
  EXPECT_EQ(text(at(changes[1], "old"), "data"), "one");
  const std::string undo = text(data(v), "undo");
  v = rig.req("reg_import_apply", {{"content", undo}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(rig.store->Dump(), before);

  v = rig.req("reg_delete_value", {{"path", "HKLM\\SOFTWARE\\V"}, {"name", "Foo"}, {"confirm", true}});
  ASSERT_TRUE(ok(v));
  v = rig.req("reg_import_apply", {{"content", text(data(v), "undo")}, {"confirm", true}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(rig.store->Dump(), before);
}

TEST(RegistryOps, SensitiveChangesNeedASecondConfirmationAlsoThroughAliases) {
  regRig rig;
  rig.store->AddKey("HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software");
  rig.store->AddKey("HKCC\\Software");
  rig.store->AddKey("HKCR\\.txt");
  rig.store->AddKey("HKLM\\SOFTWARE\\Vendor");
  const std::string before = rig.store->Dump();
  struct sensitiveCase {
    std::string path;
    bool sensitive;
  };
  for (const auto& c : {sensitiveCase{"HKLM\\SYSTEM\\CurrentControlSet", true}, sensitiveCase{"HKLM\\system\\x", true},
                        sensitiveCase{"HKCC\\Software", true}, sensitiveCase{"HKEY_CURRENT_CONFIG", true},
                        sensitiveCase{"HKCR\\.txt", false}, sensitiveCase{"HKLM\\SOFTWARE\\Vendor", false}}) {
    rig.store->AddKey(c.path);
    Value v = rig.req(
        "reg_set_value",
        {{"path", c.path}, {"name", "n"}, {"type", "REG_DWORD"}, {"data", "1"}, {"mode", "create"}, {"confirm", true}});
    if (c.sensitive) {
      EXPECT_EQ(code(v), "confirm_sensitive") << c.path;
      v = rig.req("reg_set_value", {{"path", c.path},
                                    {"name", "n"},
                                    {"type", "REG_DWORD"},
                                    {"data", "1"},
                                    {"mode", "create"},
                                    {"confirm", true},
                                    {"confirmSensitive", true}});
    }
    ASSERT_TRUE(ok(v)) << c.path << contract::Write(v);
    EXPECT_EQ(at(data(v), "sensitive").Bool(), c.sensitive) << c.path;
  }
  Value v = rig.req("reg_delete_key", {{"path", "HKLM\\SOFTWARE"}, {"confirm", true}, {"confirmSensitive", true}});
  EXPECT_EQ(code(v), "refused_key");
  const std::string del = "Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n";
  const std::string now = rig.store->Dump();
  v = rig.req("reg_import_apply", {{"content", del}, {"confirm", true}});
  EXPECT_EQ(code(v), "confirm_sensitive");
  EXPECT_EQ(rig.store->Dump(), now);
}

TEST(RegistryOps, AFailedStepUndoesTheStepsBeforeIt) {
  regRig rig;
  rig.store->AddValue("HKLM\\SOFTWARE\\App", sz("keep", "1"));
  rig.store->AddKey("HKLM\\SOFTWARE\\App\\Tree\\Locked\\Inside");
  rig.store->AddKey("HKLM\\SOFTWARE\\Other");
  rig.store->Fail("SubKeys", "HKLM\\SOFTWARE\\App\\Tree\\Locked");
  rig.store->Fail("SetValue", "HKLM\\SOFTWARE\\Other");
  const std::string before = rig.store->Dump();
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n"
      "\"keep\"=\"2\"\r\n\"new\"=dword:00000005\r\n\r\n";
  // Fails while the delete is planned, after two values were written.
  Value v = rig.req("reg_import_apply", {{"content", head + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\App\\Tree]\r\n"},
                                         {"confirm", true},
                                         {"confirmSensitive", true}});
  EXPECT_EQ(code(v), "access_denied") << text(v, "message");
  EXPECT_NE(text(v, "message").find("The 2 changes made before this one were undone."), std::string::npos)
      << text(v, "message");
  EXPECT_EQ(rig.store->Dump(), before);
  // Fails as the store writes, after the key below was made.
  v = rig.req("reg_import_apply", {{"content", head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\Made]\r\n\r\n"
                                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"x\"=\"y\"\r\n"},
                                   {"confirm", true}});
  EXPECT_EQ(code(v), "access_denied");
  EXPECT_NE(text(v, "message").find("The 3 changes made before this one were undone."), std::string::npos)
      << text(v, "message");
  EXPECT_EQ(rig.store->Dump(), before);
}

TEST(RegistryOps, UndoAndExportLimits) {
  regRig rig;
  // About 130 KB as .reg text: 60 values of 700 bytes, hex written three
  // characters a byte.
  for (int i = 0; i < 60; ++i) {
    rig.store->AddValue("HKLM\\SOFTWARE\\Big", RegValue{fmt::format("v{}", i), kRegBinary, std::string(700, 'x')});
  }
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_delete_key", {{"path", "HKLM\\SOFTWARE\\Big"}, {"confirm", true}, {"confirmSensitive", true}});
  EXPECT_EQ(code(v), "undo_too_large");
  EXPECT_EQ(rig.store->Dump(), before);
  v = rig.req("reg_export", {{"path", "HKLM\\SOFTWARE\\Big"}});
  ASSERT_TRUE(ok(v));
  for (int i = 60; i < 80; ++i) {
    rig.store->AddValue("HKLM\\SOFTWARE\\Big", RegValue{fmt::format("v{}", i), kRegBinary, std::string(700, 'x')});
  }
  v = rig.req("reg_export", {{"path", "HKLM\\SOFTWARE\\Big"}});
  EXPECT_EQ(code(v), "too_large");
  EXPECT_NE(text(v, "message").find("more than 150 KB"), std::string::npos);

  rig.store->AddValue("HKLM\\SOFTWARE\\Small", sz("a", "1"));
  rig.store->AddValue("HKLM\\SOFTWARE\\Small", dword("b", 2));
  v = rig.req("reg_export", {{"path", "HKLM\\SOFTWARE\\Small"}});
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(num(data(v), "keys"), 1);
  EXPECT_EQ(num(data(v), "values"), 2);
  auto steps = ParseReg(text(data(v), "content"));
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->size(), 3u);
  v = rig.req("reg_export", {{"path", "HKLM\\SOFTWARE\\Gone"}});
  EXPECT_EQ(code(v), "not_found");
}

TEST(RegistryOps, ImportPreviewChangesNothing) {
  regRig rig;
  rig.store->AddKey("HKLM\\SOFTWARE");
  const std::string before = rig.store->Dump();
  const std::string file =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n"
      "\"v\"=\"x\"\r\n";
  Value v = rig.req("reg_import_preview", {{"content", file}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(data(v), "steps"), 2);
  const auto& changes = at(data(v), "changes").Elements();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(text(changes[0], "action"), "create_key");
  EXPECT_EQ(text(changes[1], "action"), "set_value");
  EXPECT_EQ(changes[1].Find("old"), nullptr);
  EXPECT_FALSE(at(data(v), "sensitive").Bool());
  EXPECT_EQ(rig.store->Dump(), before);

  // A reply size below the reserve lists no change, and counts them all.
  regRig tiny(100);
  v = tiny.req("reg_import_preview", {{"content", file}});
  ASSERT_TRUE(ok(v));
  EXPECT_TRUE(at(data(v), "changes").Elements().empty());
  EXPECT_EQ(num(data(v), "moreChanges"), 2);

  v = rig.req("reg_import_preview", {{"content", "REGEDIT4\r\n"}});
  EXPECT_EQ(code(v), "invalid_reg_file");
}

TEST(RegistryOps, ImportTakesEveryTypeButLinks) {
  regRig rig;
  rig.store->AddKey("HKLM\\SOFTWARE\\K");
  const std::string before = rig.store->Dump();
  const auto file = [](std::string_view type) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n\"v\"=hex(" +
           std::string(type) + "):01,02\r\n";
  };
  for (std::string_view op : {"reg_import_apply", "reg_import_preview"}) {
    std::vector<Member> m = {{"content", file("6")}};
    if (op == "reg_import_apply") m.push_back({"confirm", true});
    Value v = rig.req(op, m);
    EXPECT_EQ(code(v), "invalid_reg_file") << op;
    EXPECT_EQ(text(v, "message"), "line 4: values of type REG_LINK cannot be set here") << op;
  }
  EXPECT_EQ(rig.store->Dump(), before);
  // What an export or an undo text holds goes back as it was.
  const std::pair<std::string_view, std::uint32_t> types[] = {{"5", kRegDwordBigEndian},
                                                              {"8", kRegResourceList},
                                                              {"9", kRegFullResourceDescriptor},
                                                              {"a", kRegResourceRequirementsList},
                                                              {"2a", 42},
                                                              {"ffffffff", 0xFFFFFFFF}};
  for (const auto& [hex, type] : types) {
    Value v = rig.req("reg_import_preview", {{"content", file(hex)}});
    ASSERT_TRUE(ok(v)) << hex << " " << contract::Write(v);
    EXPECT_EQ(num(data(v), "changeCount"), 1) << hex;
    v = rig.req("reg_import_apply", {{"content", file(hex)}, {"confirm", true}});
    ASSERT_TRUE(ok(v)) << hex << " " << contract::Write(v);
    auto got = rig.store->Value(*ParseRegPath("HKLM\\SOFTWARE\\K"), "64", "v");
    ASSERT_TRUE(got && *got) << hex;
    EXPECT_EQ(**got, (RegValue{"v", type, "\x01\x02"})) << hex;
  }
  const std::string ok7 =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n"
      "\"v\"=hex(7):61,00,00,00,00,00\r\n\"w\"=hex(b):01,00,00,00,00,00,00,00\r\n";
  Value v = rig.req("reg_import_apply", {{"content", ok7}, {"confirm", true}});
  EXPECT_TRUE(ok(v)) << contract::Write(v);
}

TEST(RegistryOps, UndoTextsPutBackEveryTypeButLinks) {
  regRig rig;
  const std::string key = "HKLM\\SOFTWARE\\Devices";
  for (std::uint32_t t :
       {kRegNone, kRegSZ, kRegExpandSZ, kRegBinary, kRegDword, kRegDwordBigEndian, kRegMultiSZ, kRegResourceList,
        kRegFullResourceDescriptor, kRegResourceRequirementsList, kRegQword, std::uint32_t(42)}) {
    rig.store->AddValue(key, RegValue{RegTypeName(t), t, std::string("\x10\x00\x20\x00\x00\x00", 6)});
  }
  rig.store->AddValue(key + "\\Sub", RegValue{"", kRegResourceList, std::string(200, '\x7f')});
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_delete_key", {{"path", key}, {"confirm", true}, {"confirmSensitive", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(at(data(v), "changes").Elements()[0], "values"), 13);
  v = rig.req("reg_import_apply", {{"content", text(data(v), "undo")}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(rig.store->Dump(), before);

  // Replacing a value of a type no request can set keeps that value in the undo.
  v = rig.req("reg_set_value", {{"path", key},
                                {"name", "REG_RESOURCE_LIST"},
                                {"type", "REG_SZ"},
                                {"data", "x"},
                                {"mode", "replace"},
                                {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_NE(rig.store->Dump(), before);
  v = rig.req("reg_import_apply", {{"content", text(data(v), "undo")}, {"confirm", true}});
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(rig.store->Dump(), before);
}

TEST(RegistryOps, AChangeWhoseUndoWouldNotReadBackIsNotMade) {
  const RegValue link{"SymbolicLinkValue", kRegLink, utf16Bytes("\\Registry\\Machine\\SOFTWARE\\Elsewhere", false)};
  const RegValue nul{std::string("a\0b", 3), kRegDword, std::string(4, '\0')};
  const RegValue tab{"a\tb", kRegSZ, utf16Bytes("x", true)};
  struct tc {
    std::string what;
    RegValue odd;
    std::string op;
    std::vector<Member> members;
    std::string why;
  };
  const std::string key = "HKLM\\SOFTWARE\\Odd";
  const std::vector<tc> cases = {
      {"a key holding a link",
       link,
       "reg_delete_key",
       {{"path", key}, {"confirmSensitive", true}},
       "values of type REG_LINK cannot be set here"},
      {"a link value deleted",
       link,
       "reg_delete_value",
       {{"path", key}, {"name", "SymbolicLinkValue"}},
       "values of type REG_LINK cannot be set here"},
      {"a link value replaced",
       link,
       "reg_set_value",
       {{"path", key}, {"name", "SymbolicLinkValue"}, {"type", "REG_SZ"}, {"data", "x"}, {"mode", "replace"}},
       "values of type REG_LINK cannot be set here"},
      {"a link value renamed",
       link,
       "reg_rename_value",
       {{"path", key}, {"name", "SymbolicLinkValue"}, {"newName", "Other"}},
       "values of type REG_LINK cannot be set here"},
      {"a key holding a value name with NUL",
       nul,
       "reg_delete_key",
       {{"path", key}, {"confirmSensitive", true}},
       "a value name must not contain control characters"},
      {"a key holding a value name with a tab",
       tab,
       "reg_delete_key",
       {{"path", key}, {"confirmSensitive", true}},
       "a value name must not contain control characters"},
  };
  for (const auto& c : cases) {
    regRig rig;
    rig.store->AddValue(key, sz("plain", "1"));
    rig.store->AddValue(key, c.odd);
    rig.store->AddValue("HKLM\\SOFTWARE\\Other", sz("keep", "1"));
    const std::string before = rig.store->Dump();
    std::vector<Member> m = c.members;
    m.push_back({"confirm", true});
    Value v = rig.req(c.op, m);
    EXPECT_EQ(code(v), "unsupported_value") << c.what << " " << contract::Write(v);
    // A rename writes the new name first, which is undone again.
    const std::string want =
        "What this would change under HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd cannot be put back from a "
        ".reg file (" +
        c.why + "), so nothing was changed.";
    EXPECT_EQ(text(v, "message"),
              c.op == "reg_rename_value" ? want + " The 1 change made before this one was undone." : want)
        << c.what;
    EXPECT_EQ(rig.store->Dump(), before) << c.what;
  }

  // In an import the steps before it are undone too.
  regRig rig;
  rig.store->AddValue(key, link);
  rig.store->AddValue("HKLM\\SOFTWARE\\Other", sz("keep", "1"));
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_import_apply",
                    {{"content",
                      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
                      "\"keep\"=\"2\"\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd]\r\n"},
                     {"confirm", true},
                     {"confirmSensitive", true}});
  EXPECT_EQ(code(v), "unsupported_value") << contract::Write(v);
  EXPECT_NE(text(v, "message").find("The 1 change made before this one was undone."), std::string::npos)
      << text(v, "message");
  EXPECT_EQ(rig.store->Dump(), before);
}

}  // namespace
}  // namespace fernlight::remotetools

namespace fernlight::remotetools {
namespace {

TEST(RegistryOps, AValueNameNoRegFileCanHoldIsNeitherExportedNorDeleted) {
  regRig rig;
  rig.store->AddValue("HKLM\\SOFTWARE\\Odd", sz("two\nlines", "x"));
  const std::string before = rig.store->Dump();
  Value v = rig.req("reg_export", {{"path", "HKLM\\SOFTWARE\\Odd"}});
  EXPECT_EQ(code(v), "unsupported_value");
  v = rig.req("reg_delete_key", {{"path", "HKLM\\SOFTWARE\\Odd"}, {"confirm", true}, {"confirmSensitive", true}});
  EXPECT_EQ(code(v), "unsupported_value");
  EXPECT_EQ(rig.store->Dump(), before);
}

}  // namespace
}  // namespace fernlight::remotetools

namespace fernlight::remotetools {
namespace {

RegPath P(std::string_view text) { return *ParseRegPath(text); }

TEST(RegistryValues, DisplayAndExactness) {
  struct displayCase {
    RegValue v;
    std::int64_t limit;
    std::string text;
    bool cut;
    bool exact;
  };
  const std::string multi = utf16Bytes("a", true) + utf16Bytes("b", true) + std::string(2, '\0');
  const std::string gap = utf16Bytes("a", true) + std::string(2, '\0') + utf16Bytes("b", true) + std::string(2, '\0');
  for (const auto& c : {
           displayCase{{"", kRegDword, std::string("\x01\0\0\0", 4)}, 0, "1", false, true},
           displayCase{{"", kRegDword, std::string("\x01\0", 2)}, 0, "0100", false, false},
           displayCase{{"", kRegDword, std::string("\x01\0\0", 3)}, 0, "010000", false, false},
           displayCase{{"", kRegQword, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
                       0,
                       "18446744073709551615",
                       false,
                       true},
           displayCase{{"", kRegMultiSZ, multi}, 0, "a\nb", false, true},
           displayCase{{"", kRegMultiSZ, gap}, 0, "a", false, false},
           displayCase{{"", kRegSZ, utf16Bytes(std::string(600, 'x'), true)}, 512, std::string(512, 'x'), true, true},
           displayCase{{"", kRegSZ, utf16Bytes(std::string(600, 'x'), true)}, 600, std::string(600, 'x'), false, true},
           displayCase{{"", kRegSZ, utf16Bytes("abc", false)}, 0, "abc", false, false},
           displayCase{{"", kRegSZ, utf16Bytes("ab", true) + utf16Bytes("c", true)}, 0, "ab", false, false},
           displayCase{{"", kRegSZ, utf16Bytes("\xC3\xA9t\xC3\xA9", true)}, 2, "\xC3\xA9t", true, true},
           displayCase{{"", 42, std::string("\xde\xad", 2)}, 0, "dead", false, true},
       }) {
    auto [text, cut] = RegDisplay(c.v, c.limit);
    EXPECT_EQ(text, c.text) << RegTypeName(c.v.Type);
    EXPECT_EQ(cut, c.cut) << c.text;
    EXPECT_EQ(regDisplayExact(c.v), c.exact) << c.text;
  }
  EXPECT_EQ(RegTypeName(42), "REG_TYPE_42");
}

TEST(RegistryValues, WithinAndDeletable) {
  EXPECT_TRUE(Within(P("HKLM\\software\\microsoft"), P("HKLM\\SOFTWARE")));
  EXPECT_TRUE(Within(P("HKLM\\SOFTWARE"), P("HKLM\\SOFTWARE")));
  EXPECT_FALSE(Within(P("HKLM\\SOFTWAREX"), P("HKLM\\SOFTWARE")));
  EXPECT_FALSE(Within(P("HKU\\SOFTWARE"), P("HKLM\\SOFTWARE")));
  EXPECT_FALSE(Within(P("HKLM"), P("HKLM\\SOFTWARE")));
  struct deletableCase {
    std::string path;
    std::string message;  // empty: may be deleted
  };
  for (const auto& c : {
           deletableCase{"HKU", "HKEY_USERS is a hive and cannot be deleted."},
           deletableCase{"HKU\\S-1-5-21-1-2-3-1001",
                         "HKEY_USERS\\S-1-5-21-1-2-3-1001 is a loaded hive and cannot be deleted from remote tools."},
           deletableCase{"HKLM\\SOFTWARE",
                         "HKEY_LOCAL_MACHINE\\SOFTWARE is a loaded hive and cannot be deleted from remote tools."},
           deletableCase{"HKLM\\SOFTWARE\\Vendor", ""},
           deletableCase{"HKCR\\.txt", ""},
       }) {
    const base::Error err = checkRegDeletable(P(c.path));
    EXPECT_EQ(err.Text(), c.message) << c.path;
    if (err) {
      EXPECT_EQ(codeOf(err), "refused_key");
    }
  }
  EXPECT_EQ(regLower("ÄbC\xCE\x94"), "äbc\xCE\xB4");
}

}  // namespace
}  // namespace fernlight::remotetools
