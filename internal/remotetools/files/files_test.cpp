#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/faulty_digest.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 256);
  return s;
}

std::string q(std::string_view path) {
  std::string out;
  contract::AppendQuoted(out, path, false);
  return out;
}

// Downloads a whole file chunk by chunk; the bytes and the final chunk's data.
struct downloaded {
  std::string bytes;
  Value last;
  int chunks = 0;
};
downloaded download(sessionRig& rig, std::string_view path) {
  downloaded out;
  const Value open = rig.call(R"({"op":"download_open","id":1,"path":)" + q(path) + "}");
  EXPECT_TRUE(ok(open)) << contract::Write(open);
  const std::int64_t id = num(data(open), "transferId");
  for (int i = 0; i < 100000; ++i) {
    const Value c = rig.call(R"({"op":"download_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":)" +
                             std::to_string(out.bytes.size()) + "}");
    EXPECT_TRUE(ok(c)) << contract::Write(c);
    if (!ok(c)) break;
    EXPECT_EQ(num(data(c), "offset"), std::int64_t(out.bytes.size()));
    out.bytes += *base::DecodeBase64(text(data(c), "data"));
    ++out.chunks;
    if (at(data(c), "eof").Bool()) {
      out.last = data(c);
      break;
    }
  }
  return out;
}

std::int64_t uploadOpen(sessionRig& rig, std::string_view name, std::int64_t size, bool overwrite,
                        std::string_view folder = "C:\\Users\\bob") {
  const Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(folder) + R"(,"name":)" + q(name) + R"(,"size":)" +
               std::to_string(size) + R"(,"overwrite":)" + (overwrite ? "true" : "false") + "}");
  if (!ok(v)) return -1;
  return num(data(v), "transferId");
}

Value uploadChunk(sessionRig& rig, std::int64_t id, std::int64_t offset, std::string_view bytes) {
  return rig.call(R"({"op":"upload_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":)" +
                  std::to_string(offset) + R"(,"data":")" + base::EncodeBase64(bytes) + R"("})");
}

Value uploadFinish(sessionRig& rig, std::int64_t id, std::string_view digest) {
  return rig.call(R"({"op":"upload_finish","id":3,"transferId":)" + std::to_string(id) + R"(,"sha256":")" +
                  std::string(digest) + R"("})");
}

// Sends a whole file in chunks and finishes it.
Value upload(sessionRig& rig, std::int64_t id, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const Value c = uploadChunk(rig, id, at, bytes.substr(at, 65536));
    if (!ok(c)) return c;
  }
  return uploadFinish(rig, id, sha(bytes));
}

TEST(DownloadTest, ChunksAndHash) {
  sessionRig rig;
  const std::string content = pattern(100000);
  rig.fake->AddFile("C:\\Users\\bob\\a.bin", content);
  const downloaded d = download(rig, "c:/users/BOB/a.bin");
  EXPECT_EQ(d.bytes, content);
  EXPECT_EQ(d.chunks, 4);  // 32,768-byte chunks
  EXPECT_EQ(text(d.last, "sha256"), sha(content));
  EXPECT_EQ(num(d.last, "size"), 100000);
  rig.settle();  // the file is closed once its last chunk's reply went
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

// A digest that fails on a chunk ends the download with the failure: no chunk
// goes out whose digest could not be kept, and the file is closed.
TEST(DownloadTest, AFailedDigestEndsTheDownload) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\a.bin", pattern(100000));
  rig.host.Hasher = base::FailingHasher();  // the download's own digest
  const Value open = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\a.bin"})");
  ASSERT_TRUE(ok(open)) << contract::Write(open);
  const std::string id = std::to_string(num(data(open), "transferId"));
  Value v = rig.call(R"({"op":"download_chunk","id":2,"transferId":)" + id + R"(,"offset":0})");
  EXPECT_FALSE(ok(v)) << contract::Write(v);
  EXPECT_EQ(text(v, "message"), "the SHA-256 of the file could not be computed");
  v = rig.call(R"({"op":"download_chunk","id":3,"transferId":)" + id + R"(,"offset":0})");
  EXPECT_EQ(code(v), "no_such_transfer");
  rig.settle();
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

