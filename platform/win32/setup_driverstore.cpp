// The driver store: packages staged from an INF (the INF kept as
// <Windows>\INF\oemNN.inf beside a record of its original name and files,
// the package's files in the store's repository), a driver installed on the
// devices of a hardware id, INF information and a package removed.
#include "setup_host.h"
#include "setup_inf.h"
#include "setup_paths.h"
#include "win32_private.h"

#include <newdev.h>
#include <setupapi.h>
#include <standin/machine.h>
#include <standin/store.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace standin::win32 {

// Stages a driver package from an INF, installs it on every device whose HardwareID list holds a
// given id, and reads back or removes staged packages. UpdateDriverForPlugAndPlayDevicesW picks an
// oemNN.inf name, reusing one whose INF bytes match. It copies the INF and its files into a
// repository folder named after that name, writes a key=value record beside the oemNN.inf, then
// copies the files to the machine's drivers folder, installs the service and binds each device.
// SetupGetInfInformationW packs path, original name and catalog into version data that
// SetupQueryInfOriginalFileInformationW unpacks. SetupUninstallOEMInfW deletes the oemNN.inf, its
// record and repository, and each driver file no other record lists.
std::wstring GuidText(const GUID& G); // setup_devices.cpp

namespace {

namespace fs = std::filesystem;

// Callers pass the oemNN name without its ".inf", so the files of oem3.inf go in
// FileRepository/oem3.
std::string RepositoryOf(const std::string& OemName)
{
    return WindowsFolder() + "/System32/DriverStore/FileRepository/" + OemName;
}

// What the store remembers of a staged package.
struct PackageRecord {
    std::string OriginalName;    // the INF's file name when it was installed
    std::string OriginalCatalog; // as its [Version] names it
    // Names of the driver's files as the INF lists them, written one per "file=" line; uninstall
    // deletes from the drivers folder those no other record lists.
    std::vector<std::string> Files;
};

// The last four characters (".inf") are swapped for ".pnf", so the record of oem3.inf is
// INF/oem3.pnf.
std::string RecordPath(const std::string& OemName)
{
    return InfFolder() + "/" + OemName.substr(0, OemName.size() - 4) + ".pnf";
}

// Lines without '=' are skipped and unknown keys ignored; a repeated original or catalog key keeps
// the last value, and each file line appends. Out is added to, not cleared. Succeeds only if the
// file opens and yields a non-empty original name, so a missing or foreign .pnf counts as no
// record.
bool ReadRecord(const std::string& OemName, PackageRecord& Out)
{
    std::ifstream in(RecordPath(OemName));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "original")
            Out.OriginalName = value;
        else if (key == "catalog")
            Out.OriginalCatalog = value;
        else if (key == "file")
            Out.Files.push_back(value);
    }
    return !Out.OriginalName.empty();
}

// Rewrites the record whole; success is the stream's state after flushing, so a failed open or
// write reports false.
bool WriteRecord(const std::string& OemName, const PackageRecord& R)
{
    std::ofstream out(RecordPath(OemName), std::ios::trunc);
    out << "original=" << R.OriginalName << "\ncatalog=" << R.OriginalCatalog << "\n";
    for (const auto& f : R.Files)
        out << "file=" << f << "\n";
    return bool(out.flush());
}

// oemNN.inf, NN decimal without leading zeros: the only names the store
// gives, and the only ones it takes back.
bool IsOemName(std::wstring_view Name)
{
    // Eight is the shortest accepted name, "oem" plus one digit plus ".inf"; prefix and suffix
    // match in any letter case.
    if (Name.size() < 8 || !inf::EqualNoCase(Name.substr(0, 3), L"oem") ||
        !inf::EqualNoCase(Name.substr(Name.size() - 4), L".inf"))
        return false;
    const std::wstring_view digits = Name.substr(3, Name.size() - 7);
    // At most five digits, the oem0 to oem99999 range StoreNameFor tries; "oem07.inf" is refused
    // for its leading zero while "oem0.inf" is taken.
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == L'0'))
        return false;
    for (wchar_t c : digits)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

