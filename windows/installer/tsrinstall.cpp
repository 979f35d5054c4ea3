// tsrinstall: puts the Tessora driver on this computer and takes it off
// again. The driver serves a root-enumerated device that no hardware
// announces, so the device node is created here before the package is
// installed on it; the sender's identity is made first.
#include <windows.h>

#include <bcrypt.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Installs, removes or reports the driver for root-enumerated devices whose hardware id is
// ROOT\Tessora, chosen by the command word in wmain. Install resolves the INF to a full path and
// makes sure a random 16-byte SenderID exists under HKLM\SOFTWARE\Tessora. It creates and
// registers a device node only when ForEachTessoraDevice finds none, then installs the package on
// matching devices. Uninstall removes each matching device, then every oem*.inf whose original
// name is tessora.inf. Failures go to standard error through ReportFailure and progress to
// standard output through Write, and the result comes back as one of the four exit codes.
constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// Returned when every step succeeded but Windows asks for a restart; a real failure always takes
// precedence over it.
constexpr int ExitRestart = 3;

constexpr const WCHAR* TessoraHardwareId = L"ROOT\\Tessora";
// The hardware id as the device's REG_MULTI_SZ: the id, its NUL and the
// list's closing NUL (14 units).
constexpr WCHAR TessoraHardwareIdList[] = L"ROOT\\Tessora\0";
static_assert(sizeof(TessoraHardwareIdList) == 14 * sizeof(WCHAR));

constexpr const WCHAR* PackageInfName = L"tessora.inf";
constexpr const WCHAR* RebootNeededText = L" (reboot needed)";

// ---------------------------------------------------------------------------
// Output: whole lines built as UTF-16, written as UTF-16 to a console and as
// UTF-8 anywhere else.

void Write(DWORD StdHandle, const std::wstring& Text)
{
    const HANDLE Stream = GetStdHandle(StdHandle);
    if (Stream == INVALID_HANDLE_VALUE || Stream == nullptr || Text.empty())
        return;
    DWORD Mode = 0;
    DWORD Written = 0;
    // GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe
    // takes the UTF-8 path below. The results of the writes are ignored.
    if (GetConsoleMode(Stream, &Mode)) {
        WriteConsoleW(Stream, Text.data(), DWORD(Text.size()), &Written, nullptr);
        return;
    }
    // The first call, with no buffer, only measures the bytes needed and the second fills them; a
    // conversion that yields nothing writes nothing.
    const int Bytes = WideCharToMultiByte(CP_UTF8, 0, Text.data(), int(Text.size()), nullptr, 0, nullptr, nullptr);
    if (Bytes <= 0)
        return;
    std::vector<char> Utf8(static_cast<size_t>(Bytes));
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), int(Text.size()), Utf8.data(), Bytes, nullptr, nullptr);
    WriteFile(Stream, Utf8.data(), DWORD(Utf8.size()), &Written, nullptr);
}