// A chunk whose reply did not go leaves the download where it was: asked for
// again at the same offset it comes again, the last one too, and the digest
// covers every byte once.
TEST(DownloadTest, AChunkWhoseReplyDidNotGoIsSentAgain) {
  sessionRig rig;
  const std::string content = pattern(100000);
  rig.fake->AddFile("C:\\Users\\bob\\a.bin", content);
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\a.bin"})")));
  // The first reply for each of these offsets is lost.
  std::set<std::int64_t> losing = {32768, 98304};
  rig.lose = [&](const Value& v) { return ok(v) && losing.erase(num(data(v), "offset")) > 0; };
  std::string got;
  Value last;
  int asked = 0;
  while (!last.IsObject() && asked < 10) {
    ++asked;
    const auto v =
        rig.callOrLost(R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(got.size()) + "}");
    if (!v) continue;  // asked again, as the viewer does
    ASSERT_TRUE(ok(*v)) << contract::Write(*v);
    EXPECT_EQ(num(data(*v), "offset"), std::int64_t(got.size()));
    got += *base::DecodeBase64(text(data(*v), "data"));
    if (at(data(*v), "eof").Bool()) last = data(*v);
  }
  EXPECT_EQ(asked, 6);  // four chunks, two of them twice
  EXPECT_EQ(got, content);
  EXPECT_EQ(text(last, "sha256"), sha(content));
  EXPECT_EQ(num(last, "size"), 100000);
  rig.settle();
  EXPECT_FALSE(rig.files().TransferOpen(1));
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(DownloadTest, OpenReply) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\a.txt", "hello");
  const Value v = rig.call(R"({"op":"download_open","id":1,"path":"c:\\users\\bob\\A.TXT"})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(
      contract::Write(data(v), {.sorted_keys = true}),
      R"({"modified":"2023-11-14T22:13:20Z","name":"a.txt","path":"C:\\Users\\bob\\a.txt","size":5,"transferId":1})");
}

TEST(DownloadTest, EmptyAndExactChunkFiles) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\empty", "");
  downloaded d = download(rig, "C:\\Users\\bob\\empty");
  EXPECT_EQ(d.chunks, 1);
  EXPECT_EQ(num(d.last, "size"), 0);
  EXPECT_EQ(text(d.last, "sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  rig.fake->AddFile("C:\\Users\\bob\\exact", pattern(32768));
  d = download(rig, "C:\\Users\\bob\\exact");
  EXPECT_EQ(d.chunks, 1);  // the size was reached: no extra empty chunk
  EXPECT_EQ(text(d.last, "sha256"), sha(pattern(32768)));
}

TEST(DownloadTest, FourGigabyteEdges) {
  sessionRig rig;
  rig.fake->AddBigFile("C:\\Users\\bob\\exact4g", kMaxFile);
  rig.fake->AddBigFile("C:\\Users\\bob\\over4g", kMaxFile + 1);
  Value v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\exact4g"})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(num(data(v), "size"), kMaxFile);
  // Its first chunk comes from the start of the file.
  v = rig.call(R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})");
  const std::string first = *base::DecodeBase64(text(data(v), "data"));
  ASSERT_EQ(first.size(), 32768u);
  EXPECT_EQ(first[1000], FakeFileSystem::FakeByte(1000));
  v = rig.call(R"({"op":"download_open","id":3,"path":"C:\\Users\\bob\\over4g"})");
  EXPECT_EQ(code(v), "too_large");
  EXPECT_EQ(text(v, "message"), "Files over 4 GB cannot be downloaded with remote tools.");
  EXPECT_EQ(rig.fake->OpenFiles(), 1);  // only the first download's file
}

TEST(DownloadTest, AFileThatGrowsIsDeliveredAsItWasOpened) {
  // The size and the limit judged at open hold for every chunk: nothing the
  // file gains afterwards is sent or hashed.
  struct tc {
    std::string what;
    std::int64_t chunkBytes, fileLimit;
    int chunks;
  };
  const tc cases[] = {
      {"within one chunk", 32768, 0, 1},
      {"over two chunks, at the limit", 64, 100, 2},
  };
  for (const auto& c : cases) {
    sessionRig rig(c.chunkBytes);
    rig.host.FileLimit = c.fileLimit;
    rig.fake->AddFile("C:\\Users\\bob\\log", pattern(100));
    Value v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\log"})");
    ASSERT_TRUE(ok(v)) << c.what;
    rig.fake->Append("C:\\Users\\bob\\log", std::string(30000, 'g'));
    std::string got;
    for (int i = 0; i < c.chunks; ++i) {
      v = rig.call(R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(got.size()) + "}");
      ASSERT_TRUE(ok(v)) << c.what << " " << contract::Write(v);
      got += *base::DecodeBase64(text(data(v), "data"));
      EXPECT_EQ(at(data(v), "eof").Bool(), i + 1 == c.chunks) << c.what;
    }
    EXPECT_EQ(got, pattern(100)) << c.what;
    EXPECT_EQ(num(data(v), "size"), 100) << c.what;
    EXPECT_EQ(text(data(v), "sha256"), sha(pattern(100))) << c.what;
    EXPECT_FALSE(rig.files().TransferOpen(1)) << c.what;
  }
}

