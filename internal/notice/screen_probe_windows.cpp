#include "internal/notice/screen_probe_windows.h"

#include <cstdio>
#include <cstdlib>

#include "internal/win/gdi_windows.h"

namespace fernlight::notice {
namespace {

std::uint32_t crcTable[256];

void initCRC() {
  static bool done = false;
  if (done) return;
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crcTable[n] = c;
  }
  done = true;
}

std::uint32_t crc(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, std::uint32_t(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  be32(out, crc(body));
}

}  // namespace

std::uint32_t Screenshot::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  return Pixels[std::size_t(y) * std::size_t(Width) + std::size_t(x)];
}

bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int sh : {0, 8, 16}) {
    const int d = int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

bool Screenshot::Has(const RECT& r, std::uint32_t rgb, int tolerance) const {
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (Near(At(x, y), rgb, tolerance)) return true;
    }
  }
  return false;
}

int Screenshot::CountDarker(const RECT& r, int luminance) const {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const std::uint32_t p = At(x, y);
      const int l = (int((p >> 16) & 0xFF) * 3 + int((p >> 8) & 0xFF) * 6 + int(p & 0xFF)) / 10;
      if (l < luminance) ++n;
    }
  }
  return n;
}

Screenshot GrabScreen() {
  Screenshot s;
  s.Width = GetSystemMetrics(SM_CXSCREEN);
  s.Height = GetSystemMetrics(SM_CYSCREEN);
  const win::WindowDC screen(nullptr);
  const win::MemoryDC mem(CreateCompatibleDC(screen.Get()));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = s.Width;
  bi.bmiHeader.biHeight = -s.Height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  const win::GdiObject<HBITMAP> bmp(CreateDIBSection(screen.Get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bmp || !bits) return Screenshot{};
  const win::Selection selected(mem.Get(), bmp.Get());
  BitBlt(mem.Get(), 0, 0, s.Width, s.Height, screen.Get(), 0, 0, SRCCOPY | CAPTUREBLT);
  GdiFlush();
  const auto* p = static_cast<const std::uint32_t*>(bits);
  s.Pixels.assign(p, p + std::size_t(s.Width) * std::size_t(s.Height));
  for (auto& px : s.Pixels) px &= 0xFFFFFF;
  return s;
}

std::string SavePNG(const Screenshot& s, std::string_view name) {
  initCRC();
  std::string dir;
  if (const char* a = std::getenv("FERNLIGHT_ARTIFACTS"); a && *a) {
    dir = a;
  } else {
    char tmp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, tmp);
    dir = tmp;
  }
  CreateDirectoryA(dir.c_str(), nullptr);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  const std::string path = dir + std::string(name) + ".png";

  // Raw rows, each with filter byte 0, in stored deflate blocks.
  std::string raw;
  raw.reserve(std::size_t(s.Height) * (1 + 3 * std::size_t(s.Width)));
  for (int y = 0; y < s.Height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < s.Width; ++x) {
      const std::uint32_t p = s.At(x, y);
      raw.push_back(char((p >> 16) & 0xFF));
      raw.push_back(char((p >> 8) & 0xFF));
      raw.push_back(char(p & 0xFF));
    }
  }
  std::string z("\x78\x01", 2);
  for (std::size_t off = 0; off < raw.size() || off == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
    const bool last = off + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(char(n & 0xFF));
    z.push_back(char(n >> 8));
    z.push_back(char(~n & 0xFF));
    z.push_back(char((~n >> 8) & 0xFF));
    z.append(raw, off, n);
    off += n;
    if (last) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, std::uint32_t(s.Width));
  be32(ihdr, std::uint32_t(s.Height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  }
  return path;
}

bool WaitUntil(const std::function<bool()>& cond, DWORD limitMs) {
  const ULONGLONG end = GetTickCount64() + limitMs;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (cond()) return true;
    if (GetTickCount64() >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

namespace {

INPUT absoluteMouse(int x, int y, DWORD flags) {
  const int w = GetSystemMetrics(SM_CXSCREEN) - 1, h = GetSystemMetrics(SM_CYSCREEN) - 1;
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = LONG((x * 65535 + w / 2) / w);
  in.mi.dy = LONG((y * 65535 + h / 2) / h);
  in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  return in;
}

}  // namespace

void MoveTo(int x, int y) {
  INPUT in = absoluteMouse(x, y, 0);
  SendInput(1, &in, sizeof(INPUT));
}

void ClickAt(int x, int y) {
  MoveTo(x, y);
  // On a busy machine Wine may still apply an older pointer position from the X
  // server after the move, and a press without a position would land there: wait
  // for the cursor, and give the press and the release the position too.
  WaitUntil(
      [&] {
        POINT p{};
        return GetCursorPos(&p) && std::abs(p.x - x) <= 1 && std::abs(p.y - y) <= 1;
      },
      5000);
  INPUT in[2] = {absoluteMouse(x, y, MOUSEEVENTF_LEFTDOWN), absoluteMouse(x, y, MOUSEEVENTF_LEFTUP)};
  SendInput(2, in, sizeof(INPUT));
}

}  // namespace fernlight::notice