// A file that won't open yields an empty string.
std::string ReadBytes(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies through a new file renamed into place: a running image mapped
// from the old file keeps its pages.
bool CopyInto(const std::string& From, const std::string& To)
{
    std::error_code ec;
    const std::string temporary = To + ".new";
    // On any failure the temporary is removed and To is left as it was.
    fs::copy_file(From, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temporary, To, ec);
    if (ec)
        fs::remove(temporary, ec);
    return !ec;
}

// The package's name in the store: the oemNN.inf already holding the same
// INF, else the first free one.
std::string StoreNameFor(const std::string& InfBytes)
{
    std::error_code ec;
    // Reuses an oemNN.inf that has a readable record and the same bytes as the new INF, so staging
    // one INF twice refreshes one package. A folder that can't be listed gives an empty range with
    // ec set.
    for (const auto& entry : fs::directory_iterator(InfFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        PackageRecord record;
        if (IsOemName(standin::text::WideFromUtf8(name)) && ReadRecord(name, record) && ReadBytes(entry.path().string()) == InfBytes)
            return name;
    }
    // Otherwise the lowest unused number from oem0 up; the empty result after all 100000 names are
    // taken is reported by the caller as ERROR_NOT_ENOUGH_MEMORY.
    for (unsigned n = 0; n < 100000; ++n) {
        const std::string name = "oem" + std::to_string(n) + ".inf";
        if (!fs::exists(InfFolder() + "/" + name, ec))
            return name;
    }
    return {};
}

// Reads the bytes as UTF-16 units, dropping an odd final byte, and stops at an empty string (the
// double NUL) or at the data's end, so unterminated last text is still kept. Example: units
// "a\0bc\0\0" give {"a", "bc"}.
std::vector<std::wstring> MultiSz(const store::Value& V)
{
    std::vector<std::wstring> out;
    std::wstring units(V.Data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(units.data(), V.Data.data(), units.size() * sizeof(WCHAR));
    size_t at = 0;
    while (at < units.size() && units[at] != 0) {
        const size_t end = units.find(L'\0', at);
        out.push_back(units.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (end == std::wstring::npos)
            break;
        at = end + 1;
    }
    return out;
}

// A device without a HardwareID value, or with one of another type, is skipped; each device is
// listed once however many of its entries match, compared in any case.
std::vector<std::wstring> DevicesWithHardwareId(std::wstring_view HardwareId)
{
    std::vector<std::wstring> out;
    for (const auto& node : machine::Devices()) {
        store::Value ids;
        if (!NT_SUCCESS(store::QueryValue(machine::EnumKeyPath(node.InstanceId), L"HardwareID", ids)) ||
            ids.Type != REG_MULTI_SZ)
            continue;
        for (const auto& id : MultiSz(ids))
            if (inf::EqualNoCase(id, HardwareId)) {
                out.push_back(node.InstanceId);
                break;
            }
    }
    return out;
}

// Where SetupGetInfInformationW finds an INF.
bool LocateInf(std::wstring_view Name, DWORD Search, std::string& Path)
{
    // HostPath turns backslashes into slashes, so any name with a folder part is used as given, as
    // is any name the caller marks absolute.
    const std::string given = HostPath(Name);
    std::error_code ec;
    if (Search == INFINFO_INF_NAME_IS_ABSOLUTE || given.find('/') != std::string::npos) {
        Path = given;
        return fs::is_regular_file(Path, ec);
    }
    // Only the two default orders search folders; any other SearchControl finds nothing.
    if (Search != INFINFO_DEFAULT_SEARCH && Search != INFINFO_REVERSE_DEFAULT_SEARCH)
        return false;
    // Default search tries the INF folder before System32; the reverse order swaps them.
    std::vector<std::string> folders = {InfFolder(), WindowsFolder() + "/System32"};
    if (Search == INFINFO_REVERSE_DEFAULT_SEARCH)
        std::swap(folders[0], folders[1]);
    for (const auto& f : folders) {
        Path = f + "/" + given;
        if (fs::is_regular_file(Path, ec))
            return true;
    }
    return false;
}

// SP_INF_INFORMATION's version data as this stand-in lays it out, per INF:
// the INF's path, its original name and its original catalog, each a
// NUL-terminated UTF-16 string.
std::wstring VersionData(const std::string& Path, const inf::File& Inf)
{
    // With no slash, rfind gives npos, which plus one wraps to 0, so the whole path is the name.
    const std::string name = Path.substr(Path.rfind('/') + 1);
    PackageRecord record;
    // Only a path starting with the INF folder and having a readable record reports the recorded
    // original name and catalog; any other INF reports its own file name and [Version]
    // CatalogFile. Example: INF/oem3.inf recorded as foo.inf gives "<path>\0foo.inf\0<catalog>\0".
    const bool stored = Path.rfind(InfFolder() + "/", 0) == 0 && ReadRecord(name, record);
    std::wstring out = standin::text::WideFromUtf8(Path);
    out.push_back(0);
    out += stored ? standin::text::WideFromUtf8(record.OriginalName) : standin::text::WideFromUtf8(name);
    out.push_back(0);
    out += stored ? standin::text::WideFromUtf8(record.OriginalCatalog) : Inf.Value(L"Version", L"CatalogFile").value_or(L"");
    out.push_back(0);
    return out;
}

} // namespace

} // namespace standin::win32

using namespace standin;
using namespace standin::win32;

// All checks run before anything is written: arguments, flags, administrator, INF style, at least
// one matching device, a driver section for the id, and each driver file present beside the INF.
// The reboot flag is cleared first, so it reads FALSE after any failure.
BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                               DWORD InstallFlags, PBOOL bRebootRequired)
{
    (void)hwndParent;
    namespace fs = std::filesystem;
    if (bRebootRequired != nullptr)
        *bRebootRequired = FALSE;
    if (HardwareId == nullptr || *HardwareId == 0 || FullInfPath == nullptr || *FullInfPath == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (InstallFlags & ~DWORD(INSTALLFLAG_BITS))
        return Fail(ERROR_INVALID_FLAGS);
    if (!IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED);

    const std::string infPath = HostPath(FullInfPath);
    inf::File file;
    if (DWORD error = file.Load(infPath))
        return Fail(error);
    if (inf::Style(file) == INF_STYLE_NONE)
        return Fail(ERROR_WRONG_INF_STYLE);
    // With no device carrying the id, the call fails with ERROR_NO_SUCH_DEVINST before the INF's
    // driver section is looked up.
    const std::vector<std::wstring> devices = DevicesWithHardwareId(HardwareId);
    if (devices.empty())
        return Fail(ERROR_NO_SUCH_DEVINST);
    inf::DriverInstall driver;
    if (DWORD error = inf::FindDriver(file, HardwareId, driver))
        return Fail(error);

    // Every file of the package lies beside the INF.
    const std::string source = infPath.substr(0, infPath.rfind('/'));
    std::error_code ec;
    for (const auto& f : driver.Files)
        if (!fs::is_regular_file(source + "/" + standin::text::Utf8FromWide(f), ec))
            return Fail(ERROR_FILE_NOT_FOUND);

    // Staged: the INF under its store name with the record of what it
    // was, the files in the repository.
    fs::create_directories(InfFolder(), ec);
    const std::string oem = StoreNameFor(file.Bytes());
    if (oem.empty())
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // Repository named by the store name without ".inf"; the INF copy inside it keeps its original
    // name.
    const std::string repository = RepositoryOf(oem.substr(0, oem.size() - 4));
    fs::create_directories(repository, ec);
    const std::string original = infPath.substr(infPath.rfind('/') + 1);
    PackageRecord record;
    record.OriginalName = original;
    record.OriginalCatalog = standin::text::Utf8FromWide(file.Value(L"Version", L"CatalogFile").value_or(L""));
    // ec here is from creating the repository. Steps are chained with &&, so after the first
    // failed copy no more are tried, while record.Files is still filled. The oemNN.inf is copied
    // last, only after its record has been written.
    bool staged = !ec && CopyInto(infPath, repository + "/" + original);
    for (const auto& f : driver.Files) {
        const std::string name = standin::text::Utf8FromWide(f);
        record.Files.push_back(name);
        staged = staged && CopyInto(source + "/" + name, repository + "/" + name);
    }
    staged = staged && WriteRecord(oem, record) && CopyInto(infPath, InfFolder() + "/" + oem);
    if (!staged)
        return Fail(ERROR_WRITE_FAULT);

    // The driver's files where the machine loads them, its service, and the
    // devices bound to it.
    fs::create_directories(machine::DriversFolder(), ec);
    // Drivers-folder copies come from the repository, not the source folder, so they match what
    // was staged.
    for (const auto& f : driver.Files) {
        const std::string name = standin::text::Utf8FromWide(f);
        if (!CopyInto(repository + "/" + name, machine::DriversFolder() + "/" + name))
            return Fail(ERROR_WRITE_FAULT);
    }
    NTSTATUS status = machine::InstallService(driver.ServiceName, driver.ImageName, driver.StartType,
                                              driver.ErrorControl);
    if (!NT_SUCCESS(status))
        return FailStatus(status);
    // The class GUID stays all zero unless [Version] ClassGuid parses as a GUID.
    GUID classGuid{};
    std::wstring className = file.Value(L"Version", L"Class").value_or(L"");
    const auto classText = file.Value(L"Version", L"ClassGuid");
    uint8_t bytes[16];
    if (classText && tshost::ParseGuid(standin::text::Utf8FromWide(*classText), bytes))
        std::memcpy(&classGuid, bytes, sizeof(classGuid));
    // Each device is bound to a package named by its oemNN.inf store name, with the driver's image
    // and service.
    const machine::DriverPackage package{standin::text::WideFromUtf8(oem), driver.ImageName, driver.ServiceName};
    bool reboot = false;
    for (const auto& id : devices) {
        status = machine::BindDriver(id, package);
        if (!NT_SUCCESS(status))
            return FailStatus(status);
        // The device takes the driver's class.
        const std::wstring key = machine::EnumKeyPath(id);
        if (classText)
            store::SetString(key, L"ClassGUID", GuidText(classGuid));
        if (!className.empty())
            store::SetString(key, L"Class", className);
        // An unanswered request counts as success. A failed answer ends the call with later
        // devices left unbound, and the reboot result is true if any device's answer asked for
        // one.
        const HostAnswer answer = AskHost(tshost::MachineRequest::InstallDevice, id);
        if (answer.Answered && !NT_SUCCESS(answer.Status))
            return FailStatus(answer.Status);
        reboot = reboot || answer.RebootNeeded;
    }
    if (bRebootRequired != nullptr)
        *bRebootRequired = reboot ? TRUE : FALSE;
    return TRUE;
}

// A HINF InfSpec is refused, so InfSpec is always read as a wide name. RequiredSize is set before
// the buffer is checked, so a null buffer is the size query and returns TRUE. Example: version
// data of 40 units needs offsetof(VersionData) plus 80 bytes.
BOOL WINAPI SetupGetInfInformationW(LPCVOID InfSpec, DWORD SearchControl, PSP_INF_INFORMATION ReturnBuffer,
                                    DWORD ReturnBufferSize, PDWORD RequiredSize)
{
    if (InfSpec == nullptr || SearchControl == INFINFO_INF_SPEC_IS_HINF)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!LocateInf(static_cast<LPCWSTR>(InfSpec), SearchControl, path))
        return Fail(ERROR_FILE_NOT_FOUND);
    inf::File file;
    if (DWORD error = file.Load(path))
        return Fail(error);
    const DWORD style = inf::Style(file);
    if (style == INF_STYLE_NONE)
        return Fail(ERROR_WRONG_INF_STYLE);
    const std::wstring data = VersionData(path, file);
    const DWORD size = DWORD(offsetof(SP_INF_INFORMATION, VersionData) + data.size() * sizeof(WCHAR));
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (ReturnBuffer == nullptr)
        return TRUE;
    if (ReturnBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    ReturnBuffer->InfStyle = style;
    ReturnBuffer->InfCount = 1;
    std::memcpy(ReturnBuffer->VersionData, data.data(), data.size() * sizeof(WCHAR));
    return TRUE;
}

// InfIndex is checked against InfCount, but the strings read are always those at the start of
// VersionData, where SetupGetInfInformationW lays out a single INF.
BOOL WINAPI SetupQueryInfOriginalFileInformationW(PSP_INF_INFORMATION InfInformation, UINT InfIndex,
                                                  PSP_ALTPLATFORM_INFO AlternatePlatformInfo,
                                                  PSP_ORIGINAL_FILE_INFO_W OriginalFileInfo)
{
    (void)AlternatePlatformInfo;
    if (InfInformation == nullptr || OriginalFileInfo == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (OriginalFileInfo->cbSize != sizeof(SP_ORIGINAL_FILE_INFO_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (InfIndex >= InfInformation->InfCount)
        return Fail(ERROR_INVALID_PARAMETER);
    // The three strings of the version data: path, name, catalog.
    const WCHAR* at = reinterpret_cast<const WCHAR*>(InfInformation->VersionData);
    const std::wstring_view path(at);
    const std::wstring_view name(at + path.size() + 1);
    const std::wstring_view catalog(at + path.size() + 1 + name.size() + 1);
    // A string of MAX_PATH units or more would leave no room for the terminator in the fixed
    // arrays; they are zeroed first, so the copies end NUL-terminated.
    if (name.size() >= MAX_PATH || catalog.size() >= MAX_PATH)
        return Fail(ERROR_INVALID_DATA);
    std::memset(OriginalFileInfo->OriginalInfName, 0, sizeof(OriginalFileInfo->OriginalInfName));
    std::memset(OriginalFileInfo->OriginalCatalogName, 0, sizeof(OriginalFileInfo->OriginalCatalogName));
    std::memcpy(OriginalFileInfo->OriginalInfName, name.data(), name.size() * sizeof(WCHAR));
    std::memcpy(OriginalFileInfo->OriginalCatalogName, catalog.data(), catalog.size() * sizeof(WCHAR));
    return TRUE;
}

// Only a store name is accepted; a path or any other name is refused before the administrator
// check.
BOOL WINAPI SetupUninstallOEMInfW(PCWSTR InfFileName, DWORD Flags, PVOID Reserved)
{
    namespace fs = std::filesystem;
    if (InfFileName == nullptr || Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (Flags & ~DWORD(SUOI_FORCEDELETE))
        return Fail(ERROR_INVALID_FLAGS);
    // Only a package of the store, by its name alone.
    if (!IsOemName(InfFileName))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED);
    // Lower-cased so the INF folder, record and repository paths match the lower-case names
    // StoreNameFor gives.
    std::string oem = standin::text::Utf8FromWide(InfFileName);
    for (auto& c : oem)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::error_code ec;
    const std::string path = InfFolder() + "/" + oem;
    if (!fs::is_regular_file(path, ec))
        return Fail(ERROR_FILE_NOT_FOUND);
    // Without SUOI_FORCEDELETE, any device whose driver InfName equals the name in any case blocks
    // removal; forced removal leaves such devices bound.
    if (!(Flags & SUOI_FORCEDELETE))
        for (const auto& node : machine::Devices())
            if (inf::EqualNoCase(node.Driver.InfName, InfFileName))
                return Fail(ERROR_INF_IN_USE_BY_DEVICES);

    PackageRecord record;
    // The result is ignored: with no readable record, Files is empty and no driver file is
    // deleted, but the repository, record and INF still go.
    ReadRecord(oem, record);
    // The driver's files go with the last package that brings them.
    std::vector<std::string> shared;
    // Collects each file named by the other packages' records, so a file that another staged
    // package also brings stays in the drivers folder.
    for (const auto& entry : fs::directory_iterator(InfFolder(), ec)) {
        const std::string other = entry.path().filename().string();
        PackageRecord theirs;
        if (other != oem && IsOemName(standin::text::WideFromUtf8(other)) && ReadRecord(other, theirs))
            shared.insert(shared.end(), theirs.Files.begin(), theirs.Files.end());
    }
    for (const auto& f : record.Files)
        if (std::find(shared.begin(), shared.end(), f) == shared.end() && f.find('/') == std::string::npos)
            fs::remove(machine::DriversFolder() + "/" + f, ec);
    // Errors removing the repository and record are ignored; only failing to remove the oemNN.inf
    // itself fails the call.
    fs::remove_all(RepositoryOf(oem.substr(0, oem.size() - 4)), ec);
    fs::remove(RecordPath(oem), ec);
    if (!fs::remove(path, ec))
        return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}
