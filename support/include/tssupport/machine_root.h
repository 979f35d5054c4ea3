#pragma once
// Temporary folders for tests, and a machine root of a test's own: a fresh
// folder that the stand-in uses as the machine root (the registry database
// lives in it) while the object lives. Nothing is shared between tests.
#include <string>

namespace tsrtest {

// A new empty folder under the temporary directory, named Prefix-XXXXXX,
// removed with everything in it at the end. Throws std::runtime_error when
// it cannot be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& Prefix = "tessora");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

// Sets a TempFolder as the machine root; at the end sets the root back to
// the one before (which closes this root's database) and removes the folder.
class TempMachineRoot {
public:
    explicit TempMachineRoot(const std::string& Prefix = "tessora-root");
    ~TempMachineRoot();
    TempMachineRoot(const TempMachineRoot&) = delete;
    TempMachineRoot& operator=(const TempMachineRoot&) = delete;

    const std::string& Path() const { return m_Folder.Path(); }

private:
    std::string m_Previous;
    TempFolder m_Folder;
};

} // namespace tsrtest