// A number in decimal, and in hexadecimal with at least Digits digits.
std::wstring Decimal(unsigned long Value)
{
    // 24 units hold the 20 digits of the largest 64-bit value. Digits fill from the end, and the
    // do-while makes zero print as "0".
    WCHAR Digits[24];
    size_t At = sizeof(Digits) / sizeof(WCHAR);
    do {
        Digits[--At] = WCHAR(L'0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    return std::wstring(Digits + At, sizeof(Digits) / sizeof(WCHAR) - At);
}

std::wstring Hexadecimal(unsigned long Value, size_t Digits)
{
    std::wstring Out;
    do {
        // Prepends the lowest nibble each round, so 0x1F gives "f" then "1f". Shorter results are
        // padded with leading zeros and longer ones are never cut: 5 with Digits 8 becomes
        // "00000005".
        Out.insert(Out.begin(), L"0123456789abcdef"[Value & 0xF]);
        Value >>= 4;
    } while (Value != 0);
    if (Out.size() < Digits)
        Out.insert(0, Digits - Out.size(), L'0');
    return Out;
}

// A failing step, once, on standard error.
void ReportFailure(const WCHAR* Step, DWORD Error)
{
    // For example "RegCreateKeyEx failed: Win32 error 5 (0x00000005)".
    Write(STD_ERROR_HANDLE, std::wstring(Step) + L" failed: Win32 error " + Decimal(Error) + L" (0x" +
                                Hexadecimal(Error, 8) + L")\n");
}

WCHAR FoldCase(WCHAR C)
{
    // Only ASCII a-z is folded; every other unit must match exactly, which is enough for the ASCII
    // names compared here.
    return C >= L'a' && C <= L'z' ? WCHAR(C - L'a' + L'A') : C;
}

bool EqualIgnoringCase(const WCHAR* A, const WCHAR* B)
{
    for (; *A && *B; ++A, ++B)
        if (FoldCase(*A) != FoldCase(*B))
            return false;
    // True only when both strings end together, so a prefix such as "ROOT\Tess" never matches.
    return *A == *B;
}

// Case-sensitive, so the command words must be lower case; "Install" falls through to the usage
// text.
bool Equal(const WCHAR* A, const WCHAR* B)
{
    for (; *A && *B; ++A, ++B)
        if (*A != *B)
            return false;
    return *A == *B;
}

// ---------------------------------------------------------------------------

int EnsureSenderId()
{
    HKEY Key = nullptr;
    LSTATUS Status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessora", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &Key, nullptr);
    if (Status != ERROR_SUCCESS) {
        ReportFailure(L"RegCreateKeyEx", DWORD(Status));
        return ExitFailure;
    }
    BYTE Id[16] = {};
    DWORD Type = 0;
    DWORD Size = sizeof(Id);
    Status = RegQueryValueExW(Key, L"SenderID", nullptr, &Type, Id, &Size);
    // Size is in and out: a value longer than 16 bytes makes the query fail, and it falls through
    // to a fresh identity just like a missing one. A valid id is kept across reinstalls.
    if (Status == ERROR_SUCCESS && Type == REG_BINARY && Size == sizeof(Id)) {
        bool AnySet = false;
        for (BYTE b : Id)
            AnySet = AnySet || b != 0;
        if (AnySet) {
            Write(STD_OUTPUT_HANDLE, L"sender id kept\n");
            RegCloseKey(Key);
            return ExitSuccess;
        }
    }
    // Missing, of another type or size, or all zero: a new identity.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, Id, sizeof(Id), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        // BCryptGenRandom returns an NTSTATUS, not a Win32 code, so a generic Win32 error is
        // reported instead.
        ReportFailure(L"BCryptGenRandom", ERROR_GEN_FAILURE);
        RegCloseKey(Key);
        return ExitFailure;
    }
    // The layout of a version-4 (random) UUID.
    Id[6] = BYTE((Id[6] & 0x0F) | 0x40);
    // Byte 6's high nibble becomes 4 and byte 8's top two bits become binary 10; a random 0xFF in
    // byte 8 becomes 0xBF.
    Id[8] = BYTE((Id[8] & 0x3F) | 0x80);
    Status = RegSetValueExW(Key, L"SenderID", 0, REG_BINARY, Id, sizeof(Id));
    if (Status != ERROR_SUCCESS) {
        ReportFailure(L"RegSetValueEx", DWORD(Status));
        RegCloseKey(Key);
        return ExitFailure;
    }
    Write(STD_OUTPUT_HANDLE, L"sender id created\n");
    RegCloseKey(Key);
    return ExitSuccess;
}

bool HasTessoraHardwareId(HDEVINFO Devices, PSP_DEVINFO_DATA Device)
{
    // One unit stays zero behind what is read, so the list always ends.
    WCHAR Ids[1024] = {};
    // The size passed is one unit short of the buffer. A device with no hardware id, or a list
    // longer than 1023 units, makes the read fail and counts as not matching.
    if (!SetupDiGetDeviceRegistryPropertyW(Devices, Device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(Ids),
                                           sizeof(Ids) - sizeof(WCHAR), nullptr))
        return false;
    // Walks the REG_MULTI_SZ one string at a time, stepping past each NUL; the empty string at the
    // end stops the loop.
    for (const WCHAR* Id = Ids; *Id; ) {
        if (EqualIgnoringCase(Id, TessoraHardwareId))
            return true;
        while (*Id)
            ++Id;
        ++Id;
    }
    return false;
}

// Calls Visit for every root-enumerated device, present or not, with the
// hardware id. False (reported) when the devices cannot be listed.
template <typename Visitor>
bool ForEachTessoraDevice(Visitor&& Visit)
{
    // Without DIGCF_PRESENT the list also holds devices that are installed but not attached, and
    // the "ROOT" enumerator limits it to root-enumerated ones.
    HDEVINFO Devices = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (Devices == INVALID_HANDLE_VALUE) {
        ReportFailure(L"SetupDiGetClassDevs", GetLastError());
        return false;
    }
    SP_DEVINFO_DATA Device = {};
    Device.cbSize = sizeof(Device);
    // Enumeration ends at the first index that fails, normally when no items are left, and that
    // ending is not reported.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(Devices, i, &Device); ++i)
        if (HasTessoraHardwareId(Devices, &Device))
            Visit(Devices, Device);
    // The list is destroyed after the last visit, so a visitor must not keep the handle or the
    // device data.
    SetupDiDestroyDeviceInfoList(Devices);
    return true;
}

int Install(const WCHAR* InfArgument)
{
    WCHAR InfPath[MAX_PATH] = {};
    // A relative argument is resolved against the current directory, so every later call and
    // message uses the full path.
    const DWORD Length = GetFullPathNameW(InfArgument, MAX_PATH, InfPath, nullptr);
    if (Length == 0) {
        ReportFailure(L"GetFullPathName", GetLastError());
        return ExitFailure;
    }
    // A path that does not fit comes back as the size it needs: refused
    // rather than cut.
    if (Length >= MAX_PATH) {
        ReportFailure(L"GetFullPathName", ERROR_FILENAME_EXCED_RANGE);
        return ExitFailure;
    }
    // The sender id is made before any device is touched, so failing here leaves the devices
    // unchanged.
    if (EnsureSenderId() != ExitSuccess)
        return ExitFailure;

    int Count = 0;
    if (!ForEachTessoraDevice([&](HDEVINFO, SP_DEVINFO_DATA&) { ++Count; }))
        return ExitFailure;

    // An existing device, present or not, is reused: installing again
    // updates its driver.
    if (Count == 0) {
        GUID ClassGuid = {};
        WCHAR ClassName[MAX_CLASS_NAME_LEN] = {};
        // The INF's class GUID and name give the new node its setup class.
        if (!SetupDiGetINFClassW(InfPath, &ClassGuid, ClassName, MAX_CLASS_NAME_LEN, nullptr)) {
            ReportFailure(L"SetupDiGetINFClass", GetLastError());
            return ExitFailure;
        }
        HDEVINFO List = SetupDiCreateDeviceInfoList(&ClassGuid, nullptr);
        if (List == INVALID_HANDLE_VALUE) {
            ReportFailure(L"SetupDiCreateDeviceInfoList", GetLastError());
            return ExitFailure;
        }
        SP_DEVINFO_DATA Created = {};
        Created.cbSize = sizeof(Created);
        // DICD_GENERATE_ID builds a unique instance id under ROOT from ClassName, the name passed
        // as the device name.
        if (!SetupDiCreateDeviceInfoW(List, ClassName, &ClassGuid, nullptr, nullptr, DICD_GENERATE_ID, &Created)) {
            ReportFailure(L"SetupDiCreateDeviceInfo", GetLastError());
            SetupDiDestroyDeviceInfoList(List);
            return ExitFailure;
        }
        bool Failed = false;
        // The hardware id is set before registration so the driver update below can find the new
        // node by that id.
        if (!SetupDiSetDeviceRegistryPropertyW(List, &Created, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(TessoraHardwareIdList),
                                               sizeof(TessoraHardwareIdList))) {
            ReportFailure(L"SetupDiSetDeviceRegistryProperty", GetLastError());
            Failed = true;
        } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, List, &Created)) {
            ReportFailure(L"DIF_REGISTERDEVICE", GetLastError());
            Failed = true;
        }
        // Destroying the list keeps a node once DIF_REGISTERDEVICE has succeeded, and discards it
        // when registration never happened.
        SetupDiDestroyDeviceInfoList(List);
        if (Failed)
            return ExitFailure;
        Write(STD_OUTPUT_HANDLE, std::wstring(L"created device ") + TessoraHardwareId + L"\n");
    }

    BOOL Reboot = FALSE;
    // Installs the INF on the matching device nodes; INSTALLFLAG_FORCE installs it even if the
    // current driver ranks as a better match.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, TessoraHardwareId, InfPath, INSTALLFLAG_FORCE, &Reboot)) {
        ReportFailure(L"UpdateDriverForPlugAndPlayDevices", GetLastError());
        return ExitFailure;
    }
    Write(STD_OUTPUT_HANDLE, std::wstring(L"driver from ") + InfPath + L" installed on " + TessoraHardwareId +
                                 (Reboot ? RebootNeededText : L"") + L"\n");
    return Reboot ? ExitRestart : ExitSuccess;
}

