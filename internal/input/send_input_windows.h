// The injector of a Windows computer: SendInput, one record per call.
#pragma once

#include "internal/input/gate.h"

namespace fernlight::input {

// Keeps nothing between events; the system procedures are looked up once per
// process.
class SendInputInjector final : public Injector {
 public:
  base::Error Inject(const Event& e) override;
};

}  // namespace fernlight::input
