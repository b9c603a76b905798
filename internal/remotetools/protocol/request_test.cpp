#include "internal/remotetools/protocol/request.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/remotetools/consoles/console.h"
#include "internal/remotetools/eventlogs/log_list.h"
#include "internal/remotetools/files/files.h"
#include "internal/remotetools/processes/processes.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/registry.h"

namespace fernlight::remotetools {
namespace {

struct requestCase {
  std::string json;
  std::string want;  // the sentence of the refusal; empty when the request passes
};

// Parse, then the check of the request's area, as a session runs them (each
// area's passes the others' requests).
base::Error requestError(std::string_view json) {
  auto r = Parse(json);
  if (!r) return r.error();
  for (auto areaCheck : {checkFileRequest, checkConsoleRequest, checkProcessRequest, checkEvents, checkRegistry}) {
    if (base::Error err = areaCheck(*r)) return err;
  }
  return {};
}

std::string sentenceOf(std::string_view json) {
  const base::Error err = requestError(json);
  if (!err) return "";
  EXPECT_TRUE(err.Is(ErrBadRequest) || codeOf(err) == "refused_key") << err.Text();
  return stripBadRequest(err.Text());
}

void runTable(const std::vector<requestCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(sentenceOf(c.json), c.want) << c.json;
  }
}

TEST(RequestTest, Envelope) {
  runTable({
      {R"([1])", "request must be an object"},
      {R"({"id":1})", "unknown op \"\""},
      {R"({"op":5,"id":1})", "unknown op \"\""},
      {R"({"op":"format_disk","id":1})", "unknown op \"format_disk\""},
      {R"({"op":"Drives","id":1})", "unknown op \"Drives\""},
      {R"({"op":"drives"})", "id is required"},
      {R"({"op":"drives","id":null})", "id must be from 1 to 2147483647"},
      {R"({"op":"drives","id":1,"path":"C:\\"})", "path is not expected for drives"},
      {R"({"op":"drives","id":1,"ID":2})", "ID is not expected for drives"},
      {R"({"op":"download_close","transferId":1,"id":3})", "id is not expected for download_close"},
      {R"({"op":"drives","id":0})", "id must be from 1 to 2147483647"},
      {R"({"op":"drives","id":2147483648})", "id must be from 1 to 2147483647"},
      {R"({"op":"drives","id":2147483647})", ""},
      {R"({"op":"drives","id":7})", ""},
      {R"({"op":"drives","id":"7"})", "wrong type: id must be a whole number in the 64-bit range"},
      {R"({"op":"drives","id":1.5})", "wrong type: id must be a whole number in the 64-bit range"},
      {R"({"op":"drives","id":1e2})", "wrong type: id must be a whole number in the 64-bit range"},
      {R"({"op":"drives","id":99999999999999999999})", "wrong type: id must be a whole number in the 64-bit range"},
      {R"({"op":"list_dir","id":1,"path":5})", "wrong type: path must be a string"},
  });
}

TEST(RequestTest, NotStrictJSON) {
  const std::string dup = sentenceOf(R"({"op":"drives","id":1,"id":2})");
  EXPECT_EQ(dup, "not strict JSON: duplicate_key: duplicate key \"id\"");
  EXPECT_TRUE(sentenceOf("{\"op\":\"drives\",\"id\":1} x").starts_with("not strict JSON: malformed_json: "));
  EXPECT_TRUE(sentenceOf("not json").starts_with("not strict JSON: "));
  EXPECT_TRUE(sentenceOf("{\"op\":\"drives\xff\",\"id\":1}").starts_with("not strict JSON: "));
}

TEST(RequestTest, Size) {
  const std::string head = R"({"op":"list_dir","id":1,"path":"C:\\)";
  const std::string tail = R"("})";
  std::string exact = head + std::string(kMaxRequest - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kMaxRequest);
  // Parsed (and refused for its path length, not for its size).
  EXPECT_EQ(sentenceOf(exact), "path must be text of 1 to 1024 characters");
  exact.insert(exact.size() - 2, "a");
  EXPECT_EQ(sentenceOf(exact), "request too large");
}

