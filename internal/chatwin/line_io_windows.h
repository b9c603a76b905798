// Pipe ends of the host line protocol by their system handles.
#pragma once

#include <windows.h>

#include <memory>

#include "internal/chatwin/line_io.h"
#include "internal/win/owned_windows.h"

namespace fernlight::chatwin {

// Reads from h; a broken pipe is the end of the stream.
std::unique_ptr<ByteSource> HandleSource(win::Handle h);
// Writes to h; Close closes the handle.
std::unique_ptr<ByteSink> HandleSink(win::Handle h);

}  // namespace fernlight::chatwin
