// A second process on the same machine root, for the registry tests.
//   registry_peer <root> read <key path> <value name> <expected text>
//   registry_peer <root> write <key path> <prefix> <count>
// Exits 0 on success, 1 on a mismatch or failure, 2 on wrong usage.
#include <standin/store.h>
#include <zwapi.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

namespace {

// Each byte becomes one wchar_t of the same value, so only single-byte text passes through
// unchanged. For example "Peer" becomes L"Peer".
std::wstring Widen(const char* Text)
{
    std::wstring out;
    for (; *Text; ++Text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*Text));
    return out;
}

// With no root directory the path must be absolute, and it is matched case-insensitively.
NTSTATUS OpenKey(const std::wstring& Path, ACCESS_MASK Access, HANDLE& Key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(&Key, Access, &attributes);
}

} // namespace

int main(int argc, char** argv)
{
    // Both modes take five arguments after the program name.
    if (argc != 6)
        return 2;
    standin::store::SetMachineRoot(argv[1]);
    std::string mode = argv[2];
    HANDLE key = nullptr;
    // Both modes open the key with read and set-value rights.
    NTSTATUS status = OpenKey(Widen(argv[3]), KEY_READ | KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "open failed 0x%08x\n", static_cast<unsigned>(status));
        return 1;
    }
    int result = 1;
    if (mode == "read") {
        std::wstring valueName = Widen(argv[4]);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName.c_str());
        // Room for the 12-byte header plus 132 data bytes. A longer value fails the query and
        // exits 1.
        alignas(8) UCHAR buffer[144];
        ULONG length = 0;
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        std::wstring expected = Widen(argv[5]);
        // The stored REG_SZ data includes its terminating NUL, so the expected bytes must include
        // it as well.
        expected.push_back(L'\0');
        if (NT_SUCCESS(status) && info->Type == REG_SZ && info->DataLength == expected.size() * sizeof(WCHAR) &&
            memcmp(info->Data, expected.data(), info->DataLength) == 0)
            result = 0;
        else
            fprintf(stderr, "read gave 0x%08x\n", static_cast<unsigned>(status));
    } else if (mode == "write") {
        // A count that is not a number parses as 0, which writes nothing and exits 0.
        int count = atoi(argv[5]);
        result = 0;
        for (int i = 0; i < count && result == 0; ++i) {
            // Value names are the prefix plus a decimal index, for example Peer0 up to Peer199.
            // The loop stops at the first failed write.
            std::wstring valueName = Widen(argv[4]) + Widen(std::to_string(i).c_str());
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, valueName.c_str());
            ULONG data = static_cast<ULONG>(i);
            status = ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof(data));
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "write gave 0x%08x\n", static_cast<unsigned>(status));
                result = 1;
            }
        }
    } else {
        result = 2;
    }
    ZwClose(key);
    return result;
}