TEST(DownloadTest, OutOfOrderAndResume) {
  sessionRig rig;
  const std::string content = pattern(70000);
  rig.fake->AddFile("C:\\Users\\bob\\f", content);
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})")));
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})")));
  Value v = rig.call(R"({"op":"download_chunk","id":3,"transferId":1,"offset":0})");
  EXPECT_EQ(code(v), "out_of_order");
  EXPECT_EQ(text(v, "message"), "Chunks must be asked for in order.");
  EXPECT_TRUE(rig.files().TransferOpen(1));

  base::Error err = rig.files().ResumeDownload(1, 40000);
  EXPECT_EQ(codeOf(err), "out_of_order");
  EXPECT_EQ(err.Text(), "A download can only carry on from a point it has already reached.");
  EXPECT_EQ(codeOf(rig.files().ResumeDownload(1, -1)), "out_of_order");
  EXPECT_EQ(codeOf(rig.files().ResumeDownload(9, 0)), "no_such_transfer");
  EXPECT_FALSE(rig.files().ResumeDownload(1, 32768));  // where it is: nothing changes
  EXPECT_FALSE(rig.files().ResumeDownload(1, 1000));

  std::string got = content.substr(0, 1000);
  Value last;
  for (std::int64_t offset = 1000; !last.IsObject();) {
    v = rig.call(R"({"op":"download_chunk","id":4,"transferId":1,"offset":)" + std::to_string(offset) + "}");
    ASSERT_TRUE(ok(v));
    const std::string piece = *base::DecodeBase64(text(data(v), "data"));
    got += piece;
    offset += std::int64_t(piece.size());
    if (at(data(v), "eof").Bool()) last = data(v);
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(text(last, "sha256"), sha(content));  // covers the whole file once
}

TEST(DownloadTest, FailedResumeLeavesTheDownloadAsItWas) {
  sessionRig rig;
  const std::string content = pattern(50000);
  rig.fake->AddFile("C:\\Users\\bob\\f", content);
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})")));
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})")));
  // Reading the bytes again fails half-way.
  rig.fake->ReadFailsAt = 20000;
  EXPECT_EQ(codeOf(rig.files().ResumeDownload(1, 30000)), "file_in_use");
  rig.fake->ReadFailsAt = -1;
  ASSERT_TRUE(rig.files().TransferOpen(1));
  const Value v = rig.call(R"({"op":"download_chunk","id":3,"transferId":1,"offset":32768})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(*base::DecodeBase64(text(data(v), "data")), content.substr(32768));
  EXPECT_EQ(text(data(v), "sha256"), sha(content));
}

TEST(DownloadTest, AResumeToARecentChunkReadsNothingAgain) {
  sessionRig rig(1000);
  const std::string content = pattern(50000);
  rig.fake->AddFile("C:\\Users\\bob\\f", content);
  std::atomic<std::int64_t> read{0};
  rig.fake->OnRead = [&](std::int64_t, std::size_t n) { read += std::int64_t(n); };
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})")));
  std::string got;
  const auto chunk = [&] {
    const Value v =
        rig.call(R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(got.size()) + "}");
    EXPECT_TRUE(ok(v)) << contract::Write(v);
    got += *base::DecodeBase64(text(data(v), "data"));
    return data(v);
  };
  while (got.size() < 40000) chunk();
  // Each back from where the one before left it: the bytes read again are
  // those from the nearest chunk end kept (the last kDigestMarks) to the point.
  struct tc {
    std::int64_t to, readAgain;
  };
  const tc cases[] = {
      {39000, 0},    // a recent chunk's end
      {38500, 500},  // inside a chunk: from the end of the one before
      {20000, 0},    // still among the last ones kept
      {8000, 8000},  // older than those: from the start
      {0, 0},
  };
  for (const tc& c : cases) {
    read = 0;
    EXPECT_FALSE(rig.files().ResumeDownload(1, c.to)) << c.to;
    EXPECT_EQ(read, c.readAgain) << c.to;
    got.resize(c.to);
  }
  Value last;
  while (!last.IsObject()) {
    if (const Value d = chunk(); at(d, "eof").Bool()) last = d;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(text(last, "sha256"), sha(content));
}

