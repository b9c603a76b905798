// The file panel's remote-tools host and starting folders on Windows.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/log.h"
#include "internal/remotetools/protocol/session.h"
#include "internal/sessiondata/handler.h"

namespace fernlight::sessiondata {

// The host of this program: the Windows file system and the default rules, with
// the agent's own folder under ProgramData out of reach.
std::shared_ptr<const remotetools::Host> NewFernlightFileHost(base::Logger log);
// With exeFolderReadOnly, the running executable's folder may be read but not
// changed.
std::shared_ptr<const remotetools::Host> newFileHost(base::Logger log, bool exeFolderReadOnly);

// The signed-in user's Desktop, Downloads and Documents that exist.
std::vector<Place> UserPlaces();

}  // namespace fernlight::sessiondata
