// Reading and writing the driver's registry settings.
#include <ip2string.h>
#include <ntddk.h>

#include "config.h"
#include "pooltags.h"

// Opened only to learn whether the SOFTWARE hive can be reached yet; see IsSoftwareHiveLoaded.
static const WCHAR g_SoftwareKey[] = L"\\Registry\\Machine\\SOFTWARE";
static const WCHAR g_ProductKey[] = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
static const WCHAR g_TcpipParametersKey[] = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// OpenParametersKey appends this to the service key path. Its size counts the NUL, so the 12 units
// are 11 characters plus the NUL.
static const WCHAR g_ParametersSuffix[] = L"\\Parameters";

constexpr ULONG NetNameValueBytes = 64 * sizeof(WCHAR);      // 64 UTF-16 units with the NUL
constexpr ULONG NetUtf8NameRoom = 192;                        // 64 units, at most 3 bytes each
constexpr ULONG NetQueryBufferBytes = 12 + 66 * sizeof(WCHAR); // 12 bytes of header, 66 units of data
constexpr ULONG NetReceiverBufferBytes = 12 + 34 * sizeof(WCHAR);
constexpr ULONG NetReceiverTextMaxBytes = 32 * sizeof(WCHAR);

// A value as ZwQueryValueKey returns it, with room for Bytes in all.
template <ULONG Bytes>
union ValueBuffer {
    KEY_VALUE_PARTIAL_INFORMATION Info;
    // Raw sets the union's size, header included, and that whole size is what QueryValueAndClose
    // passes to ZwQueryValueKey.
    UCHAR Raw[Bytes];
};

// Reads one value of an open key into Buffer, then closes the key.
template <ULONG Bytes>
static NTSTATUS QueryValueAndClose(HANDLE Key, PCWSTR ValueName, ValueBuffer<Bytes>* Buffer)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG resultLength = 0;
    // A value longer than the buffer comes back as a failure status (buffer overflow or too
    // small), never as a truncated success.
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, Buffer, sizeof(*Buffer), &resultLength);
    // The key is closed whatever the query returned, so callers must not touch Key after this
    // call, even on failure.
    ZwClose(Key);
    return status;
}

NTSTATUS OpenParametersKey(PCUNICODE_STRING RegistryPath, ACCESS_MASK DesiredAccess, HANDLE* Key)
{
    PAGED_CODE();

    *Key = NULL;
    PCUNICODE_STRING path = RegistryPath;
    if (path == NULL || path->Buffer == NULL)
        return STATUS_DEVICE_NOT_READY;

    // Room for the path, "\Parameters" and a NUL.
    ULONG bytes = static_cast<ULONG>(path->Length) + sizeof(g_ParametersSuffix);
    static_assert(sizeof(g_ParametersSuffix) == 12 * sizeof(WCHAR));
    PWCHAR buffer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, NET_POOL_TAG));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, path->Buffer, path->Length);
    RtlCopyMemory(reinterpret_cast<PUCHAR>(buffer) + path->Length, g_ParametersSuffix, sizeof(g_ParametersSuffix));

    UNICODE_STRING name;
    name.Buffer = buffer;
    // Length leaves out the trailing NUL and MaximumLength keeps it. For a 100-byte service path,
    // bytes is 124, Length is 122 and MaximumLength is 124.
    name.Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    name.MaximumLength = static_cast<USHORT>(bytes);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // ZwCreateKey opens the Parameters subkey or creates it when it is absent. This lets the first
    // save succeed, and a read may also create the subkey.
    NTSTATUS status = ZwCreateKey(Key, DesiredAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);

    ExFreePoolWithTag(buffer, NET_POOL_TAG);
    return status;
}

NTSTATUS QueryRegistryValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG ExpectedType, PVOID Destination, PULONG Size)
{
    PAGED_CODE();

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, KeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    if (!NT_SUCCESS(status))
        return status;

    ValueBuffer<NetQueryBufferBytes> buffer;
    status = QueryValueAndClose(key, ValueName, &buffer);
    if (!NT_SUCCESS(status))
        return status;

    // A wrong type, or more data than *Size allows, gives STATUS_OBJECT_TYPE_MISMATCH and leaves
    // Destination and *Size untouched.
    if (buffer.Info.Type != ExpectedType || buffer.Info.DataLength > *Size)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Only DataLength bytes are copied. A REG_SZ may arrive without its terminator, so callers
    // take the length from *Size, not from a NUL.
    RtlCopyMemory(Destination, buffer.Info.Data, buffer.Info.DataLength);
    *Size = buffer.Info.DataLength;
    return STATUS_SUCCESS;
}

bool ConvertSenderName(SenderIdentity* Identity, PCWSTR Text, ULONG Bytes)
{
    PAGED_CODE();

    // Trailing NULs are dropped. A four-letter name stored as 10 bytes with its terminator
    // converts as 4 units, and a value made only of NULs returns false.
    ULONG units = Bytes / sizeof(WCHAR);
    while (units > 0 && Text[units - 1] == 0)
        units--;
    if (units == 0)
        return false;

    CHAR utf8[NetUtf8NameRoom];
    ULONG length = 0;
    // utf8 holds 192 bytes, the most that 64 units can need. So the 128-byte names from
    // LoadSenderIdentity always fit.
    NTSTATUS status = RtlUnicodeToUTF8N(utf8, sizeof(utf8), &length, Text, units * sizeof(WCHAR));
    if (!NT_SUCCESS(status))
        return false;

    // The longest prefix of whole characters within the 32 bytes HELLO carries.
    ULONG keep = length;
    if (length > TessNameBytes) {
        // A UTF-8 continuation byte has the bit pattern 10xxxxxx.
        auto continuation = [&](ULONG i) { return (static_cast<UCHAR>(utf8[i]) & 0xC0) == 0x80; };
        keep = TessNameBytes;
        // Steps back while the byte at keep continues a character, so the cut lands before a lead
        // byte. Three steps cover the longest four-byte sequence. Example: 31 ASCII bytes are
        // followed by a three-byte character at offsets 31 to 33. utf8[32] is a continuation byte,
        // so keep becomes 31 and that character is dropped whole.
        for (ULONG steps = 0; steps < 3 && keep > 0 && continuation(keep); ++steps)
            keep--;
    }

    // Name is zeroed first so that the bytes behind NameLength stay zero.
    RtlZeroMemory(Identity->Name, sizeof(Identity->Name));
    RtlCopyMemory(Identity->Name, utf8, keep);
    Identity->NameLength = static_cast<UCHAR>(keep);
    return keep != 0;
}