TEST(DownloadTest, Refusals) {
  sessionRig rig;
  rig.fake->AddFile("C:\\ProgramData\\Tovrane\\keys", "secret");
  rig.fake->AddFile("C:\\Users\\bob\\locked", "x");
  rig.fake->HeldOpenPaths.insert("c:\\users\\bob\\locked");
  // A junction inside an ordinary folder that leads into the no-access folder.
  rig.fake->AddLink("C:\\Users\\bob\\shortcut", "C:\\ProgramData\\Tovrane", true);
  rig.fake->AddLink("C:\\Users\\bob\\share", "\\\\server\\share", true);
  struct tc {
    std::string path, code, message;
  };
  const tc cases[] = {
      {"C:\\ProgramData\\Tovrane\\keys", "protected_path",
       "This folder holds the agent's own keys and records, so remote tools cannot open or change it."},
      {"C:\\Users\\bob\\shortcut\\keys", "protected_path",
       "This folder holds the agent's own keys and records, so remote tools cannot open or change it."},
      {"C:\\Users\\bob\\share\\x", "invalid_path",
       "C:\\Users\\bob\\share\\x leads to a network share, which remote tools do not open."},
      {"C:\\Users\\bob\\missing", "not_found", "Nothing exists at C:\\Users\\bob\\missing."},
      {"C:\\Users\\bob", "not_a_file", "C:\\Users\\bob is not a file."},
      {"C:\\Users\\bob\\locked", "file_in_use", ""},
      {"\\\\?\\C:\\Users\\bob\\locked", "invalid_path",
       "network and device paths are not accepted; use a drive letter path"},
      {"C:\\Users\\bob\\nul.txt", "invalid_path", "\"nul.txt\" is a reserved device name"},
  };
  for (const auto& c : cases) {
    const Value v = rig.call(R"({"op":"download_open","id":1,"path":)" + q(c.path) + "}");
    EXPECT_EQ(code(v), c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(text(v, "message"), c.message) << c.path;
    }
  }
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
  const Value v = rig.call(R"({"op":"download_chunk","id":1,"transferId":1,"offset":0})");
  EXPECT_EQ(code(v), "no_such_transfer");
  EXPECT_EQ(text(v, "message"), "That download is not open.");
}

TEST(TransferTableTest, FourAtOnceAndIdsNeverReused) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\f", "x");
  for (int i = 1; i <= 4; ++i) {
    const Value v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})");
    EXPECT_EQ(num(data(v), "transferId"), i);
  }
  Value v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"n","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "too_many_transfers");
  EXPECT_EQ(text(v, "message"), "At most 4 transfers can run at once.");
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})");
  EXPECT_EQ(code(v), "too_many_transfers");
  EXPECT_EQ(rig.fake->OpenFiles(), 4);
  EXPECT_TRUE(rig.silent(R"({"op":"upload_abort","transferId":2})"));  // either kind
  v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})");
  EXPECT_EQ(num(data(v), "transferId"), 5);
  rig.session().Close();
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
  v = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})");
  EXPECT_EQ(code(v), "too_many_transfers");
}

TEST(UploadTest, WholeFile) {
  sessionRig rig;
  const std::string content = pattern(200000);
  const std::int64_t id = uploadOpen(rig, "new.bin", content.size(), false);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(rig.fake->TempFiles().size(), 1u);
  EXPECT_TRUE(rig.fake->TempFiles()[0].starts_with("C:\\Users\\bob\\.vor-upload-"));
  EXPECT_EQ(rig.files().UploadPosition(id), std::make_pair(std::int64_t(0), true));
  const Value c = uploadChunk(rig, id, 0, content.substr(0, 65536));
  EXPECT_EQ(num(data(c), "received"), 65536);
  EXPECT_EQ(rig.files().UploadPosition(id), std::make_pair(std::int64_t(65536), true));
  for (std::size_t at = 65536; at < content.size(); at += 65536) {
    ASSERT_TRUE(ok(uploadChunk(rig, id, at, content.substr(at, 65536))));
  }
  const Value f = uploadFinish(rig, id, sha(content));
  ASSERT_TRUE(ok(f)) << contract::Write(f);
  EXPECT_EQ(contract::Write(data(f), {.sorted_keys = true}),
            R"({"path":"C:\\Users\\bob\\new.bin","sha256":")" + sha(content) + R"(","size":200000})");
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\new.bin"), content);
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_EQ(rig.files().UploadPosition(id), std::make_pair(std::int64_t(0), false));
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(UploadTest, EmptyFileAtOnce) {
  sessionRig rig;
  const std::int64_t id = uploadOpen(rig, "empty", 0, false);
  const Value f = uploadFinish(rig, id, sha(""));
  ASSERT_TRUE(ok(f));
  EXPECT_TRUE(rig.fake->Exists("C:\\Users\\bob\\empty"));
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\empty"), "");
}

TEST(UploadTest, ExistingTargets) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\old.txt", "old");
  rig.fake->AddDir("C:\\Users\\bob\\docs");
  Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"old.txt","size":3,"overwrite":false})");
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(text(v, "message"), "old.txt is already there. Confirm to replace it.");
  v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"docs","size":3,"overwrite":true})");
  EXPECT_EQ(code(v), "is_folder");
  EXPECT_EQ(text(v, "message"), "A folder called docs is already there.");
  EXPECT_TRUE(rig.fake->TempFiles().empty());

  v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"old.txt","size":3,"overwrite":true})");
  ASSERT_TRUE(ok(v));
  EXPECT_TRUE(at(data(v), "replacing").Bool());
  ASSERT_TRUE(ok(upload(rig, num(data(v), "transferId"), "new")));
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\old.txt"), "new");
}

