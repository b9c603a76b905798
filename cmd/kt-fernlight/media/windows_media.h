// The screen media of the Windows program: the platform that makes the hub's
// sources, encoders and injector, and the media factory the driver calls.
#pragma once

#include <memory>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/session/media.h"
#include "internal/base/log.h"

namespace fernlight::app {

std::shared_ptr<mediaPlatform> windowsMedia(base::Logger log);

// Makes the Windows clipboard, the file panel's host and the hub for each start
// of media.
MediaFactory windowsMediaFactory(base::Logger log);

}  // namespace fernlight::app
