// The machine's system-call entry: what a user-mode caller may ask, checked
// and served with the caller's identity and rights.
#include <standin/syscall.h>

#include <ks.h>
#include <ntstatus.h>
#include <standin/kernel.h>
#include <standin/portcls.h>
#include <standin/text.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace standin::syscall {

namespace {

using Link = decltype(io::DeviceInterface::SymbolicLink);
using LinkChar = Link::value_type;

// Requests carry UTF-8 text, while interface links and reference strings use the wide link type;
// these two helpers convert at that boundary.
Link Utf16Of(std::string_view S) { return text::WideFromUtf8(S); }
std::string Utf8Of(const Link& S) { return text::Utf8FromWide(S); }

// Only ASCII a to z are folded to upper case. Any other character, non-ASCII letters included,
// must match exactly.
LinkChar FoldAscii(LinkChar C)
{
    return C >= 'a' && C <= 'z' ? static_cast<LinkChar>(C - 'a' + 'A') : C;
}

// The enabled interface with this link, ignoring case as the object
// manager does: \??\<instance>#{class}[\<reference>].
std::optional<io::DeviceInterface> EnabledInterfaceOfLink(const Link& L)
{
    const Link Prefix = Utf16Of("\\??\\");
    // The prefix has no letters, so this test needs no case folding.
    if (L.size() < 4 || L.compare(0, 4, Prefix) != 0)
        return std::nullopt;
    // Head runs up to the first backslash after the prefix, which drops any reference part. With
    // no such backslash, find gives npos and substr keeps the whole link.
    const Link Head = L.substr(0, L.find(static_cast<LinkChar>('\\'), 4));
    uint8_t Class[16];
    // A braced GUID is 38 characters (32 hex digits, four hyphens and two braces), so it must end
    // the head and fit after the four-character prefix.
    if (Head.size() < 4 + 38 || !ParseGuid(Utf8Of(Head.substr(Head.size() - 38)), Class))
        return std::nullopt;
    GUID ClassGuid;
    // The 16 parsed bytes are copied in as the GUID's memory layout.
    std::memcpy(&ClassGuid, Class, sizeof(ClassGuid));
    for (auto& I : io::InterfacesOfClass(ClassGuid)) {
        // Sizes are compared first because this std::equal reads as many elements from the stored
        // link as L has.
        if (I.SymbolicLink.size() == L.size() &&
            std::equal(L.begin(), L.end(), I.SymbolicLink.begin(),
                       [](LinkChar a, LinkChar b) { return FoldAscii(a) == FoldAscii(b); }))
            return I;
    }
    return std::nullopt;
}

// With its 0x prefix, a 32-bit status takes ten characters, so 16 bytes hold it with the
// terminator.
std::string Hex(NTSTATUS St)
{
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%08X", static_cast<unsigned>(St));
    return Text;
}

std::vector<uint8_t> Reply(NTSTATUS Status, std::string_view Message, const Writer& Rest = {})
{
    return ReplyPayload(Status, Message, Rest);
}

} // namespace

CallerSession::CallerSession(SystemCallEntry& Entry, Caller Who) : m_Entry(Entry), m_Who(Who) {}

// Handles still open when the session ends are closed here and given back to the user's count.
// Without this, the user's quota would stay taken.
CallerSession::~CallerSession()
{
    for (auto& [Id, H] : m_Handles)
        ks::Close(H);
    m_Entry.ReturnHandles(m_Who.Uid, m_Handles.size());
}

SystemCallEntry::SystemCallEntry(Options O) : m_Options(std::move(O)) {}

// The cast accepts any 16-bit value. Only the six listed types count as calls, so Dispatch answers
// nullopt for the rest.
bool SystemCallEntry::IsSystemCall(uint16_t Type)
{
    switch (static_cast<CallType>(Type)) {
    case CallType::Hello:
    case CallType::OpenInterface:
    case CallType::CloseHandle:
    case CallType::Ioctl:
    case CallType::Machine:
    case CallType::OpenLink: return true;
    }
    return false;
}