TEST(RequestTest, FileOperations) {
  const std::string b64ok(87384, 'A');
  const std::string b64long(87388, 'A');
  runTable({
      {R"({"op":"list_dir","id":1,"path":"C:\\"})", ""},
      {R"({"op":"list_dir","id":1,"path":"C:\\","offset":4294967296})", ""},
      {R"({"op":"list_dir","id":1,"path":"C:\\","offset":-1})", "offset must be from 0 to 4294967296"},
      {R"({"op":"list_dir","id":1,"path":"C:\\","offset":4294967297})", "offset must be from 0 to 4294967296"},
      {R"({"op":"list_dir","id":1,"path":""})", "path must be text of 1 to 1024 characters"},
      {R"({"op":"list_dir","id":1,"path":"C:\\a\tb"})", "path must not contain control characters"},
      {R"({"op":"list_dir","id":1,"path":"C:\\a\u0000"})", "path must be text of 1 to 1024 characters"},
      {R"({"op":"list_dir","id":1})", "path is required"},
      {R"({"op":"download_open","id":1,"path":"C:\\x"})", ""},
      {R"({"op":"download_chunk","id":1,"transferId":1,"offset":0})", ""},
      {R"({"op":"download_chunk","id":1,"transferId":0,"offset":0})", "transferId must be from 1 to 2147483647"},
      {R"({"op":"download_chunk","id":1,"offset":0})", "transferId is required"},
      {R"({"op":"download_close","transferId":3})", ""},
      {R"({"op":"upload_abort","transferId":3})", ""},
      {R"({"op":"upload_abort","transferId":3,"id":1})", "id is not expected for upload_abort"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"a.txt","size":0,"overwrite":false})", ""},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"a.txt","size":4294967296,"overwrite":true})", ""},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"a.txt","size":4294967297,"overwrite":true})",
       "size must be from 0 to 4294967296"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"a.txt","size":-1,"overwrite":true})",
       "size must be from 0 to 4294967296"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"a.txt","size":1})", "overwrite is required"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"con.txt","size":1,"overwrite":false})",
       "\"con.txt\" is a reserved device name"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":"notes.","size":1,"overwrite":false})",
       "\"notes.\" is not a usable file or folder name"},
      {R"({"op":"upload_open","id":1,"folder":"","name":"a","size":1,"overwrite":false})",
       "folder must be text of 1 to 1024 characters"},
      {R"({"op":"upload_open","id":1,"folder":"C:\\","name":")" + std::string(256, 'n') +
           R"(","size":1,"overwrite":false})",
       "name must be text of 1 to 255 characters"},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":""})", ""},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":"AAA="})", ""},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":")" + b64ok + R"("})", ""},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":")" + b64long + R"("})",
       "data must be base64 of at most 65536 bytes"},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":"AAAAAAAAAA"})",
       "data must be base64 of at most 65536 bytes"},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":"A==="})",
       "data must be base64 of at most 65536 bytes"},
      {R"({"op":"upload_chunk","id":1,"transferId":1,"offset":0,"data":"AA-_"})",
       "data must be base64 of at most 65536 bytes"},
      {R"({"op":"upload_finish","id":1,"transferId":1,"sha256":")" + std::string(64, 'a') + R"("})", ""},
      {R"({"op":"upload_finish","id":1,"transferId":1,"sha256":")" + std::string(64, 'A') + R"("})",
       "sha256 must be 64 lower case hex characters"},
      {R"({"op":"upload_finish","id":1,"transferId":1,"sha256":")" + std::string(63, 'a') + R"("})",
       "sha256 must be 64 lower case hex characters"},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"new","confirm":true})", ""},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"new","confirm":false})",
       "confirm must be true: this changes the device"},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"a:b","confirm":true})",
       "\"a:b\" is not a usable file or folder name"},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"LPT9","confirm":true})", "\"LPT9\" is a reserved device name"},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"LPT0","confirm":true})", ""},
      {R"({"op":"mkdir","id":1,"folder":"C:\\","name":"COM10.txt","confirm":true})", ""},
      {R"({"op":"delete","id":1,"path":"C:\\x","confirm":true})", ""},
      {R"({"op":"delete","id":1,"path":"C:\\x"})", "confirm is required"},
      {R"({"op":"rename","id":1,"path":"C:\\x","newName":"y","confirm":true})", ""},
      {R"({"op":"rename","id":1,"path":"C:\\x","newName":"..","confirm":true})",
       "\"..\" is not a usable file or folder name"},
      {R"({"op":"rename","id":1,"path":"C:\\x","newName":"a b ","confirm":true})",
       "\"a b \" is not a usable file or folder name"},
  });
}