TEST(UploadTest, NeverReplacesWithoutLeave) {
  sessionRig rig;
  // A file that appears between the open and the finish.
  std::int64_t id = uploadOpen(rig, "race.txt", 3, false);
  rig.fake->AddFile("C:\\Users\\bob\\race.txt", "theirs");
  Value v = upload(rig, id, "ours");
  v = uploadFinish(rig, id, sha("our"));  // the transfer ended with the first finish
  EXPECT_EQ(code(v), "no_such_transfer");
  id = uploadOpen(rig, "race2.txt", 3, false);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "our")));
  rig.fake->AddFile("C:\\Users\\bob\\race2.txt", "theirs");
  v = uploadFinish(rig, id, sha("our"));
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(text(v, "message"), "race2.txt appeared while the upload was running. Nothing was replaced.");
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\race2.txt"), "theirs");

  // One that appears after the check, just before the rename.
  id = uploadOpen(rig, "race3.txt", 3, false);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "our")));
  rig.fake->BeforeRename = [&] { rig.fake->AddFile("C:\\Users\\bob\\race3.txt", "theirs"); };
  v = uploadFinish(rig, id, sha("our"));
  rig.fake->BeforeRename = nullptr;
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\race3.txt"), "theirs");

  // One whose information cannot be read counts as absent, and is still not replaced.
  rig.fake->AddFile("C:\\Users\\bob\\hidden.txt", "theirs");
  rig.fake->UnreadableInfo.insert("c:\\users\\bob\\hidden.txt");
  id = uploadOpen(rig, "hidden.txt", 3, false);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "our")));
  v = uploadFinish(rig, id, sha("our"));
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\hidden.txt"), "theirs");
  EXPECT_TRUE(rig.fake->TempFiles().empty());
}

// An upload given up deletes the file it wrote, through its handle: another
// file that has its name by then stays.
TEST(UploadTest, AnUploadGivenUpDeletesOnlyItsOwnFile) {
  sessionRig rig;
  const std::int64_t id = uploadOpen(rig, "a.txt", 4, false);
  ASSERT_GE(id, 1);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "ab")));
  const auto temps = rig.fake->TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  rig.fake->AddFile(temps[0], "another file");
  EXPECT_TRUE(rig.silent(R"({"op":"upload_abort","transferId":)" + std::to_string(id) + "}"));
  rig.settle();
  EXPECT_EQ(rig.fake->Content(temps[0]), "another file");
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(UploadTest, FailuresEndTheUploadAndRemoveItsFile) {
  sessionRig rig;
  std::int64_t id = uploadOpen(rig, "a", 4, false);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "abcd")));
  Value v = uploadFinish(rig, id, sha("abce"));
  EXPECT_EQ(code(v), "hash_mismatch");
  EXPECT_EQ(text(v, "message"), "The file that arrived does not match its SHA-256, so it was not kept.");
  EXPECT_EQ(code(uploadChunk(rig, id, 4, "")), "no_such_transfer");
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_FALSE(rig.fake->Exists("C:\\Users\\bob\\a"));

  id = uploadOpen(rig, "b", 4, false);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "ab")));
  v = uploadFinish(rig, id, sha("ab"));
  EXPECT_EQ(code(v), "incomplete");
  EXPECT_EQ(text(v, "message"), "Not all of the file arrived.");
  EXPECT_TRUE(rig.fake->TempFiles().empty());

  id = uploadOpen(rig, "c", 4, false);
  v = uploadChunk(rig, id, 0, "abcde");
  EXPECT_EQ(code(v), "too_large");
  EXPECT_EQ(text(v, "message"), "More data arrived than the size given when the upload started.");
  EXPECT_FALSE(rig.files().TransferOpen(id));
  EXPECT_TRUE(rig.fake->TempFiles().empty());

  id = uploadOpen(rig, "d", 4, false);
  rig.fake->WriteFails = 112;
  EXPECT_EQ(code(uploadChunk(rig, id, 0, "ab")), "insufficient_storage");
  rig.fake->WriteFails = 0;
  EXPECT_TRUE(rig.fake->TempFiles().empty());

  // Out of order and undecodable chunks leave the upload open.
  id = uploadOpen(rig, "e", 4, false);
  v = uploadChunk(rig, id, 2, "ab");
  EXPECT_EQ(code(v), "out_of_order");
  EXPECT_EQ(text(v, "message"), "Chunks must be sent in order.");
  v = rig.call(R"({"op":"upload_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":0,"data":"AB=="})");
  EXPECT_EQ(code(v), "invalid_request");
  EXPECT_EQ(text(v, "message"), "The chunk is not valid base64 of at most 64 KB.");
  EXPECT_TRUE(rig.files().TransferOpen(id));
  // Abort removes the temporary file; so does closing the session.
  EXPECT_TRUE(rig.silent(R"({"op":"upload_abort","transferId":)" + std::to_string(id) + "}"));
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  id = uploadOpen(rig, "f", 4, false);
  ASSERT_TRUE(ok(uploadChunk(rig, id, 0, "ab")));
  EXPECT_EQ(rig.fake->TempFiles().size(), 1u);
  rig.session().Close();
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(UploadTest, HeldOpenTarget) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\busy.docx", "old");
  rig.fake->HeldOpenPaths.insert("c:\\users\\bob\\busy.docx");
  const std::int64_t id = uploadOpen(rig, "busy.docx", 3, true);
  const Value v = upload(rig, id, "new");
  EXPECT_EQ(code(v), "file_in_use");
  EXPECT_EQ(text(v, "message"),
            "busy.docx is open in another program, so it was not replaced. Close it and try again.");
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\busy.docx"), "old");
}

