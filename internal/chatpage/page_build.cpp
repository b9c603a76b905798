// Build step: inlines the chat page and computes its policy's hashes (SourceHash)
// over the very texts that are inlined, then writes them as a C++ source of
// built-in files and the finished document beside it.
//   page_build SOURCE_DIR OUT.cpp OUT.html
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/chatpage/chatpage.h"
#include "internal/chatpage/page_fill.h"

namespace {

using namespace fernlight::chatpage;
using fernlight::base::EncodeBase64;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "page_build: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeBytes(std::ostream& out, const std::string& name, std::string_view bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << int(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "0};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: page_build SOURCE_DIR FONTS_DIR OUT.cpp OUT.html\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string fontsDir = argv[2];
  struct file {
    std::string name;
    bool text;
    std::string data;
  };
  std::vector<file> files = {
      {"session.html", true, {}},
      {"session.css", true, {}},
      {"session.js", true, {}},
      {"fonts/Inter-Regular.woff2", false, {}},
      {"fonts/Inter-SemiBold.woff2", false, {}},
      {"fonts/OFL.txt", true, {}},
  };
  for (auto& f : files) {
    // The fonts are made at build time from the system's copy, not kept with the page.
    f.data = f.name.starts_with("fonts/") ? readFile(fontsDir + "/" + f.name.substr(6)) : readFile(dir + "/" + f.name);
    if (f.text) f.data = normaliseLineEnds(f.data);
  }
  auto get = [&](std::string_view name) -> const std::string& {
    for (const auto& f : files)
      if (f.name == name) return f.data;
    std::exit(1);
  };

  const std::string css = pageCSSFrom(EncodeBase64(get("fonts/Inter-Regular.woff2")),
                                      EncodeBase64(get("fonts/Inter-SemiBold.woff2")), get("session.css"));
  const std::string& js = get("session.js");
  const std::string policy = policyFrom(SourceHash(js), SourceHash(css));
  const std::string html =
      fillPlaceholders(get("session.html"), {{"{{CSP}}", policy}, {"{{CSS}}", css}, {"{{JS}}", js}});

  std::ofstream out(argv[3], std::ios::binary);
  out << "// Made by page_build from internal/chatpage/page; not to be edited.\n"
         "#include \"internal/chatpage/built.h\"\n\n"
         "namespace fernlight::chatpage {\n\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) writeBytes(out, "file" + std::to_string(i), files[i].data);
  writeBytes(out, "css", css);
  writeBytes(out, "policy", policy);
  writeBytes(out, "html", html);
  out << "\ntemplate <std::size_t N>\nconstexpr std::string_view view(const unsigned char (&a)[N]) {\n"
         "  return std::string_view(reinterpret_cast<const char*>(a), N - 1);\n}\n\n}  // namespace\n\n"
         "const builtFile kBuiltFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) out << "    {\"" << files[i].name << "\", view(file" << i << ")},\n";
  out << "};\nconst std::size_t kBuiltFileCount = " << files.size()
      << ";\n"
         "const std::string_view kBuiltCSS = view(css);\n"
         "const std::string_view kBuiltPolicy = view(policy);\n"
         "const std::string_view kBuiltHTML = view(html);\n\n"
         "}  // namespace fernlight::chatpage\n";
  if (!out.flush()) return 1;
  std::ofstream page(argv[4], std::ios::binary);
  page << html;
  return page.flush() ? 0 : 1;
}
