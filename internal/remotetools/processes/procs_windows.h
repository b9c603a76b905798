// The Windows forms of the process and service operations
// (processes_windows.cpp, services_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/processes/processes.h"

namespace fernlight::remotetools {

base::Result<std::vector<Process>> WinProcesses();
base::Error WinKillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime);
base::Result<std::vector<Service>> WinServices();
base::Error WinControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit);
base::Error WinSetStartType(std::string_view name, std::string_view startType);

}  // namespace fernlight::remotetools