TEST(UploadTest, Refusals) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\file", "x");
  Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob\\file","name":"n","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "not_a_folder");
  EXPECT_EQ(text(v, "message"), "C:\\Users\\bob\\file is not a folder.");
  v = rig.call(
      R"({"op":"upload_open","id":1,"folder":"C:\\ProgramData\\Tovrane","name":"n","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "protected_path");
  v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Nowhere","name":"n","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "not_found");
  v = rig.call(R"({"op":"upload_chunk","id":1,"transferId":3,"offset":0,"data":""})");
  EXPECT_EQ(code(v), "no_such_transfer");
  EXPECT_EQ(text(v, "message"), "That upload is not open.");
  EXPECT_TRUE(rig.fake->TempFiles().empty());
}

TEST(TransferStepsTest, TwoCallersNeverInterleave) {
  sessionRig rig(4096);
  const std::string content = pattern(4096 * 64);
  rig.fake->AddFile("C:\\Users\\bob\\src", content);
  rig.session();
  const auto downloadAll = [&](int which) {
    const Value open = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\src"})");
    const std::int64_t id = num(data(open), "transferId");
    std::string got;
    while (true) {
      const Value c = rig.call(R"({"op":"download_chunk","id":)" + std::to_string(10 + which) + R"(,"transferId":)" +
                               std::to_string(id) + R"(,"offset":)" + std::to_string(got.size()) + "}");
      if (!ok(c)) return std::string("failed");
      got += *base::DecodeBase64(text(data(c), "data"));
      if (at(data(c), "eof").Bool()) return text(data(c), "sha256");
    }
  };
  std::string a, b;
  std::thread t([&] { a = downloadAll(1); });
  b = downloadAll(2);
  t.join();
  EXPECT_EQ(a, sha(content));
  EXPECT_EQ(b, sha(content));
  EXPECT_EQ(rig.fake->Overlaps(), 0);
}

