// Kernel-streaming helpers shared by the filters and the stream.
#include "kshelper.h"

#include "codeseg.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\kshelper"

PAGED_CODE_SEG
NTSTATUS BasicSupportReply(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG PropertyType)
{
    PAGED_CODE();
    TS_ASSERT(AccessFlags & KSPROPERTY_TYPE_BASICSUPPORT);

    // A buffer that fits a full description gets one. A 4-byte buffer falls to the access-flags
    // reply below, and anything under 4 bytes gets neither.
    if (PropertyRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        PKSPROPERTY_DESCRIPTION description = static_cast<PKSPROPERTY_DESCRIPTION>(PropertyRequest->Value);
        description->AccessFlags = AccessFlags;
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        // With no value type, the type set is GUID_NULL with Id 0.
        if (PropertyType == KsNoPropertyType) {
            description->PropTypeSet.Set = GUID_NULL;
            description->PropTypeSet.Id = 0;
        } else {
            description->PropTypeSet.Set = KSPROPTYPESETID_General;
            description->PropTypeSet.Id = PropertyType;
        }
        description->PropTypeSet.Flags = 0;
        // No member lists follow, so DescriptionSize covers the description header alone.
        description->MembersListCount = 0;
        description->Reserved = 0;
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    if (PropertyRequest->ValueSize >= sizeof(ULONG)) {
        *static_cast<PULONG>(PropertyRequest->Value) = AccessFlags;
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // ValueSize 0 tells the caller that nothing was written.
    PropertyRequest->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

PAGED_CODE_SEG
PWAVEFORMATEX WaveFormatOf(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();

    if (DataFormat == NULL || !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return NULL;
    // The returned pointer addresses memory directly after the KSDATAFORMAT header, inside
    // DataFormat's own buffer. Nothing is copied.
    if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return reinterpret_cast<PWAVEFORMATEX>(DataFormat + 1);
    // A DirectSound buffer description (flags, control) comes first.
    if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return &reinterpret_cast<PKSDSOUND_BUFFERDESC>(DataFormat + 1)->WaveFormatEx;
    return NULL;
}
