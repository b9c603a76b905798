#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {

const base::Error ErrBadRequest = base::NewError("bad request");
const base::Error ErrUnsupported =
    base::NewError("remote tools are only available on Windows and macOS in this release");

namespace {

class badRequest final : public base::ErrorBase {
 public:
  explicit badRequest(std::string sentence) : sentence_(std::move(sentence)) {}
  std::string Text() const override { return "bad request: " + sentence_; }
  const base::Error* Cause() const override { return &ErrBadRequest; }

 private:
  std::string sentence_;
};

template <class T>
const T* findIn(const base::Error& err) {
  for (const base::Error* e = &err; e && *e; e = e->Get()->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e->Get())) return t;
  }
  return nullptr;
}

}  // namespace

base::Error NewCodedError(std::string code, std::string msg) {
  return base::Error(std::make_shared<CodedError>(std::move(code), std::move(msg)));
}

std::string SysError::Text() const {
  std::string out = Op;
  if (!Path.empty()) out += " " + Path;
  return out + ": " + Msg;
}

SysKind KindOfWinCode(std::uint32_t code) {
  switch (code) {
    case 2:
    case 3:
    case 53: return SysKind::notExist;
    case 5: return SysKind::permission;
    case 80:
    case 145:
    case 183: return SysKind::exists;
    default: return SysKind::other;
  }
}

base::Error NewSysError(std::string op, std::string path, std::string msg, std::uint32_t winCode, SysKind kind) {
  if (kind == SysKind::other) kind = KindOfWinCode(winCode);
  return base::Error(std::make_shared<SysError>(std::move(op), std::move(path), std::move(msg), winCode, kind));
}

bool IsNotExist(const base::Error& err) {
  const SysError* s = findIn<SysError>(err);
  return s && s->Kind == SysKind::notExist;
}

base::Error badf(std::string sentence) { return base::Error(std::make_shared<badRequest>(std::move(sentence))); }

std::string stripBadRequest(std::string text) {
  constexpr std::string_view prefix = "bad request: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

std::string platformCode(const base::Error& err) {
  const SysError* s = findIn<SysError>(err);
  if (!s) return {};
  switch (s->WinCode) {
    case 32:
    case 33: return "file_in_use";
    case 39:
    case 112: return "insufficient_storage";
    default: return {};
  }
}

std::string codeOf(const base::Error& err) {
  if (const Coded* c = findIn<Coded>(err)) return c->Code();
  if (std::string code = platformCode(err); !code.empty()) return code;
  if (err.Is(ErrUnsupported)) return "unsupported";
  if (const SysError* s = findIn<SysError>(err)) {
    switch (s->Kind) {
      case SysKind::notExist: return "not_found";
      case SysKind::permission: return "access_denied";
      case SysKind::exists: return "exists";
      case SysKind::timeout: return "timed_out";
      case SysKind::other: break;
    }
  }
  return "failed";
}

}  // namespace fernlight::remotetools
