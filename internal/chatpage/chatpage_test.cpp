#include "internal/chatpage/chatpage.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/base64.h"
#include "internal/chatpage/page_fill.h"

namespace fernlight::chatpage {
namespace {

// The text between the first open and the next close, as the document inlines it.
std::string between(std::string_view doc, std::string_view open, std::string_view close) {
  const auto a = doc.find(open);
  if (a == std::string_view::npos) return {};
  const auto b = doc.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(doc.substr(a + open.size(), b - a - open.size()));
}

TEST(ChatPage, SourceHashIsTheBase64DigestInPolicyQuotes) {
  EXPECT_EQ(SourceHash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(SourceHash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ChatPage, ThePolicyHashesExactlyTheScriptAndStylesheetThatTheDocumentInlines) {
  const std::string_view doc = SessionHTML();
  const std::string script = between(doc, "<script>", "</script>");
  const std::string style = between(doc, "<style>", "</style>");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  EXPECT_EQ(script, read("session.js"));
  EXPECT_EQ(style, pageCSS());
  EXPECT_EQ(SessionPolicy(), policyFrom(SourceHash(script), SourceHash(style)));
  EXPECT_EQ(between(doc, "http-equiv=\"Content-Security-Policy\" content=\"", "\""), SessionPolicy());
  // One script and one stylesheet, and no placeholder left.
  EXPECT_EQ(doc.find("<script", doc.find("<script>") + 1), std::string_view::npos);
  EXPECT_EQ(doc.find("<style", doc.find("<style>") + 1), std::string_view::npos);
  EXPECT_EQ(doc.find("{{"), std::string_view::npos);
}

TEST(ChatPage, ThePolicyAdmitsNothingButItsOwnScriptStyleAndDataFonts) {
  const std::string_view p = SessionPolicy();
  const std::string want = "default-src 'none'; script-src " + SourceHash(read("session.js")) + "; style-src " +
                           SourceHash(pageCSS()) +
                           "; img-src 'none'; connect-src 'none'; font-src data:; media-src 'none'; "
                           "form-action 'none'; frame-src 'none'; base-uri 'none'; object-src 'none'";
  EXPECT_EQ(p, want);
}

TEST(ChatPage, TheStylesheetIsTheFontFacesTheSheetAndTheFontRule) {
  const std::string_view css = pageCSS();
  const std::string head = "@font-face{font-family:Inter;src:url(data:font/woff2;base64," +
                           base::EncodeBase64(read("fonts/Inter-Regular.woff2")) +
                           ") format('woff2');font-weight:400}@font-face{font-family:Inter;src:url(data:font/woff2;"
                           "base64," +
                           base::EncodeBase64(read("fonts/Inter-SemiBold.woff2")) + ") format('woff2');";
  EXPECT_TRUE(css.starts_with(head));
  const std::string tail = "font-weight:600}" + std::string(read("session.css")) +
                           "\nbody{font-family:Inter,\"Segoe UI\",system-ui,sans-serif}";
  EXPECT_TRUE(css.ends_with(tail));
}

TEST(ChatPage, BuiltInFilesHaveOnlyLineFeedsAndTheLicenceTravelsWithTheFonts) {
  for (const char* name : {"session.html", "session.css", "session.js", "fonts/OFL.txt"}) {
    EXPECT_EQ(read(name).find('\r'), std::string_view::npos) << name;
  }
  EXPECT_NE(read("fonts/OFL.txt").find("SIL Open Font License"), std::string_view::npos);
  EXPECT_TRUE(read("fonts/Inter-Regular.woff2").starts_with("wOF2"));
  EXPECT_TRUE(read("fonts/Inter-SemiBold.woff2").starts_with("wOF2"));
}

TEST(ChatPageDeathTest, AFileMissingFromTheBuildStopsTheProgram) {
  EXPECT_DEATH(read("fonts/missing.woff2"), "chat page missing from the build: fonts/missing.woff2");
}

TEST(ChatPageAssembly, LineEndsBecomeLineFeeds) { EXPECT_EQ(normaliseLineEnds("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n"); }

TEST(ChatPageAssembly, PlaceholdersAreFilledInOnePassAndWhatIsPutInIsNotSearchedAgain) {
  EXPECT_EQ(fillPlaceholders("<{{CSP}}|{{CSS}}|{{JS}}|{{JS}}>",
                             {{"{{CSP}}", "p{{JS}}"}, {"{{CSS}}", "{{CSP}}"}, {"{{JS}}", "j"}}),
            "<p{{JS}}|{{CSP}}|j|j>");
  EXPECT_EQ(fillPlaceholders("{{CS{{JS}}", {{"{{JS}}", "x"}}), "{{CSx");
}

}  // namespace
}  // namespace fernlight::chatpage