NTSTATUS LoadSenderIdentity(SenderIdentity* Identity)
{
    PAGED_CODE();

    // Zeroing first means every early return leaves an all-zero identity.
    RtlZeroMemory(Identity, sizeof(*Identity));

    UCHAR senderId[sizeof(Identity->SenderID)];
    ULONG size = sizeof(senderId);
    NTSTATUS status = QueryRegistryValue(g_ProductKey, L"SenderID", REG_BINARY, senderId, &size);
    if (!NT_SUCCESS(status))
        return status;
    bool allZero = true;
    for (UCHAR b : senderId)
        allZero = allZero && b == 0;
    // The SenderID must be exactly 16 bytes and not all zero. A shorter binary value is refused,
    // not padded.
    if (size != sizeof(senderId) || allZero)
        return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(Identity->SenderID, senderId, sizeof(senderId));

    WCHAR name[NetNameValueBytes / sizeof(WCHAR)];
    size = sizeof(name);
    status = QueryRegistryValue(g_ProductKey, L"SenderName", REG_SZ, name, &size);
    // A SenderName that is missing, not REG_SZ, over 128 bytes or empty after trimming falls
    // through to the host name.
    if (NT_SUCCESS(status) && ConvertSenderName(Identity, name, size))
        return STATUS_SUCCESS;

    // Without a usable name of its own the sender goes by the host name.
    size = sizeof(name);
    status = QueryRegistryValue(g_TcpipParametersKey, L"Hostname", REG_SZ, name, &size);
    // A missing or unusable host name still returns success, with the SenderID kept and the name
    // left empty.
    if (NT_SUCCESS(status))
        ConvertSenderName(Identity, name, size);
    return STATUS_SUCCESS;
}

NTSTATUS LoadReceiverSetting(PCUNICODE_STRING RegistryPath, SOCKADDR_IN* Address)
{
    PAGED_CODE();

    HANDLE key;
    NTSTATUS status = OpenParametersKey(RegistryPath, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;

    ValueBuffer<NetReceiverBufferBytes> buffer;
    status = QueryValueAndClose(key, L"Receiver", &buffer);
    if (!NT_SUCCESS(status))
        return status;

    ULONG length = buffer.Info.DataLength;
    // Accepts REG_SZ data of 2 to 64 bytes. The longest dotted address with a port is 21
    // characters plus a NUL, which fits.
    if (buffer.Info.Type != REG_SZ || length < sizeof(WCHAR) || length > NetReceiverTextMaxBytes)
        return STATUS_OBJECT_TYPE_MISMATCH;

    // The stored text need not be terminated.
    WCHAR text[NetReceiverTextMaxBytes / sizeof(WCHAR) + 1];
    RtlCopyMemory(text, buffer.Info.Data, length);
    // For an odd length, the terminator overwrites the trailing half unit.
    text[length / sizeof(WCHAR)] = 0;

    IN_ADDR address;
    USHORT port = 0;
    // Strict parsing takes four dotted decimal parts, optionally followed by a colon and a port.
    // The port comes back in network byte order, and is 0 when the text has none.
    status = RtlIpv4StringToAddressExW(text, TRUE, &address, &port);
    if (!NT_SUCCESS(status))
        return status;

    RtlZeroMemory(Address, sizeof(*Address));
    Address->sin_family = AF_INET;
    Address->sin_addr = address;
    // Both branches give network byte order: a parsed port as returned, or the default swapped
    // from host order.
    Address->sin_port = port != 0 ? port : RtlUshortByteSwap(TessDefaultPort);
    return STATUS_SUCCESS;
}

NTSTATUS SaveReceiverSetting(PCUNICODE_STRING RegistryPath, const SOCKADDR_IN* Address)
{
    PAGED_CODE();

    WCHAR text[32];
    ULONG textLength = sizeof(text) / sizeof(WCHAR);
    // With a nonzero port the text reads address:port, which LoadReceiverSetting parses back.
    // textLength goes in as the room in units.
    NTSTATUS status = RtlIpv4AddressToStringExW(&Address->sin_addr, Address->sin_port, text, &textLength);
    if (!NT_SUCCESS(status))
        return status;
    ULONG units = 0;
    // Counts the units before the terminator, capped at 31, so the NUL written below always stays
    // inside text.
    while (units < sizeof(text) / sizeof(WCHAR) - 1 && text[units] != 0)
        units++;
    text[units] = 0;

    HANDLE key;
    status = OpenParametersKey(RegistryPath, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Receiver");
    // The stored size includes the terminating NUL, for example 44 bytes for 21 characters.
    status = ZwSetValueKey(key, &name, 0, REG_SZ, text, (units + 1) * sizeof(WCHAR));
    ZwClose(key);
    return status;
}

bool IsSoftwareHiveLoaded()
{
    PAGED_CODE();

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, g_SoftwareKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    // Any open failure, including refused access, reads as not loaded.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes)))
        return false;
    ZwClose(key);
    return true;
}
