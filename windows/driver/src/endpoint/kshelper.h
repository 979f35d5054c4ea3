#pragma once
// Kernel-streaming helpers shared by the filters and the stream: the answer
// to a basic-support request and the wave format inside a KS data format.
#include <portcls.h>

// Value type of a property that has none (BasicSupportReply's PropertyType).
constexpr ULONG KsNoPropertyType = 0xFFFF;

// Answers a basic-support request: a whole KSPROPERTY_DESCRIPTION when the
// value buffer holds one, else the access flags alone. PropertyType is a
// variant type of the general property type set, or KsNoPropertyType.
NTSTATUS BasicSupportReply(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG PropertyType);

// The WAVEFORMATEX inside an audio data format, or NULL when it carries none
// (no format, not audio, or a specifier without a wave format).
PWAVEFORMATEX WaveFormatOf(PKSDATAFORMAT DataFormat);
