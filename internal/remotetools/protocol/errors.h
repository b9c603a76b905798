// The errors of the remote tools and the one mapping from an error to the code
// word a reply carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::remotetools {

// Every validation error wraps this one ("bad request").
extern const base::Error ErrBadRequest;
// What a host without the operation answers ("unsupported").
extern const base::Error ErrUnsupported;

// An error that names its own reply code.
class Coded {
 public:
  virtual ~Coded() = default;
  virtual std::string Code() const = 0;
};

// An error with its reply code and the sentence for the technician.
class CodedError final : public base::ErrorBase, public Coded {
 public:
  CodedError(std::string code, std::string msg) : C(std::move(code)), Msg(std::move(msg)) {}
  std::string Text() const override { return Msg; }
  std::string Code() const override { return C; }

  std::string C;
  std::string Msg;
};
base::Error NewCodedError(std::string code, std::string msg);

// What kind of failure a platform call met, where the system says.
enum class SysKind : std::uint8_t { other, notExist, permission, exists, timeout };

// A failed platform call: the operation, the path and the system's message,
// with the Windows error number where there is one.
class SysError final : public base::ErrorBase {
 public:
  SysError(std::string op, std::string path, std::string msg, std::uint32_t winCode, SysKind kind)
      : Op(std::move(op)), Path(std::move(path)), Msg(std::move(msg)), WinCode(winCode), Kind(kind) {}
  // "open C:\x: The system cannot find the file specified."
  std::string Text() const override;

  std::string Op;
  std::string Path;
  std::string Msg;
  std::uint32_t WinCode = 0;
  SysKind Kind = SysKind::other;
};
base::Error NewSysError(std::string op, std::string path, std::string msg, std::uint32_t winCode,
                        SysKind kind = SysKind::other);
// The kind the Windows error numbers stand for.
SysKind KindOfWinCode(std::uint32_t code);
// Whether err is a failure that means nothing is there.
bool IsNotExist(const base::Error& err);

// A validation error: "bad request: " and the formatted sentence.
base::Error badf(std::string sentence);
// The sentence of an error without a leading "bad request: ".
std::string stripBadRequest(std::string text);

// "file_in_use" and "insufficient_storage" from the Windows error numbers in
// the chain, else empty.
std::string platformCode(const base::Error& err);
// The reply code of an error (first match wins): its own code, the platform
// code, "unsupported", "not_found", "access_denied", "exists", "timed_out",
// else "failed".
std::string codeOf(const base::Error& err);

}  // namespace fernlight::remotetools