TEST(RequestTest, ConsolesProcessesServices) {
  runTable({
      {R"({"op":"console_open","id":1,"shell":"cmd","cols":80,"rows":25})", ""},
      {R"({"op":"console_open","id":1,"shell":"bash","cols":80,"rows":25})",
       "shell must be cmd or powershell: that is what this Windows device offers"},
      {R"({"op":"console_open","id":1,"shell":"powershell","cols":19,"rows":25})", "cols must be from 20 to 500"},
      {R"({"op":"console_resize","consoleId":1,"cols":500,"rows":201})", "rows must be from 5 to 200"},
      {R"({"op":"console_resize","consoleId":1001,"cols":80,"rows":25})", "consoleId must be from 1 to 1000"},
      {R"({"op":"console_input","consoleId":1,"data":")" + std::string(8192, 'x') + R"("})", ""},
      {R"({"op":"console_input","consoleId":1,"data":")" + std::string(8193, 'x') + R"("})",
       "data must be at most 8192 bytes"},
      {R"({"op":"console_interrupt","consoleId":1})", ""},
      {R"({"op":"console_close","consoleId":1})", ""},
      {R"({"op":"services","id":1})", ""},
      {R"({"op":"processes","id":1})", ""},
      {R"({"op":"service_control","id":1,"name":"Spooler","action":"start"})", ""},
      {R"({"op":"service_control","id":1,"name":"Spooler","action":"start","confirm":false})",
       "confirm, when given, must be true"},
      {R"({"op":"service_control","id":1,"name":"Spooler","action":"stop"})",
       "confirm must be true: stopping or restarting a service has to be confirmed"},
      {R"({"op":"service_control","id":1,"name":"Spooler","action":"restart","confirm":true})", ""},
      {R"({"op":"service_control","id":1,"name":"Spooler","action":"pause","confirm":true})",
       "action must be start, stop or restart"},
      {R"({"op":"service_control","id":1,"name":"a\\b","action":"start"})", "\"a\\\\b\" is not a service name"},
      {R"({"op":"service_start_type","id":1,"name":"Spooler","startType":"manual","confirm":true})", ""},
      {R"({"op":"service_start_type","id":1,"name":"Spooler","startType":"boot","confirm":true})",
       "startType must be automatic, automatic_delayed, manual or disabled"},
      {R"({"op":"kill","id":1,"pid":1234,"name":"notepad.exe","confirm":true})", ""},
      {R"({"op":"kill","id":1,"pid":0,"name":"x","confirm":false})", "confirm must be true: this changes the device"},
      {R"({"op":"kill","id":1,"pid":0,"name":"x","confirm":true})", "pid must be from 1 to 4294967295"},
      {R"({"op":"kill","id":1,"pid":4294967296,"name":"x","confirm":true})", "pid must be from 1 to 4294967295"},
      {R"({"op":"kill","id":1,"pid":5,"name":"","confirm":true})", "name must be text of 1 to 260 characters"},
  });
}

