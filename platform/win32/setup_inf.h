#pragma once
// A small, strict reader of INF files: sections of lines, each line an
// optional key and comma-separated fields, with %string% substitution from
// [Strings]. Errors are SetupAPI's.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::win32::inf {

struct Line {
    bool HasKey = false;
    std::wstring Key;
    std::vector<std::wstring> Fields;
};

struct Section {
    std::wstring Name;
    std::vector<Line> Lines;
};

class File {
public:
    // Reads and parses the file (a host path); 0 or a Win32 error.
    DWORD Load(const std::string& Path);
    // The same from text already read.
    DWORD Parse(std::string_view Bytes);

    // Sections and keys compare without regard to letter case.
    const Section* Find(std::wstring_view Name) const;
    // The first field of the first line with the key; nothing when the
    // section or the key is missing.
    std::optional<std::wstring> Value(std::wstring_view Section, std::wstring_view Key) const;
    // Every line with the key.
    std::vector<const Line*> Lines(std::wstring_view Section, std::wstring_view Key) const;

    const std::string& Bytes() const { return m_Bytes; }

private:
    std::string m_Bytes;
    std::vector<Section> m_Sections;
};

bool EqualNoCase(std::wstring_view A, std::wstring_view B);

// The parts of an INF that install a driver for one hardware id.
struct DriverInstall {
    std::wstring InstallSection; // decorated as chosen
    std::vector<std::wstring> Files; // file names the install copies
    std::wstring ServiceName;
    std::wstring ImageName; // the file name of the service binary
    DWORD StartType = 3;
    DWORD ErrorControl = 1;
};
// Finds the driver the INF offers for the hardware id on this machine's
// platform (NTamd64): 0, ERROR_NO_DRIVER_SELECTED when it offers none, or
// ERROR_SECTION_NOT_FOUND / ERROR_LINE_NOT_FOUND for an incomplete INF.
DWORD FindDriver(const File& Inf, std::wstring_view HardwareId, DriverInstall& Out);

// The INF's style from its [Version] signature: INF_STYLE_WIN4, or 0 for
// a file without one.
DWORD Style(const File& Inf);

} // namespace standin::win32::inf
