// The screen media of a build without the viewer media link: the session runs and
// ends as usual, but nothing of the screen is shared, and each viewer that offers a
// connection is told goodbye at once instead of waiting for an answer.
#pragma once

#include "cmd/kt-fernlight/session/media.h"
#include "internal/base/log.h"

namespace fernlight::app {

MediaFactory unavailableMedia(base::Logger log);

}  // namespace fernlight::app