uint32_t SystemCallEntry::MaxRequestBytes(uint16_t Type)
{
    // Room for a field more than each call has, so that a request that is
    // merely malformed is refused and the connection goes on.
    switch (static_cast<CallType>(Type)) {
    case CallType::Hello: return 64;
    // The sizes follow the fields Dispatch reads for each call.
    case CallType::OpenInterface: return 16 + 4 + MaxNameBytes;
    case CallType::CloseHandle: return 64;
    case CallType::Ioctl: return 4 + 4 + 4 + MaxIoctlInput + 4 + 4 + MaxIoctlOutput;
    case CallType::Machine: return 1 + 4 + 512;
    case CallType::OpenLink: return 4 + MaxNameBytes;
    }
    // Unknown types get 0, so InProcessCalls::Call refuses any non-empty payload for them before
    // dispatch.
    return 0;
}

// A user with no entry holds no handles, because ReturnHandles erases an entry once it reaches
// zero.
size_t SystemCallEntry::HandlesOf(uint32_t Uid) const
{
    std::lock_guard Guard(m_Lock);
    const auto It = m_HandlesByUser.find(Uid);
    return It == m_HandlesByUser.end() ? 0 : It->second;
}

bool SystemCallEntry::TakeHandle(uint32_t Uid)
{
    std::lock_guard Guard(m_Lock);
    // operator[] creates a zero entry for a new user. The check and the increment share one lock,
    // so two sessions of one user cannot both pass the limit.
    size_t& N = m_HandlesByUser[Uid];
    if (N >= m_Options.MaxHandlesPerUser)
        return false;
    ++N;
    return true;
}

void SystemCallEntry::ReturnHandles(uint32_t Uid, size_t Count)
{
    if (Count == 0)
        return;
    std::lock_guard Guard(m_Lock);
    const auto It = m_HandlesByUser.find(Uid);
    if (It == m_HandlesByUser.end())
        return;
    // The count is clamped, so returning more than is held leaves zero instead of wrapping.
    It->second -= std::min(It->second, Count);
    if (It->second == 0)
        m_HandlesByUser.erase(It);
}

void SystemCallEntry::Log(const Caller& Who, std::string_view Line) const
{
    if (m_Options.Log)
        m_Options.Log(Who, Line);
}

// Opens the filter behind an interface for the caller and answers with its
// handle and link.
std::vector<uint8_t> SystemCallEntry::OpenFound(CallerSession& S, const Link& SymbolicLink)
{
    // The quota slot is taken before the open and given back at the failure path below, so a
    // failed open costs nothing.
    if (!TakeHandle(S.m_Who.Uid)) {
        if (m_Options.Refused)
            m_Options.Refused(S.m_Who, "open refused: the user holds as many handles as it may");
        return Reply(STATUS_INSUFFICIENT_RESOURCES, "This user has as many handles open as the machine allows (" +
                                                        std::to_string(m_Options.MaxHandlesPerUser) + ").");
    }
    HANDLE Filter = nullptr;
    NTSTATUS St;
    {
        // The driver sees the open coming from this caller, with its rights.
        const kernel::UserCaller As(kernel::CallerToken{S.m_Who.Uid, S.m_Who.Administrator});
        St = ks::OpenFilter(SymbolicLink, &Filter);
    }
    if (!NT_SUCCESS(St)) {
        ReturnHandles(S.m_Who.Uid, 1);
        return Reply(St, "The device interface cannot be opened (status " + Hex(St) + ").");
    }
    // Ids are local to the session, so an id from another session is never found in m_Handles.
    const uint32_t Id = S.m_NextHandle++;
    S.m_Handles[Id] = Filter;
    Writer W;
    W.U32(Id).Text(Utf8Of(SymbolicLink));
    return Reply(STATUS_SUCCESS, "", W);
}