TEST(RequestTest, Events) {
  const std::string base = R"({"op":"events","id":1,"log":"System","pageSize":10)";
  runTable({
      {base + "}", ""},
      {base + R"(,"levels":null,"eventId":null})", ""},
      {R"({"op":"events","id":1,"log":"System","pageSize":0})", "pageSize must be from 1 to 200"},
      {R"({"op":"events","id":1,"log":"System","pageSize":201})", "pageSize must be from 1 to 200"},
      {base + R"(,"cursor":1000000})", ""},
      {base + R"(,"cursor":1000001})", "cursor must be from 0 to 1000000"},
      {R"({"op":"events","id":1,"log":"Software Update","pageSize":10})",
       "the Software Update log is not on this Windows device, which offers System, Application, Setup, Security, "
       "Microsoft-Windows-PowerShell/Operational, Microsoft-Windows-TaskScheduler/Operational, "
       "Microsoft-Windows-WindowsUpdateClient/Operational, Microsoft-Windows-Windows Defender/Operational, "
       "Microsoft-Windows-TerminalServices-LocalSessionManager/Operational, Microsoft-Windows-GroupPolicy/Operational, "
       "Microsoft-Windows-PrintService/Operational or Microsoft-Windows-Bits-Client/Operational"},
      {R"({"op":"events","id":1,"log":"Foo","pageSize":10})", "log \"Foo\" is not one a technician may read"},
      {base + R"(,"levels":[]})", "levels must list one to five levels"},
      {base + R"(,"levels":["error","error"]})",
       "levels must be distinct: critical, error, warning, information or verbose"},
      {base + R"(,"levels":["fatal"]})", "levels must be distinct: critical, error, warning, information or verbose"},
      {base + R"(,"levels":["error",1]})", "wrong type: levels must be a list of strings"},
      {base + R"(,"since":"2024-05-01T10:00:00Z","until":"2024-05-01T09:00:00Z"})", "since must not be after until"},
      {base + R"(,"since":"2024-05-01T10:00:00Z","until":"2024-05-01T10:00:00Z"})", ""},
      {base + R"(,"since":"2024-05-01T10:00:00.25+02:00"})", ""},
      {base + R"(,"since":"yesterday"})", "since must be a date and time"},
      {base + R"(,"until":"2024-13-01T00:00:00Z"})", "until must be a date and time"},
      {base + R"(,"source":"O'Brien"})", "source must not contain quotes or angle brackets"},
      {base + R"(,"source":"a&b"})", "source must not contain quotes or angle brackets"},
      {base + R"(,"source":"Service Control Manager","eventId":7036})", ""},
      {base + R"(,"eventId":65536})", "eventId must be from 0 to 65535"},
      {base + R"(,"eventId":-1})", "eventId must be from 0 to 65535"},
  });
}

TEST(RequestTest, Registry) {
  const std::string content(153601, 'x');
  runTable({
      {R"({"op":"reg_hives","id":1})", ""},
      {R"({"op":"reg_keys","id":1,"path":"HKLM\\Software","view":"64"})", ""},
      {R"({"op":"reg_keys","id":1,"path":"HKLM\\Software","view":"128"})", "view must be 64 or 32"},
      {R"({"op":"reg_keys","id":1,"path":"HKLM\\sam\\Domains","view":"64"})",
       "HKEY_LOCAL_MACHINE\\SAM holds password hashes and other secrets, so remote tools never read or change it."},
      {R"({"op":"reg_keys","id":1,"path":"Software","view":"64"})",
       "\"Software\" is not a hive: use HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG or "
       "HKEY_CURRENT_USER"},
      {R"({"op":"reg_delete_key","id":1,"path":"HKCU\\x","view":"64","confirm":true})", "confirmSensitive is required"},
      {R"({"op":"reg_delete_key","id":1,"path":"HKCU\\x","view":"64","confirm":true,"confirmSensitive":false})",
       "confirmSensitive, when given, must be true"},
      {R"({"op":"reg_delete_key","id":1,"path":"HKCU\\x","view":"64","confirm":false,"confirmSensitive":true})",
       "confirm must be true: this changes the registry"},
      {R"({"op":"reg_create_key","id":1,"path":"HKCU\\x","view":"32","name":"a\\b","confirm":true})",
       "a key name must not contain a backslash"},
      {R"({"op":"reg_value","id":1,"path":"HKCU\\x","view":"32","name":""})", ""},
      {R"({"op":"reg_rename_value","id":1,"path":"HKCU\\x","view":"32","name":"a","newName":"b\u0007","confirm":true})",
       "a value name must not contain control characters"},
      {R"({"op":"reg_search","id":1,"path":"HKCU","view":"64","query":"x","matchKeys":false,"matchValues":false,"matchData":false})",
       "search keys, value names or data, at least one"},
      {R"({"op":"reg_search","id":1,"path":"HKCU","view":"64","query":"","matchKeys":true,"matchValues":false,"matchData":false})",
       "query must be text of 1 to 256 characters"},
      {R"({"op":"reg_search_cancel","searchId":0})", "searchId must be from 1 to 2147483647"},
      {R"({"op":"reg_search_cancel","searchId":3})", ""},
      {R"({"op":"reg_set_value","id":1,"path":"HKCU\\x","view":"64","name":"n","type":"REG_DWORD","data":"42","mode":"create","confirm":true})",
       ""},
      {R"({"op":"reg_set_value","id":1,"path":"HKCU\\x","view":"64","name":"n","type":"REG_LINK","data":"42","mode":"create","confirm":true})",
       "type must be REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE"},
      {R"({"op":"reg_set_value","id":1,"path":"HKCU\\x","view":"64","name":"n","type":"reg_sz","data":"42","mode":"create","confirm":true})",
       "type must be REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE"},
      {R"({"op":"reg_set_value","id":1,"path":"HKCU\\x","view":"64","name":"n","type":"REG_DWORD","data":"42","mode":"merge","confirm":true})",
       "mode must be create or replace"},
      {R"({"op":"reg_set_value","id":1,"path":"HKCU\\x","view":"64","name":"n","type":"REG_DWORD","data":"-1","mode":"create","confirm":true})",
       "a REG_DWORD is a whole number from 0 to 4294967295, or 0x and hex"},
      {R"({"op":"reg_import_preview","id":1,"view":"64","content":""})",
       "content must be a .reg file of at most 150 KB"},
      {R"({"op":"reg_import_preview","id":1,"view":"64","content":")" + content + R"("})",
       "content must be a .reg file of at most 150 KB"},
      {R"({"op":"reg_import_apply","id":1,"view":"64","content":"x","confirm":true})", ""},
  });
}

TEST(RequestTest, EveryOperationHasItsIdRule) {
  int withoutID = 0;
  for (const auto& op : AllOps()) {
    if (!OpHasID(op.Op)) ++withoutID;
  }
  EXPECT_EQ(AllOps().size(), 38u);
  EXPECT_EQ(withoutID, 7);
}

TEST(RequestTest, DecodedFields) {
  auto r = Parse(R"({"op":"upload_open","id":9,"folder":"C:\\Users","name":"a.txt","size":12,"overwrite":true})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Op, "upload_open");
  EXPECT_EQ(r->ID, 9);
  EXPECT_EQ(r->Folder, "C:\\Users");
  EXPECT_EQ(r->Name, "a.txt");
  EXPECT_EQ(r->Size, 12);
  EXPECT_TRUE(r->Overwrite);
}

TEST(RequestTest, JoinOr) {
  std::vector<std::string_view> names;
  EXPECT_EQ(joinOr(names), "");
  names = {"a"};
  EXPECT_EQ(joinOr(names), "a");
  names = {"a", "b"};
  EXPECT_EQ(joinOr(names), "a or b");
  names = {"a", "b", "c"};
  EXPECT_EQ(joinOr(names), "a, b or c");
}

TEST(RequestTest, CodeOf) {
  EXPECT_EQ(codeOf(NewCodedError("no_such_transfer", "x")), "no_such_transfer");
  EXPECT_EQ(codeOf(base::Wrap("reading", NewCodedError("path_changed", "x"))), "path_changed");
  EXPECT_EQ(codeOf(NewSysError("read", "C:\\x", "sharing", 32)), "file_in_use");
  EXPECT_EQ(codeOf(NewSysError("read", "C:\\x", "lock", 33)), "file_in_use");
  EXPECT_EQ(codeOf(NewSysError("write", "C:\\x", "full", 112)), "insufficient_storage");
  EXPECT_EQ(codeOf(NewSysError("write", "C:\\x", "full", 39)), "insufficient_storage");
  EXPECT_EQ(codeOf(ErrUnsupported), "unsupported");
  for (std::uint32_t c : {2u, 3u, 53u}) EXPECT_EQ(codeOf(NewSysError("open", "C:\\x", "m", c)), "not_found");
  EXPECT_EQ(codeOf(NewSysError("open", "C:\\x", "m", 5)), "access_denied");
  for (std::uint32_t c : {80u, 145u, 183u}) EXPECT_EQ(codeOf(NewSysError("open", "C:\\x", "m", c)), "exists");
  EXPECT_EQ(codeOf(NewSysError("read", "", "m", 0, SysKind::timeout)), "timed_out");
  EXPECT_EQ(codeOf(base::NewError("odd")), "failed");
  EXPECT_EQ(NewSysError("open", "C:\\x", "not found", 2).Text(), "open C:\\x: not found");
}

}  // namespace
}  // namespace fernlight::remotetools
