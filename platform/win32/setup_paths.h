#pragma once
// Where the set-up functions keep things on the host's files.
#include <string>
#include <string_view>

namespace standin::win32 {

// A path as the host names it: backslashes become slashes.
std::string HostPath(std::wstring_view Path);
// The machine's Windows directory (<root>/Windows) and its INF folder,
// where the driver store keeps its oemNN.inf files.
std::string WindowsFolder();
std::string InfFolder();

} // namespace standin::win32