TEST(ListDirTest, SortedWithParentAndProtection) {
  sessionRig rig;
  rig.fake->AddFile("C:\\ProgramData\\b.txt", "12345");
  rig.fake->AddFile("C:\\ProgramData\\A.txt", "1");
  rig.fake->AddDir("C:\\ProgramData\\zeta");
  rig.fake->AddLink("C:\\ProgramData\\link", "C:\\Users", true);
  rig.fake->SetAttributes("C:\\ProgramData\\A.txt", 1 | 2 | 32);
  const Value v = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\ProgramData"})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const Value& d = data(v);
  EXPECT_EQ(text(d, "path"), "C:\\ProgramData");
  EXPECT_EQ(text(d, "parent"), "C:\\");
  EXPECT_EQ(num(d, "total"), 5);
  EXPECT_TRUE(at(d, "nextOffset").IsNull());
  EXPECT_FALSE(at(d, "truncated").Bool());
  std::vector<std::string> names;
  for (const auto& e : at(d, "entries").Elements()) names.push_back(text(e, "name"));
  // Folders first (a link to a folder sorts among the files), then by lower-case name.
  EXPECT_EQ(names, (std::vector<std::string>{"Tovrane", "zeta", "A.txt", "b.txt", "link"}));
  const auto& entries = at(d, "entries").Elements();
  EXPECT_TRUE(at(entries[0], "protected").Bool());
  EXPECT_EQ(entries[1].Find("protected"), nullptr);
  EXPECT_EQ(contract::Write(entries[2], {.sorted_keys = true}),
            R"({"attributes":["readonly","hidden","archive"],"dir":false,"link":false,)"
            R"("modified":"2023-11-14T22:13:20Z","name":"A.txt","size":1})");
  EXPECT_TRUE(at(entries[4], "link").Bool());
  EXPECT_TRUE(at(entries[4], "dir").Bool());

  const Value root = rig.call(R"({"op":"list_dir","id":1,"path":"C:"})");
  EXPECT_TRUE(at(data(root), "parent").IsNull());
  const Value inside = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\ProgramData\\Tovrane"})");
  EXPECT_EQ(code(inside), "protected_path");
  rig.fake->AddLink("C:\\Users\\bob\\into", "C:\\PROGRAMDATA\\tovrane", true);
  EXPECT_EQ(code(rig.call(R"({"op":"list_dir","id":1,"path":"C:\\Users\\bob\\into"})")), "protected_path");
}

// Each entry is shown as the folder that was read holds it: a file put in
// its place meanwhile, under the same name, is not what the listing says.
TEST(ListDirTest, EntriesAreThoseOfTheFolderThatWasRead) {
  sessionRig rig;
  rig.fake->AddDir("C:\\Users\\bob\\docs");
  rig.fake->AddFile("C:\\Users\\bob\\docs\\a.txt", "123");
  rig.fake->AfterReadDir = [&] {
    rig.fake->AfterReadDir = nullptr;
    rig.fake->AddFile("C:\\Users\\bob\\docs\\a.txt", "another file altogether");
    rig.fake->SetAttributes("C:\\Users\\bob\\docs\\a.txt", 2);
  };
  const Value v = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\Users\\bob\\docs"})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const auto& entries = at(data(v), "entries").Elements();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(num(entries[0], "size"), 3);
  EXPECT_EQ(contract::Write(at(entries[0], "attributes")), "[]");
}

TEST(ListDirTest, PagesWithinTheBudget) {
  sessionRig rig;
  rig.fake->AddDir("C:\\Big");
  constexpr int kCount = 12000;
  std::set<std::string> want;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "entry-" + std::string(40, 'x') + "-" + std::to_string(100000 + i) + ".dat";
    rig.fake->AddFile("C:\\Big\\" + name, "");
    want.insert(name);
  }
  std::vector<std::string> seen;
  std::int64_t offset = 0;
  int pages = 0;
  while (true) {
    const Value v = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\Big","offset":)" + std::to_string(offset) + "}");
    ASSERT_TRUE(ok(v));
    ++pages;
    const auto& entries = at(data(v), "entries").Elements();
    std::size_t bytes = 0;
    for (const auto& e : entries) {
      bytes += contract::Write(e, {.sorted_keys = true}).size() + 1;
      seen.push_back(text(e, "name"));
    }
    EXPECT_LE(bytes, 40960u);
    EXPECT_LE(entries.size(), 5000u);
    EXPECT_EQ(num(data(v), "offset"), offset);
    EXPECT_EQ(num(data(v), "total"), kCount);
    if (at(data(v), "nextOffset").IsNull()) {
      EXPECT_FALSE(at(data(v), "truncated").Bool());
      break;
    }
    EXPECT_TRUE(at(data(v), "truncated").Bool());
    offset = num(data(v), "nextOffset");
    ASSERT_LT(pages, 1000);
  }
  EXPECT_GT(pages, 3);
  EXPECT_EQ(seen, std::vector<std::string>(want.begin(), want.end()));
  // An offset past the end lists from the start.
  const Value v = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\Big","offset":99999})");
  EXPECT_EQ(num(data(v), "offset"), 0);
}

