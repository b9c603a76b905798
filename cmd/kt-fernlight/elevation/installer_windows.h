// The agent installer on Windows: the site key in a file of its own, Windows
// PowerShell started through the shell's "runas" verb, and its exit code awaited.
#pragma once

#include <string_view>
#include <utility>

#include "cmd/kt-fernlight/elevation/installer.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace fernlight::app {

class windowsInstaller final : public Installer {
 public:
  explicit windowsInstaller(base::Logger log) : log_(std::move(log)) {}
  base::Error Install(const base::Context& ctx, std::string_view scriptURL, std::string_view siteKey) override;

 private:
  base::Logger log_;
};

}  // namespace fernlight::app