std::optional<std::vector<uint8_t>> SystemCallEntry::Dispatch(CallerSession& S, uint16_t Type,
                                                              const std::vector<uint8_t>& Payload)
{
    // A type that is not a call gets no reply at all. A malformed call gets a reply.
    if (!IsSystemCall(Type))
        return std::nullopt;
    Reader R(Payload);
    // Each malformed request is counted, reported through Refused when set, and answered with
    // STATUS_INVALID_PARAMETER.
    const auto Malformed = [&] {
        ++m_Refusals;
        if (m_Options.Refused)
            m_Options.Refused(S.m_Who, "malformed request " + std::to_string(Type) + " refused");
        return Reply(STATUS_INVALID_PARAMETER, "The request is malformed.");
    };
    switch (static_cast<CallType>(Type)) {
    case CallType::Hello: {
        uint16_t Version;
        // Done fails if any bytes are left over, so trailing data makes the request malformed.
        if (!R.U16(Version) || !R.Done())
            return Malformed();
        Writer W;
        W.U16(ProtocolVersion).U8(S.m_Who.Administrator ? 1 : 0);
        return Reply(STATUS_SUCCESS, "", W);
    }
    case CallType::OpenInterface: {
        GUID Class;
        std::string Reference;
        if (!R.Raw(&Class, sizeof(Class)) || !R.Text(Reference) || !R.Done())
            return Malformed();
        const Link Ref = Utf16Of(Reference);
        // The reference must match exactly, with case. The first match in the order
        // InterfacesOfClass gives wins.
        for (const auto& I : io::InterfacesOfClass(Class))
            if (I.ReferenceString == Ref)
                return OpenFound(S, I.SymbolicLink);
        return Reply(STATUS_OBJECT_NAME_NOT_FOUND,
                     "No enabled device interface of that class has the reference \"" + Reference + "\".");
    }
    case CallType::OpenLink: {
        std::string Text;
        if (!R.Text(Text) || !R.Done())
            return Malformed();
        const auto Found = EnabledInterfaceOfLink(Utf16Of(Text));
        if (!Found)
            return Reply(STATUS_OBJECT_NAME_NOT_FOUND, "No enabled device interface has the link \"" + Text + "\".");
        // The stored link is opened, not the caller's text, so a link given in another case opens
        // and reports the interface's own spelling.
        return OpenFound(S, Found->SymbolicLink);
    }
    case CallType::CloseHandle: {
        uint32_t Id;
        if (!R.U32(Id) || !R.Done())
            return Malformed();
        const auto It = S.m_Handles.find(Id);
        if (It == S.m_Handles.end())
            return Reply(STATUS_INVALID_HANDLE, "No such handle.");
        ks::Close(It->second);
        S.m_Handles.erase(It);
        // The slot goes back only after the handle is closed and erased, keeping the count equal
        // to the handles held.
        ReturnHandles(S.m_Who.Uid, 1);
        return Reply(STATUS_SUCCESS, "");
    }
    case CallType::Ioctl: {
        uint32_t Id, Code, OutBytes;
        std::vector<uint8_t> Input, Output;
        // The output bytes sent become the start of the output buffer, so there may not be more of
        // them than OutBytes. For example, OutBytes 8 with 4 bytes sent gives those 4 bytes
        // followed by 4 zero bytes after the resize below.
        if (!R.U32(Id) || !R.U32(Code) || !R.Bytes(Input, MaxIoctlInput) || !R.U32(OutBytes) ||
            !R.Bytes(Output, MaxIoctlOutput) || !R.Done() || Output.size() > OutBytes)
            return Malformed();
        const auto It = S.m_Handles.find(Id);
        if (It == S.m_Handles.end())
            return Reply(STATUS_INVALID_HANDLE, "No such handle.");
        // Every other control code is refused before the driver sees it.
        if (Code != IOCTL_KS_PROPERTY)
            return Reply(STATUS_INVALID_DEVICE_REQUEST, "Only property requests are served.");
        if (OutBytes > MaxIoctlOutput)
            return Reply(STATUS_INVALID_PARAMETER, "The output buffer is larger than the machine allows.");
        // Property handlers read the request where the caller's bytes end,
        // so the buffers are exactly as long as the caller said.
        Output.resize(OutBytes);
        ULONG Returned = 0;
        NTSTATUS St;
        {
            // The driver sees the request coming from this caller, from
            // user mode, with the caller's rights.
            const kernel::UserCaller As(kernel::CallerToken{S.m_Who.Uid, S.m_Who.Administrator});
            St = ks::DeviceIoControl(It->second, Code, Input.empty() ? nullptr : Input.data(),
                                     static_cast<ULONG>(Input.size()), Output.empty() ? nullptr : Output.data(),
                                     OutBytes, &Returned);
        }
        Writer W;
        // Returned may exceed the buffer. For example, Returned 24 with OutBytes 16 copies only
        // 16. On failure no bytes are copied, but Returned is still reported.
        const uint32_t Copy = std::min<uint32_t>(Returned, OutBytes);
        W.U32(Returned).Bytes(Output.data(), NT_SUCCESS(St) ? Copy : 0);
        return Reply(St, "", W);
    }
    case CallType::Machine: {
        uint8_t Op;
        std::string Instance;
        // Op must lie numerically between PowerD3 and UninstallDevice, and the instance text is
        // read with a limit of 512.
        if (!R.U8(Op) || !R.Text(Instance, 512) || !R.Done() || Op < uint8_t(MachineRequest::PowerD3) ||
            Op > uint8_t(MachineRequest::UninstallDevice))
            return Malformed();
        // Parsing comes before the administrator check, so a malformed request is counted as
        // malformed even from a non-administrator.
        if (!S.m_Who.Administrator) {
            if (m_Options.Refused)
                m_Options.Refused(S.m_Who, "machine request " + std::to_string(Op) + " refused");
            return Reply(STATUS_ACCESS_DENIED, "Machine requests need an administrator.");
        }
        if (!m_Options.Machine)
            return Reply(STATUS_NOT_SUPPORTED, "This machine takes no machine requests.");
        // Only requests that pass every check above are logged.
        Log(S.m_Who, "machine request " + std::to_string(Op) + (Instance.empty() ? "" : " for " + Instance));
        const auto Res = m_Options.Machine->Request(static_cast<MachineRequest>(Op), Instance);
        Writer W;
        // The single reply byte is 1 when the request needs a reboot.
        W.U8(Res.RebootNeeded ? 1 : 0);
        return Reply(Res.Status, Res.Message, W);
    }
    }
    return std::nullopt;
}

// ---- In process ----

InProcessCalls::InProcessCalls(SystemCallEntry& Entry, uint32_t Uid, bool Administrator)
    : m_Entry(Entry), m_Session(std::make_unique<CallerSession>(Entry, Caller{Uid, Administrator}))
{
    Greet();
}

// Destroying m_Session runs the CallerSession destructor, which closes the session's handles and
// returns them to the quota.
InProcessCalls::~InProcessCalls() = default;

CallResult InProcessCalls::Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest)
{
    // In-process callers face the same per-type size limit, checked before Dispatch parses
    // anything.
    if (Payload.size() > SystemCallEntry::MaxRequestBytes(Type))
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The message is longer than the machine accepts."};
    const auto Reply = m_Entry.Dispatch(*m_Session, Type, Payload);
    // A nullopt from Dispatch means the type is not a system call.
    if (!Reply)
        return {static_cast<int32_t>(STATUS_NOT_SUPPORTED), "Unknown request " + std::to_string(Type) + "."};
    CallResult Res;
    // The encoded reply is split back into the status and message, with the remaining bytes going
    // to Rest.
    if (!SplitReply(*Reply, Res, Rest))
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The machine's reply is malformed."};
    return Res;
}

} // namespace standin::syscall
