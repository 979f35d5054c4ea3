#pragma once
// The machine's system calls (not part of the Windows surface): what a
// user-mode process asks of the machine (hello, open a device interface or
// a link, close a handle, an I/O control, a machine request), as one small
// interface with two ways to reach the machine: over the socket of the
// process that owns it, or in process. The owner's side is the system-call
// entry, which knows who calls and with which rights.
#include <standin/callframe.h>

#include <ntdef.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::syscall {

struct CallResult {
    int32_t Status = 0; // NTSTATUS; negative is a failure
    std::string Message;
    bool Ok() const { return Status >= 0; }
};

// A reply's payload taken apart: status and message off its front, the
// rest to Rest. False when it is malformed.
bool SplitReply(const std::vector<uint8_t>& Payload, CallResult& Result, std::vector<uint8_t>& Rest);

class SystemCalls {
public:
    virtual ~SystemCalls() = default;

    virtual bool Connected() const = 0;
    // As the machine sees this caller (from the hello).
    virtual bool Administrator() const = 0;
    // A raw request: sends Payload with Type and reads the reply, whose
    // status and message are taken off Rest's front.
    virtual CallResult Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest) = 0;

    CallResult OpenInterface(const uint8_t InterfaceClass[16], const std::string& Reference, uint32_t& Handle,
                             std::string* SymbolicLink = nullptr);
    // Opens the enabled device interface whose symbolic link is Link
    // (compared without regard to case).
    CallResult OpenLink(const std::string& Link, uint32_t& Handle);
    CallResult CloseHandle(uint32_t Handle);
    // Output holds the output buffer as the caller has it (a set's value
    // travels there; shorter than OutputBytes, the rest is zero) and gets
    // the bytes the request returned; Returned the size the driver reported
    // (the size needed, for a size query).
    CallResult Ioctl(uint32_t Handle, uint32_t Code, const std::vector<uint8_t>& Input, uint32_t OutputBytes,
                     std::vector<uint8_t>& Output, uint32_t* Returned = nullptr);
    // RebootNeeded (when given) tells whether the machine has to restart
    // for the request to take full effect.
    CallResult Machine(MachineRequest Request, const std::string& InstanceId = {}, bool* RebootNeeded = nullptr);

protected:
    // Reads the hello's reply.
    CallResult Greet();
    bool m_Administrator = false;

private:
    CallResult Open(CallType Type, const Writer& Request, uint32_t& Handle, std::string* SymbolicLink);
};

// Over the owner's socket: one connection, one request at a time.
class SocketCalls : public SystemCalls {
public:
    SocketCalls() = default;
    ~SocketCalls() override;
    SocketCalls(const SocketCalls&) = delete;
    SocketCalls& operator=(const SocketCalls&) = delete;

    // Connects and says hello. Fails with a sentence when nothing answers.
    CallResult ConnectSocket(const std::string& SocketPath);
    void Disconnect();
    bool Connected() const override { return m_Fd >= 0; }
    bool Administrator() const override { return m_Administrator; }
    // Messages the owner sends unasked ahead of a reply are skipped.
    CallResult Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest) override;
    int Fd() const { return m_Fd; }

protected:
    CallResult Gone();
    int m_Fd = -1;
};

class SystemCallEntry;
class CallerSession;

// In process: the calls go straight to an entry, as the given caller.
class InProcessCalls final : public SystemCalls {
public:
    InProcessCalls(SystemCallEntry& Entry, uint32_t Uid, bool Administrator);
    ~InProcessCalls() override;
    bool Connected() const override { return true; }
    bool Administrator() const override { return m_Administrator; }
    CallResult Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest) override;

private:
    SystemCallEntry& m_Entry;
    std::unique_ptr<CallerSession> m_Session;
};

// How this process reaches its machine: a connector makes a new connection
// (null when the machine does not answer). Programs set it at their start;
// without one, no machine answers.
using Connector = std::function<std::unique_ptr<SystemCalls>()>;
void SetConnector(Connector C);
std::unique_ptr<SystemCalls> ConnectToMachine();
// The connector of a program whose machine's owner listens on a socket of
// this name in the machine root in use at the time of each connection.
Connector SocketInMachineRoot(std::string SocketName);

// ---- The owner's side ----

struct MachineResult {
    NTSTATUS Status = 0;
    std::string Message;
    bool RebootNeeded = false;
};

// What the machine itself does for a machine request: power and Plug and
// Play requests on its devices, and a reboot. The entry checks who asks.
class MachineRequests {
public:
    virtual ~MachineRequests() = default;
    // InstanceId empty: every device of the machine.
    virtual MachineResult Request(MachineRequest Request, const std::string& InstanceId) = 0;
};

struct Caller {
    uint32_t Uid = 0;
    bool Administrator = false;
};

// One caller's state: the handles it opened, closed with it.
class CallerSession {
public:
    CallerSession(SystemCallEntry& Entry, Caller Who);
    ~CallerSession();
    CallerSession(const CallerSession&) = delete;
    CallerSession& operator=(const CallerSession&) = delete;
    const Caller& Who() const { return m_Who; }
    size_t Handles() const { return m_Handles.size(); }

private:
    friend class SystemCallEntry;
    SystemCallEntry& m_Entry;
    Caller m_Who;
    std::map<uint32_t, HANDLE> m_Handles;
    uint32_t m_NextHandle = 1;
};

class SystemCallEntry {
public:
    struct Options {
        MachineRequests* Machine = nullptr; // machine requests refused without one
        // Lines for the owner's log; texts a caller supplied are passed as
        // they came (the log escapes them).
        std::function<void(const Caller&, std::string_view Line)> Log;
        // A refusal worth a line (the log limits how many it writes).
        std::function<void(const Caller&, std::string_view Line)> Refused;
        // Handles one user may hold open at once, over all its sessions.
        size_t MaxHandlesPerUser = 256;
    };
    explicit SystemCallEntry(Options O);
    SystemCallEntry(const SystemCallEntry&) = delete;
    SystemCallEntry& operator=(const SystemCallEntry&) = delete;

    // Whether Type is a system call, and the largest payload it may have.
    static bool IsSystemCall(uint16_t Type);
    static uint32_t MaxRequestBytes(uint16_t Type);

    // Serves one system call of a caller: the reply's payload (status,
    // message, what follows), or nothing when Type is not a system call.
    std::optional<std::vector<uint8_t>> Dispatch(CallerSession& S, uint16_t Type, const std::vector<uint8_t>& Payload);

    // Requests refused as malformed since the start.
    uint64_t Refusals() const { return m_Refusals; }
    size_t HandlesOf(uint32_t Uid) const;

private:
    friend class CallerSession;
    std::vector<uint8_t> OpenFound(CallerSession& S, const std::wstring& Link);
    bool TakeHandle(uint32_t Uid);
    void ReturnHandles(uint32_t Uid, size_t Count);
    void Log(const Caller& Who, std::string_view Line) const;

    Options m_Options;
    std::atomic<uint64_t> m_Refusals{0};
    mutable std::mutex m_Lock;
    std::map<uint32_t, size_t> m_HandlesByUser;
};

} // namespace standin::syscall
