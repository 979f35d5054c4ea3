// tsrctl receiver and tsrctl name: showing and changing the receiver the
// driver sends to and the name this computer announces.
#include "tsrctl.h"

#include <ip2string.h>
#include <ks.h>

#include <cstring>

namespace {

// Under HKEY_LOCAL_MACHINE and holding ReceiverName, ReceiverID and SenderName; writing to it can
// fail with ERROR_ACCESS_DENIED when the process is not elevated.
constexpr WCHAR SoftwareKey[] = L"SOFTWARE\\Tessora";

// Deleting a value that is not there is what was wanted.
LSTATUS DeleteValue(HKEY Key, const WCHAR* Name)
{
    const LSTATUS Error = RegDeleteValueW(Key, Name);
    return Error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : Error;
}

// A REG_SZ with its terminating NUL, or the value deleted when Text is empty.
LSTATUS WriteOrDeleteString(HKEY Key, const WCHAR* Name, const std::wstring& Text)
{
    if (Text.empty())
        return DeleteValue(Key, Name);
    // The size includes the NUL: "ab" is 3 units, so 6 bytes.
    return RegSetValueExW(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Text.c_str()),
                          DWORD((Text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS OpenSoftwareKey(HKEY* Key)
{
    // Creates the key when it is missing; KEY_SET_VALUE is enough for both writing and deleting
    // values.
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, SoftwareKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                           Key, nullptr);
}

bool LooksLikeAnAddress(const std::wstring& Text)
{
    if (Text.empty())
        return false;
    for (const WCHAR C : Text)
        if (!((C >= L'0' && C <= L'9') || C == L'.' || C == L':'))
            return false;
    return true;
}

USHORT HostOrderPort(USHORT NetworkPort)
{
    uint8_t Bytes[2];
    std::memcpy(Bytes, &NetworkPort, sizeof(Bytes));
    // The parser gives the port in network order, high byte first in memory, so bytes 0x1F 0x90
    // give 8080 on any host.
    return USHORT(Bytes[0] << 8 | Bytes[1]);
}

} // namespace

std::string ReadReceiverName()
{
    // A value longer than this buffer makes RegGetValueW fail, and an empty name is returned.
    WCHAR Name[64] = {};
    DWORD Bytes = sizeof(Name);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SoftwareKey, L"ReceiverName", RRF_RT_REG_SZ, nullptr, Name, &Bytes) !=
        ERROR_SUCCESS)
        return {};
    return Utf8(Name, Bytes / sizeof(WCHAR) < 64 ? Bytes / sizeof(WCHAR) : 64);
}

ReceiverArgument ParseReceiverArgument(const std::wstring& Argument, NetControlReceiver* Out)
{
    IN_ADDR Address = {};
    USHORT Port = 0;
    // An NTSTATUS, which user mode sees as a LONG: not negative is success.
    if (RtlIpv4StringToAddressExW(Argument.c_str(), TRUE, &Address, &Port) >= 0) {
        uint8_t Bytes[4];
        std::memcpy(Bytes, &Address, sizeof(Bytes));
        if (AddressIsSet(Bytes)) {
            *Out = {};
            std::memcpy(Out->ReceiverAddress, Bytes, sizeof(Bytes));
            // Without a port the default is used.
            Out->ReceiverPort = Port != 0 ? HostOrderPort(Port) : DefaultReceiverPort;
            return ReceiverArgument::Address;
        }
    }
    // Text containing any other character is treated as a receiver name to resolve.
    return LooksLikeAnAddress(Argument) ? ReceiverArgument::BadAddress : ReceiverArgument::Name;
}

int CommandReceiverShow(HANDLE Device)
{
    NetControlReceiver Receiver;
    const DWORD Error =
        ControlPropertyRequest(Device, KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_GET, &Receiver, sizeof(Receiver));
    if (Error != ERROR_SUCCESS) {
        PrintErr("读取接收端失败（Win32 错误 %lu）\n", static_cast<unsigned long>(Error));
        return 1;
    }
    const AddressText Address = FormatAddress(Receiver.ReceiverAddress, Receiver.ReceiverPort);
    const std::string Name = ReadReceiverName();
    // An unset address means no receiver; a name saved in the registry is shown beside the
    // address.
    if (!AddressIsSet(Receiver.ReceiverAddress))
        PrintOut("（没有设定）\n");
    else if (!Name.empty())
        PrintOut("%s（%s）\n", Name.c_str(), Address.Text);
    else
        PrintOut("%s\n", Address.Text);
    return 0;
}

