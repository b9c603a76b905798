// What was opened is judged, not only the path that was asked for: a folder
// swapped for a junction between the judgement and the open; and the upload's
// end through its own handle.
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/faulty_digest.h"
#include "internal/base/sha256.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

TEST(OpenedPathsTest, AFolderSwappedForAJunctionBeforeTheOpen) {
  struct {
    std::string name;
    std::string request;
    std::string code;
  } cases[] = {
      {"download", R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\Docs\\report.txt"})", "protected_path"},
      {"listing", R"({"op":"list_dir","id":1,"path":"C:\\Users\\bob\\Docs"})", "protected_path"},
      {"upload",
       R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob\\Docs","name":"x.txt","size":1,)"
       R"("overwrite":false})",
       "path_changed"},
      {"mkdir", R"({"op":"mkdir","id":1,"folder":"C:\\Users\\bob\\Docs","name":"new","confirm":true})", "path_changed"},
  };
  for (const auto& c : cases) {
    sessionRig rig;
    rig.fake->AddDir("C:\\Users\\bob\\Docs");
    rig.fake->AddFile("C:\\Users\\bob\\Docs\\report.txt", "mine");
    rig.fake->AddFile("C:\\ProgramData\\Tovrane\\report.txt", "secret");
    int swaps = 0;
    rig.fake->BeforeOpen = [&] {
      if (swaps++ == 0) rig.fake->AddLink("C:\\Users\\bob\\Docs", "C:\\ProgramData\\Tovrane", true);
    };
    const Value v = rig.call(c.request);
    EXPECT_EQ(code(v), c.code) << c.name << ": " << contract::Write(v);
    EXPECT_EQ(rig.fake->OpenFiles(), 0) << c.name;
    EXPECT_TRUE(rig.fake->TempFiles().empty()) << c.name;
    EXPECT_FALSE(rig.fake->Exists("C:\\ProgramData\\Tovrane\\new")) << c.name;
    EXPECT_EQ(swaps, 1) << c.name;
  }
}

TEST(OpenedPathsTest, AnUploadThatCannotBeShownIsNotDone) {
  sessionRig rig;
  Value v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"a.txt","size":3,)"
                     R"("overwrite":false})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string id = std::to_string(num(data(v), "transferId"));
  ASSERT_TRUE(ok(rig.call(R"({"op":"upload_chunk","id":2,"transferId":)" + id + R"(,"offset":0,"data":")" +
                          base::EncodeBase64("abc") + R"("})")));
  rig.fake->RevealFails = 5;
  v = rig.call(R"({"op":"upload_finish","id":3,"transferId":)" + id + R"(,"sha256":")" + sha("abc") + R"("})");
  EXPECT_FALSE(ok(v)) << contract::Write(v);
  EXPECT_FALSE(rig.fake->Exists("C:\\Users\\bob\\a.txt"));
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(OpenedPathsTest, TheUploadedFileIsShown) {
  sessionRig rig;
  Value v = rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"a.txt","size":3,)"
                     R"("overwrite":false})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string id = std::to_string(num(data(v), "transferId"));
  ASSERT_TRUE(ok(rig.call(R"({"op":"upload_chunk","id":2,"transferId":)" + id + R"(,"offset":0,"data":")" +
                          base::EncodeBase64("abc") + R"("})")));
  v = rig.call(R"({"op":"upload_finish","id":3,"transferId":)" + id + R"(,"sha256":")" + sha("abc") + R"("})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  auto info = rig.fake->Lstat("C:\\Users\\bob\\a.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->WinAttributes & 2u, 0u);
  EXPECT_EQ(rig.fake->Content("C:\\Users\\bob\\a.txt"), "abc");
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

// The tests' failing digest fails as Sha256's does when its update fails.
TEST(Sha256Test, AFailedUpdateIsAnError) {
  base::FaultyDigest h;
  EXPECT_FALSE(h.Add("abc"));
  h.Fail();
  EXPECT_FALSE(h.Add(""));
  const base::Error err = h.Add("abc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the SHA-256 of the file could not be computed");
  EXPECT_TRUE(h.Copy()->Add("abc")) << "a copy of a failed digest is no better";
  EXPECT_TRUE(base::FailingHasher()()->Add("abc"));
  EXPECT_EQ(base::Sha256Hasher()()->Hex(), sha(""));
}

}  // namespace
}  // namespace fernlight::remotetools
