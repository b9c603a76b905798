// The screen media of the Windows program: the platform that makes the hub's
// sources, encoders and injector, and the media factory the driver calls.
#pragma once

#include <memory>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/session/media.h"
#include "internal/base/log.h"

namespace fernlight::app {

std::shared_ptr<mediaPlatform> windowsMedia(base::Logger log);

// Makes the Windows clipboard and the hub for each start of media. Files are not
// part of this build, so the hub is made without a file host.
MediaFactory windowsMediaFactory(base::Logger log);

}  // namespace fernlight::app
