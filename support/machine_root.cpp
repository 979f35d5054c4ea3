/*
 * Gives a test a fresh temporary folder that is removed, with all it holds, when the object goes,
 * and for the life of a TempMachineRoot points the store's machine root at such a folder, putting
 * the earlier root back afterwards.
 */
#include "tssupport/machine_root.h"

#include <standin/store.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tsrtest {

TempFolder::TempFolder(const std::string& Prefix)
{
    // mkdtemp rewrites the six X characters in place, so after the call pattern holds the name of
    // the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    m_Path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
}

// m_Previous is taken in the initializer list, before SetMachineRoot below changes the root it
// reads.
TempMachineRoot::TempMachineRoot(const std::string& Prefix)
    : m_Previous(standin::store::MachineRoot()), m_Folder(Prefix)
{
    standin::store::SetMachineRoot(m_Folder.Path());
}

TempMachineRoot::~TempMachineRoot()
{
    // Before the folder goes: no connection stays open on a removed file.
    standin::store::SetMachineRoot(m_Previous);
}

} // namespace tsrtest
