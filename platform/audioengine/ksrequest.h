#pragma once
// Kernel-streaming requests as the engine sends them: a property of a filter
// or pin with its value, every reply checked for its size.
#include <standin/audioengine.h>
#include <standin/portcls.h>

namespace standin::audioengine::detail {

// What a request is called in messages ("KSPROPERTY_RTAUDIO_PACKETCOUNT").
struct Named {
    const char* Name;
};

// A request whose failure is a Result naming it.
Result Failed(Named What, NTSTATUS Status);

// Sends a property request (Request is the KSPROPERTY and whatever follows
// it) with a value buffer; Returned gets the bytes the handler wrote.
NTSTATUS SendProperty(HANDLE Handle, const void* Request, ULONG RequestBytes, void* Value, ULONG ValueBytes,
                      ULONG* Returned);

KSPROPERTY MakeProperty(const GUID& Set, ULONG Id, ULONG Flags);
KSP_PIN MakePinProperty(const GUID& Set, ULONG Id, ULONG Flags, ULONG PinId);

// A GET whose reply must fill Value exactly.
Result GetExact(HANDLE Handle, Named What, const void* Request, ULONG RequestBytes, void* Value, ULONG ValueBytes);
template <typename T>
Result GetValue(HANDLE Handle, Named What, const GUID& Set, ULONG Id, T& Value)
{
    const KSPROPERTY request = MakeProperty(Set, Id, KSPROPERTY_TYPE_GET);
    return GetExact(Handle, What, &request, sizeof(request), &Value, sizeof(T));
}
template <typename T>
Result GetPinValue(HANDLE Handle, Named What, ULONG Id, ULONG PinId, T& Value)
{
    const KSP_PIN request = MakePinProperty(KSPROPSETID_Pin, Id, KSPROPERTY_TYPE_GET, PinId);
    return GetExact(Handle, What, &request, sizeof(request), &Value, sizeof(T));
}
// A SET of a plain value.
Result SetValue(HANDLE Handle, Named What, const GUID& Set, ULONG Id, const void* Value, ULONG ValueBytes);

// The signal-processing-mode attribute list naming the default mode, as it
// follows a data format or a pin property.
struct ModeAttributeList {
    KSMULTIPLE_ITEM Header;
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE Mode;
};
static_assert(sizeof(ModeAttributeList) == 48);
ModeAttributeList DefaultModeList();

} // namespace standin::audioengine::detail