TEST(ListDirTest, AReplySizeUnderTheReserveListsOneEntryAPage) {
  // The reserve is 8,192 bytes; below it the budget is none, not a wrapped one.
  sessionRig rig(32768, 100);
  rig.fake->AddDir("C:\\Few");
  for (std::string_view name : {"a", "b", "c"}) rig.fake->AddFile("C:\\Few\\" + std::string(name), "x");
  std::vector<std::string> seen;
  std::int64_t offset = 0;
  for (int page = 0; page < 3; ++page) {
    const Value v = rig.call(R"({"op":"list_dir","id":1,"path":"C:\\Few","offset":)" + std::to_string(offset) + "}");
    ASSERT_TRUE(ok(v));
    const auto& entries = at(data(v), "entries").Elements();
    ASSERT_EQ(entries.size(), 1u) << contract::Write(v);
    seen.push_back(text(entries[0], "name"));
    EXPECT_EQ(at(data(v), "nextOffset").IsNull(), page == 2);
    offset = num(data(v), "nextOffset");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UploadTest, DeviceNamesAreRefusedAsThePathRulesRefuseThem) {
  // A name the path rules refuse could be made but never opened again.
  sessionRig rig;
  for (std::string name :
       {"con .txt", "COM\xc2\xb9.txt", "conin$", "CONOUT$.log", "lpt\xc2\xb3", "nul", "Aux.tar.gz"}) {
    const std::string want = base::Quote(name) + " is a reserved device name";
    Value v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":)" + q(name) +
                       R"(,"size":1,"overwrite":false})");
    EXPECT_EQ(code(v), "invalid_request") << name;
    EXPECT_EQ(text(v, "message"), want) << name;
    v = rig.call(R"({"op":"mkdir","id":1,"folder":"C:\\Users\\bob","name":)" + q(name) + R"(,"confirm":true})");
    EXPECT_EQ(text(v, "message"), want) << name;
    v = rig.call(R"({"op":"download_open","id":1,"path":)" + q("C:\\Users\\bob\\" + name) + "}");
    EXPECT_EQ(code(v), "invalid_path") << name;
    EXPECT_EQ(text(v, "message"), want) << name;
  }
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  // Names that only look like one are made.
  for (std::string name : {"con-notes.txt", "COM10", "lpt0.log", "conin", "nul$"}) {
    const std::int64_t id = uploadOpen(rig, name, 1, false);
    ASSERT_GT(id, 0) << name;
    EXPECT_TRUE(ok(upload(rig, id, "x"))) << name;
  }
}

TEST(FolderTest, MkdirDeleteRename) {
  sessionRig rig;
  Value v = rig.call(R"({"op":"mkdir","id":1,"folder":"c:\\users\\bob","name":"New","confirm":true})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(text(data(v), "path"), "C:\\Users\\bob\\New");
  EXPECT_TRUE(rig.fake->Exists("C:\\Users\\bob\\New"));
  v = rig.call(R"({"op":"mkdir","id":1,"folder":"C:\\Users\\bob","name":"new","confirm":true})");
  EXPECT_EQ(code(v), "exists");
  v = rig.call(R"({"op":"mkdir","id":1,"folder":"C:\\ProgramData\\Tovrane","name":"x","confirm":true})");
  EXPECT_EQ(code(v), "protected_path");

  rig.fake->AddFile("C:\\Users\\bob\\New\\inside", "x");
  v = rig.call(R"({"op":"delete","id":1,"path":"C:\\Users\\bob\\New","confirm":true})");
  EXPECT_EQ(code(v), "not_empty");
  v = rig.call(R"({"op":"rename","id":1,"path":"C:\\Users\\bob\\New\\inside","newName":"out","confirm":true})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(text(data(v), "from"), "C:\\Users\\bob\\New\\inside");
  EXPECT_EQ(text(data(v), "path"), "C:\\Users\\bob\\New\\out");
  v = rig.call(R"({"op":"rename","id":1,"path":"C:\\Users\\bob\\New\\out","newName":"OUT","confirm":true})");
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(text(v, "message"), "OUT is already there.");
  v = rig.call(R"({"op":"delete","id":1,"path":"C:\\Users","confirm":true})");
  EXPECT_EQ(code(v), "protected_path");
  EXPECT_EQ(text(v, "message"), "This is a system folder and cannot be deleted or renamed.");

  // Deleting a junction removes the junction, not what it leads to.
  rig.fake->AddLink("C:\\Users\\bob\\junction", "C:\\Users\\bob\\New", true);
  v = rig.call(R"({"op":"delete","id":1,"path":"C:\\Users\\bob\\junction","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(text(data(v), "path"), "C:\\Users\\bob\\junction");
  EXPECT_FALSE(rig.fake->Exists("C:\\Users\\bob\\junction"));
  EXPECT_TRUE(rig.fake->Exists("C:\\Users\\bob\\New\\out"));
}

}  // namespace
}  // namespace fernlight::remotetools