int Uninstall()
{
    int Result = ExitSuccess;
    // Every device gets its own attempt: one that fails does not stop the rest, and the package
    // removal below still runs.
    const bool Listed = ForEachTessoraDevice([&](HDEVINFO Devices, SP_DEVINFO_DATA& Device) {
        BOOL Reboot = FALSE;
        if (DiUninstallDevice(nullptr, Devices, &Device, 0, &Reboot)) {
            Write(STD_OUTPUT_HANDLE, std::wstring(L"removed device") + (Reboot ? RebootNeededText : L"") + L"\n");
            // A device that failed to go outweighs one that waits for a
            // restart.
            if (Reboot && Result != ExitFailure)
                Result = ExitRestart;
        } else {
            ReportFailure(L"DiUninstallDevice", GetLastError());
            Result = ExitFailure;
        }
    });
    if (!Listed)
        return ExitFailure;

    // Devices first, then every copy of the package in the driver store.
    WCHAR Pattern[MAX_PATH] = {};
    const UINT Length = GetWindowsDirectoryW(Pattern, MAX_PATH);
    constexpr WCHAR Suffix[] = L"\\INF\\oem*.inf";
    constexpr size_t SuffixUnits = sizeof(Suffix) / sizeof(WCHAR) - 1;
    // A length of MAX_PATH or more means the buffer was too small. The suffix and its NUL must
    // also fit: "C:\Windows" (10 units) plus 13 needs 24 units.
    if (Length == 0 || Length >= MAX_PATH || Length + SuffixUnits >= MAX_PATH) {
        ReportFailure(L"GetWindowsDirectory", Length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        // A failure or restart already recorded for the devices is returned in place of a plain
        // failure.
        return Result != ExitSuccess ? Result : ExitFailure;
    }
    // Copies the suffix including its terminating NUL, since i runs up to SuffixUnits.
    for (size_t i = 0; i <= SuffixUnits; ++i)
        Pattern[Length + i] = Suffix[i];

    WIN32_FIND_DATAW Found = {};
    HANDLE Find = FindFirstFileW(Pattern, &Found);
    // No oem INF at all leaves the result from the devices alone.
    if (Find == INVALID_HANDLE_VALUE)
        return Result;
    bool RemovalFailed = false;
    // Aligned for the structure it holds.
    alignas(SP_INF_INFORMATION) BYTE InfInformation[4096];
    do {
        auto* Information = reinterpret_cast<PSP_INF_INFORMATION>(InfInformation);
        // cFileName is a bare name, found through the default INF search. An INF that cannot be
        // read, or whose information does not fit in 4096 bytes, is skipped.
        if (!SetupGetInfInformationW(Found.cFileName, INFINFO_DEFAULT_SEARCH, Information, sizeof(InfInformation),
                                     nullptr))
            continue;
        SP_ORIGINAL_FILE_INFO_W Original = {};
        Original.cbSize = sizeof(Original);
        // OriginalInfName is the name the package had before it was renamed oem<N>.inf, so every
        // copy of tessora.inf matches, in any letter case.
        if (!SetupQueryInfOriginalFileInformationW(Information, 0, nullptr, &Original) ||
            !EqualIgnoringCase(Original.OriginalInfName, PackageInfName))
            continue;
        // SUOI_FORCEDELETE removes the package even if devices still use it.
        if (SetupUninstallOEMInfW(Found.cFileName, SUOI_FORCEDELETE, nullptr)) {
            Write(STD_OUTPUT_HANDLE, std::wstring(L"removed package ") + Found.cFileName + L"\n");
        } else {
            ReportFailure(L"SetupUninstallOEMInf", GetLastError());
            RemovalFailed = true;
        }
    } while (FindNextFileW(Find, &Found));
    FindClose(Find);
    // Device results prevail over package results; a package failure turns only a clean device
    // pass into a failure.
    if (Result != ExitSuccess)
        return Result;
    return RemovalFailed ? ExitFailure : ExitSuccess;
}

int Status()
{
    int Count = 0;
    const bool Listed = ForEachTessoraDevice([&](HDEVINFO Devices, SP_DEVINFO_DATA& Device) {
        WCHAR InstanceId[200] = {};
        // The result is ignored, so a failed lookup leaves the zero-filled buffer and the line
        // starts with no instance id.
        SetupDiGetDeviceInstanceIdW(Devices, &Device, InstanceId, 200, nullptr);
        ++Count;
        ULONG NodeStatus = 0;
        ULONG Problem = 0;
        // Fails for a node that is not currently present, which is printed as "not present".
        if (CM_Get_DevNode_Status(&NodeStatus, &Problem, Device.DevInst, 0) == CR_SUCCESS) {
            Write(STD_OUTPUT_HANDLE, std::wstring(InstanceId) + L" started=" +
                                         ((NodeStatus & DN_STARTED) ? L"yes" : L"no") + L" problem=" +
                                         Decimal(Problem) + L"\n");
        } else {
            Write(STD_OUTPUT_HANDLE, std::wstring(InstanceId) + L" not present\n");
        }
    });
    if (!Listed)
        return ExitFailure;
    Write(STD_OUTPUT_HANDLE, Decimal(static_cast<unsigned long>(Count)) + L" device(s) " + TessoraHardwareId + L"\n");
    return ExitSuccess;
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    // argc counts the program name, so install needs exactly one argument and the other commands
    // none; anything else prints the usage text and returns ExitUsage.
    if (argc == 3 && Equal(argv[1], L"install"))
        return Install(argv[2]);
    if (argc == 2 && Equal(argv[1], L"uninstall"))
        return Uninstall();
    if (argc == 2 && Equal(argv[1], L"status"))
        return Status();
    Write(STD_ERROR_HANDLE, L"usage: tsrinstall install <Tessora.inf> | uninstall | status\n");
    return ExitUsage;
}
