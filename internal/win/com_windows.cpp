#include "internal/win/com_windows.h"

namespace fernlight::win {

base::Result<ComApartment> ComApartment::Enter(DWORD coinit) {
  const HRESULT hr = CoInitializeEx(nullptr, coinit);
  // S_FALSE: in that kind of apartment already, and counted once more.
  if (hr == S_OK || hr == S_FALSE) return ComApartment(true);
  if (hr == RPC_E_CHANGED_MODE) return ComApartment(false);
  return base::Fail(HResultFailure("CoInitializeEx", hr));
}

ComApartment::~ComApartment() {
  if (uninitialise_) CoUninitialize();
}

}  // namespace fernlight::win