int CommandReceiverSet(HANDLE Device, const std::wstring& Argument)
{
    NetControlReceiver Receiver = {};
    ResolvedReceiver Resolved;
    bool ByName = false;
    switch (ParseReceiverArgument(Argument, &Receiver)) {
    case ReceiverArgument::Address:
        break;
    case ReceiverArgument::BadAddress:
        PrintErr("地址不对：%s（应为 IPv4 或 IPv4:端口，例如 192.168.0.194 或 192.168.0.194:%u）\n",
                 Utf8(Argument).c_str(), unsigned(DefaultReceiverPort));
        // Bad input exits with 2, other failures with 1, matching wmain's usage exit.
        return 2;
    case ReceiverArgument::Name:
        if (ResolveReceiverByName(Argument, &Resolved) != 0)
            return 1;
        Receiver = Resolved.Receiver;
        // Reserved goes to the driver as zero, whatever the resolved record held.
        Receiver.Reserved = 0;
        ByName = true;
        break;
    }

    const DWORD Error =
        ControlPropertyRequest(Device, KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, &Receiver, sizeof(Receiver));
    if (Error == ERROR_ACCESS_DENIED) {
        PrintErr("设定接收端要以管理员身份运行\n");
        return 1;
    }
    if (Error != ERROR_SUCCESS) {
        PrintErr("设定接收端失败（Win32 错误 %lu）\n", static_cast<unsigned long>(Error));
        return 1;
    }

    // The driver has the receiver now; its name is only remembered for
    // display, so failing to write it does not undo the choice.
    HKEY Key = nullptr;
    LSTATUS Saved = OpenSoftwareKey(&Key);
    if (Saved == ERROR_SUCCESS) {
        // Setting by address writes empty text, which deletes the saved name and ID, so an old
        // name is never shown beside a new address.
        Saved = WriteOrDeleteString(Key, L"ReceiverName", ByName ? Resolved.Name : std::wstring());
        if (Saved == ERROR_SUCCESS)
            Saved = WriteOrDeleteString(Key, L"ReceiverID", ByName ? Resolved.Id : std::wstring());
        RegCloseKey(Key);
    }
    if (Saved != ERROR_SUCCESS)
        PrintErr("接收端已设定，但没能记下它的名字（Win32 错误 %ld）\n", static_cast<long>(Saved));

    PrintOut("接收端已设为 ");
    // The result is read back from the driver, so what is printed is what the driver holds.
    return CommandReceiverShow(Device);
}

int CommandNameShow(HANDLE Device)
{
    NetControlStatus Status;
    if (!ReadStatusRecord(Device, &Status))
        return 1;
    bool HasIdentity = false;
    // A SenderID of all zero bytes means no identity has been made.
    for (const uint8_t Byte : Status.SenderID)
        HasIdentity = HasIdentity || Byte != 0;
    if (!HasIdentity) {
        PrintOut("没有身份：以管理员身份运行 tsrinstall install 生成\n");
        return 0;
    }
    // The precision bounds the output by the record's length, so SenderName need not end in a NUL.
    PrintOut("%.*s\n", RecordNameLength(Status.SenderNameLength), reinterpret_cast<const char*>(Status.SenderName));
    return 0;
}

int CommandNameSet(HANDLE Device, const std::wstring& Argument)
{
    std::string Name = Utf8(Argument);
    // The name is cut by Utf8CutLength to at most NameFieldBytes before it is saved, so the
    // message below echoes the stored text.
    Name.resize(Utf8CutLength(Name, NameFieldBytes));

    HKEY Key = nullptr;
    LSTATUS Error = OpenSoftwareKey(&Key);
    if (Error == ERROR_SUCCESS) {
        std::wstring Wide;
        // An empty argument leaves Wide empty, which deletes SenderName.
        if (!Name.empty()) {
            const int Units = MultiByteToWideChar(CP_UTF8, 0, Name.data(), int(Name.size()), nullptr, 0);
            Wide.resize(size_t(Units > 0 ? Units : 0));
            if (Units > 0)
                MultiByteToWideChar(CP_UTF8, 0, Name.data(), int(Name.size()), Wide.data(), Units);
        }
        Error = WriteOrDeleteString(Key, L"SenderName", Wide);
        RegCloseKey(Key);
    }
    if (Error == ERROR_ACCESS_DENIED) {
        PrintErr("设置名字要以管理员身份运行\n");
        return 1;
    }
    if (Error != ERROR_SUCCESS) {
        PrintErr("保存名字失败（Win32 错误 %ld）\n", static_cast<long>(Error));
        return 1;
    }

    // The SET carries only a zero ULONG; the request itself asks the driver to read its identity
    // again.
    ULONG Reload = 0;
    const DWORD Reloaded = ControlPropertyRequest(Device, KSPROPERTY_NETCONTROL_RELOAD_IDENTITY, KSPROPERTY_TYPE_SET,
                                                  &Reload, sizeof(Reload));
    // Returns 1 even though the registry already holds the new name.
    if (Reloaded != ERROR_SUCCESS) {
        PrintErr("名字已保存，但驱动没有重新读取（Win32 错误 %lu）：设备重启后生效\n", static_cast<unsigned long>(Reloaded));
        return 1;
    }
    if (Name.empty())
        PrintOut("已恢复为设备名称，下一个 HELLO 起生效\n");
    else
        PrintOut("名字设为「%s」，下一个 HELLO 起生效\n", Name.c_str());
    return 0;
}
