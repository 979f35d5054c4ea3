#pragma once
// The blocks the client hands to callers: a record or an instance with
// everything it points at in one allocation, so that DnsFree and
// DnsServiceFreeInstance free exactly what was given.
#include <windns.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin::mdns {

// A PTR record Name -> Target; Ttl 0 marks an instance that left.
PDNS_RECORD NewPtrRecord(const std::wstring& Name, const std::wstring& Target, DWORD Ttl);

struct InstanceData {
    std::wstring InstanceName;
    std::wstring HostName;
    std::optional<IP4_ADDRESS> Ip4;
    WORD Port = 0;
    // A key without "=" has no value.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> Properties;
    DWORD InterfaceIndex = 0;
};
PDNS_SERVICE_INSTANCE NewInstance(const InstanceData& D);

} // namespace standin::mdns
