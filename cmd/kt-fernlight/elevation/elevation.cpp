#include "cmd/kt-fernlight/elevation/elevation.h"

namespace fernlight::app {

const base::Error errNotAllowed = base::NewError("the person did not allow it");

}  // namespace fernlight::app
