// Kernel-streaming requests with checked replies.
#include "ksrequest.h"

#include <cstdio>

namespace standin::audioengine {

std::string StatusText(NTSTATUS Status)
{
    char text[16];
    // Casting to unsigned prints the status's raw 32-bit pattern in eight hex digits, so an error
    // keeps its leading C. The 16 bytes hold "0x", eight digits and the terminator.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(Status));
    return text;
}

namespace detail {

Result Failed(Named What, NTSTATUS Status)
{
    // The message reads, for example, "KSPROPERTY_RTAUDIO_PACKETCOUNT failed with 0xC00000BB".
    return Result::Failure(Status, std::string(What.Name) + " failed with " + StatusText(Status));
}

NTSTATUS SendProperty(HANDLE Handle, const void* Request, ULONG RequestBytes, void* Value, ULONG ValueBytes,
                      ULONG* Returned)
{
    // Returned may be null, as SetValue passes, so the count lands in a local first and is copied
    // out only when asked for.
    ULONG returned = 0;
    const NTSTATUS status =
        standin::ks::DeviceIoControl(Handle, IOCTL_KS_PROPERTY, Request, RequestBytes, Value, ValueBytes, &returned);
    if (Returned)
        *Returned = returned;
    return status;
}

KSPROPERTY MakeProperty(const GUID& Set, ULONG Id, ULONG Flags)
{
    KSPROPERTY p = {};
    p.Set = Set;
    p.Id = Id;
    p.Flags = Flags;
    return p;
}

KSP_PIN MakePinProperty(const GUID& Set, ULONG Id, ULONG Flags, ULONG PinId)
{
    KSP_PIN p = {};
    p.Property = MakeProperty(Set, Id, Flags);
    p.PinId = PinId;
    return p;
}

Result GetExact(HANDLE Handle, Named What, const void* Request, ULONG RequestBytes, void* Value, ULONG ValueBytes)
{
    ULONG returned = 0;
    const NTSTATUS status = SendProperty(Handle, Request, RequestBytes, Value, ValueBytes, &returned);
    if (!NT_SUCCESS(status))
        return Failed(What, status);
    // A successful reply that wrote any other count than ValueBytes still fails. A short reply
    // would leave part of Value untouched, so callers read Value only after Success.
    if (returned != ValueBytes)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE, std::string(What.Name) + " answered " +
                                                               std::to_string(returned) + " bytes instead of " +
                                                               std::to_string(ValueBytes));
    return Result::Success();
}

Result SetValue(HANDLE Handle, Named What, const GUID& Set, ULONG Id, const void* Value, ULONG ValueBytes)
{
    const KSPROPERTY request = MakeProperty(Set, Id, KSPROPERTY_TYPE_SET);
    // SendProperty takes one non-const buffer for both directions, so a SET passes its value
    // through that slot with the const cast away.
    const NTSTATUS status =
        SendProperty(Handle, &request, sizeof(request), const_cast<void*>(Value), ValueBytes, nullptr);
    if (!NT_SUCCESS(status))
        return Failed(What, status);
    return Result::Success();
}

ModeAttributeList DefaultModeList()
{
    ModeAttributeList list = {};
    // Header.Size covers the whole 48-byte list, while the attribute's own Size covers only the
    // mode attribute. Count 1 says that one attribute follows the header.
    list.Header.Size = sizeof(list);
    list.Header.Count = 1;
    list.Mode.AttributeHeader.Size = sizeof(list.Mode);
    list.Mode.AttributeHeader.Flags = 0;
    list.Mode.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    list.Mode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    return list;
}

} // namespace detail
} // namespace standin::audioengine
