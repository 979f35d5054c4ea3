// The registry settings handed to the running engine: the identity reload
// and its retry while the SOFTWARE hive is missing, and a receiver SET.
#include "netsender.h"
#include "trace.h"

NTSTATUS ReloadSenderIdentity(NetSender* Engine)
{
    PAGED_CODE();

    // A failed load hands over the empty identity, which removes the old one.
    SenderIdentity identity;
    NTSTATUS status = LoadSenderIdentity(&identity);
    NetSetIdentity(Engine, &identity, TRUE);
    TraceNetIdentityReload(status, identity.NameLength);
    return STATUS_SUCCESS;
}

void RetrySenderIdentity(NetSender* Engine)
{
    PAGED_CODE();

    if (!IsSoftwareHiveLoaded())
        return;
    // One try once the hive is there, whatever it finds.
    Engine->m_WaitsForHive = 0;
    SenderIdentity identity;
    NTSTATUS status = LoadSenderIdentity(&identity);
    NetSetIdentity(Engine, &identity, TRUE);
    TraceNetIdentityRetried(status, identity.NameLength);
}

NTSTATUS SetReceiver(NetSender* Engine, const SOCKADDR_IN* Address)
{
    PAGED_CODE();

    // Two SETs at once must not save one receiver and hand over the other.
    KeWaitForSingleObject(&Engine->m_ReceiverSetLock, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = SaveReceiverSetting(Engine->m_RegistryPath, Address);
    TraceNetReceiverSet(status, NetHostAddress(Address), NetHostPort(Address));
    // A receiver that could not be saved is not applied.
    if (NT_SUCCESS(status))
        NetSetReceiver(Engine, Address, TRUE);
    KeReleaseMutex(&Engine->m_ReceiverSetLock, FALSE);
    return status;
}
