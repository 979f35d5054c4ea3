// The control property set: reads of the status record and of the
// configured receiver, and the two administrator-only changes, a receiver
// SET and the identity reload. The handler keeps no state of its own.
#include "controlset.h"

#include "codeseg.h"
#include "kshelper.h"
#include "netengine.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\controlset"

const GUID KSPROPSETID_NetControl = {NETCONTROL_PROPSET_GUID_INIT};

PAGED_CODE_SEG
bool IsCallerAdministrator(PIRP Irp)
{
    PAGED_CODE();
    TS_ASSERT(Irp != NULL);

    if (Irp->RequestorMode == KernelMode)
        return true;
    SECURITY_SUBJECT_CONTEXT subjectContext;
    SeCaptureSubjectContext(&subjectContext);
    SeLockSubjectContext(&subjectContext);
    const PACCESS_TOKEN token =
        subjectContext.ClientToken != NULL ? subjectContext.ClientToken : subjectContext.PrimaryToken;
    const BOOLEAN admin = SeTokenIsAdmin(token);
    SeUnlockSubjectContext(&subjectContext);
    SeReleaseSubjectContext(&subjectContext);
    return admin != FALSE;
}

// A GET's answer: a size query learns the record's size, a short buffer
// gets nothing, a larger one only the record.
static NTSTATUS CopyOut(PPCPROPERTY_REQUEST PropertyRequest, const void* Record, ULONG Length)
{
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = Length;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < Length)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(PropertyRequest->Value, Record, Length);
    PropertyRequest->ValueSize = Length;
    return STATUS_SUCCESS;
}

static NTSTATUS SetReceiverProperty(PPCPROPERTY_REQUEST PropertyRequest)
{
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_SET) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (PropertyRequest->ValueSize < sizeof(NetControlReceiver))
        return STATUS_BUFFER_TOO_SMALL;
    NetControlReceiver receiver;
    RtlCopyMemory(&receiver, PropertyRequest->Value, sizeof(receiver));
    ULONG address;
    RtlCopyMemory(&address, receiver.ReceiverAddress, sizeof(address));
    if (address == 0 || receiver.ReceiverPort == 0 || receiver.Reserved != 0)
        return STATUS_INVALID_PARAMETER;
    // Checked before anything changes.
    if (!IsCallerAdministrator(PropertyRequest->Irp))
        return STATUS_ACCESS_DENIED;

    SOCKADDR_IN socketAddress;
    RtlZeroMemory(&socketAddress, sizeof(socketAddress));
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = RtlUshortByteSwap(receiver.ReceiverPort);
    RtlCopyMemory(&socketAddress.sin_addr, receiver.ReceiverAddress, sizeof(receiver.ReceiverAddress));
    // The value size stays as the caller gave it: the bytes of the request.
    return SetReceiver(NetEngine(), &socketAddress);
}

static NTSTATUS ReloadIdentityProperty(PPCPROPERTY_REQUEST PropertyRequest)
{
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_SET) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (PropertyRequest->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG value;
    RtlCopyMemory(&value, PropertyRequest->Value, sizeof(value));
    if (value != 0)
        return STATUS_INVALID_PARAMETER;
    if (!IsCallerAdministrator(PropertyRequest->Irp))
        return STATUS_ACCESS_DENIED;
    return ReloadSenderIdentity(NetEngine());
}

PAGED_CODE_SEG
NTSTATUS PropertyHandler_NetControl(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    const ULONG verb = PropertyRequest->Verb;
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return BasicSupportReply(PropertyRequest, PropertyRequest->PropertyItem->Flags, KsNoPropertyType);

    switch (PropertyRequest->PropertyItem->Id) {
    case KSPROPERTY_NETCONTROL_STATUS: {
        if ((verb & KSPROPERTY_TYPE_GET) == 0)
            return STATUS_INVALID_DEVICE_REQUEST;
        NetControlStatus status;
        NetReadStatus(NetEngine(), &status);
        return CopyOut(PropertyRequest, &status, sizeof(status));
    }
    case KSPROPERTY_NETCONTROL_RECEIVER:
        // GET wins over SET in a verb that carries both.
        if (verb & KSPROPERTY_TYPE_GET) {
            NetControlReceiver receiver;
            NetReadReceiver(NetEngine(), &receiver);
            return CopyOut(PropertyRequest, &receiver, sizeof(receiver));
        }
        return SetReceiverProperty(PropertyRequest);
    case KSPROPERTY_NETCONTROL_RELOAD_IDENTITY:
        return ReloadIdentityProperty(PropertyRequest);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
