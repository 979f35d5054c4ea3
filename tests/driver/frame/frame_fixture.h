#pragma once
// The driver frame on its platform, linked into the test and driven the way
// the Plug and Play and I/O managers drive it: load through the framework's
// loader stub, add, Plug and Play and power requests sent down the device's
// stack, unload. A UDP peer on loopback plays the receiver.
//
// What the driver prints and the engine's events ("event NetStart") go into
// one order log.
#include <portcls.h>
#include <wdf.h>
#include <standin/debugprint.h>
#include <standin/etw.h>
#include <standin/kernel.h>
#include <standin/portcls.h>
#include <standin/text.h>
#include <standin/wdf.h>
#include <standin/store.h>
#include <standin/wsk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter.h"
#include "netengine.h"
#include "tssupport/driver_frame.h"
#include "tssupport/machine_root.h"
#include "tssupport/udp_peer.h"
#include "tssupport/wait.h"
#include "wire.h"

namespace frametest {

inline const std::wstring ServiceKey = tsrtest::DriverServiceKey;
inline const std::wstring SoftwareKey = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
inline constexpr ULONG SyAu = standin::pool::MakeTag("SyAu");
inline constexpr ULONG TsNt = standin::pool::MakeTag("TsNt");
inline constexpr ULONG MNWR = standin::pool::MakeTag("MNWR");

// An ETW session whose events go into the order log as "event <name>".
class LogSession final : public standin::etw::Session {
public:
    explicit LogSession(std::function<void(const std::string&)> Sink) : m_Sink(std::move(Sink)) {}
    ~LogSession() override { Stop(); }

protected:
    void Deliver(const standin::etw::Event& E) override { m_Sink("event " + E.Name); }

private:
    std::function<void(const std::string&)> m_Sink;
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::wsk::Reset();
        standin::pool::ClearFaults();
        standin::store::CreateKeyTree(ServiceKey + L"\\Parameters");
        standin::store::SetString(ServiceKey + L"\\Parameters", L"Receiver",
                                  standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(m_Receiver.Port())));
        standin::store::CreateKeyTree(SoftwareKey);
        UCHAR id[16];
        for (int i = 0; i < 16; ++i)
            id[i] = UCHAR(0x10 + i);
        standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, id, sizeof id);
        standin::store::SetString(SoftwareKey, L"SenderName", L"Frame");

        m_PreviousSink = standin::debugprint::SetSink([this](std::string_view Text) { Printed(Text); });
        m_Events.emplace([this](const std::string& Line) { Append(Line); });
        m_Events->Enable("Tessora.Driver", 5);

        ASSERT_NE(m_Pdo, nullptr);
        m_Baseline = standin::pool::TotalUsage();
    }

    void TearDown() override
    {
        m_Frame.TakeDown();
        standin::pool::ClearFaults();
        standin::wsk::Reset();
        if (standin::clock::IsManual())
            standin::clock::UseReal();
        m_Events.reset();
        standin::debugprint::SetSink(m_PreviousSink);
        IoDeleteDevice(m_Pdo);
        m_Pdo = nullptr;
    }


    // The machine's steps.
    NTSTATUS Load() { return m_Frame.Load(); }
    NTSTATUS Add() { return m_Frame.Add(); }
    PDEVICE_OBJECT Fdo() const { return m_Frame.Fdo(); }
    NTSTATUS Pnp(UCHAR Minor) { return m_Frame.Pnp(Minor); }
    NTSTATUS Power(DEVICE_POWER_STATE State) { return m_Frame.Power(State); }
    NTSTATUS SendIrp(UCHAR Major, UCHAR Minor, POWER_STATE PowerState = {})
    {
        return m_Frame.SendIrp(Major, Minor, PowerState);
    }
    void Unload() { m_Frame.Unload(); }
    // Load, add and start; the driver's engine runs afterwards.
    void Bring()
    {
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(Add(), STATUS_SUCCESS);
        ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
    PADAPTERCOMMON AdapterWord() const
    {
        return static_cast<AdapterDeviceExtension*>(Fdo()->DeviceExtension)->AdapterCommon;
    }

    // What is left once the device is gone and the driver unloaded.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(standin::pool::Usage(SyAu).Blocks, 0u) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::Usage(TsNt).Blocks, 0u) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::Usage(MNWR).Blocks, 0u) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::TotalUsage().Blocks, m_Baseline.Blocks) << standin::pool::LeakReport();
        EXPECT_EQ(standin::portcls::LiveObjectCount(), 0u);
        EXPECT_EQ(standin::kernel::LiveSystemThreads(), 0u);
        EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 0u);
        EXPECT_EQ(standin::portcls::PhysicalConnections(), 0u);
        EXPECT_EQ(standin::wsk::OpenSockets(), 0u);
        EXPECT_EQ(standin::wdf::LiveObjects(), 0u);
        EXPECT_EQ(standin::wdf::BoundImages(), 0u);
        EXPECT_EQ(RegistryPathCopy.Buffer, nullptr);
        EXPECT_EQ(RegistryPathCopy.Length, 0);
        EXPECT_EQ(RegistryPathCopy.MaximumLength, 0);
    }

    // The order log.
    std::vector<std::string> Log() const
    {
        std::lock_guard g(m_LogLock);
        return m_Log;
    }
    void ClearLog()
    {
        std::lock_guard g(m_LogLock);
        m_Log.clear();
    }
    size_t Count(const std::string& Line) const
    {
        auto log = Log();
        return size_t(std::count(log.begin(), log.end(), Line));
    }
    // True when the lines occur in the log in this order (others may lie between).
    ::testing::AssertionResult InOrder(const std::vector<std::string>& Lines) const
    {
        auto log = Log();
        auto at = log.begin();
        for (auto& line : Lines) {
            at = std::find(at, log.end(), line);
            if (at == log.end()) {
                std::string text;
                for (auto& l : log)
                    text += "  " + l + "\n";
                return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n" << text;
            }
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    // The next HELLO the receiver gets (false when none comes in time).
    bool ReceiveHello(int TimeoutMs = 5000)
    {
        tsrtest::UdpDatagram d;
        while (m_Receiver.Receive(d, TimeoutMs)) {
            if (WirePeekType(d.Bytes.data(), ULONG(d.Bytes.size())) == TessHello)
                return true;
        }
        return false;
    }
    static NetControlStatus Status()
    {
        NetControlStatus s;
        NetReadStatus(NetEngine(), &s);
        return s;
    }

    // The driver as the machine drives it, and its parts by name.
    tsrtest::DriverFrame m_Frame;
    DRIVER_OBJECT& m_Driver = m_Frame.Driver;
    DRIVER_EXTENSION& m_Extension = m_Frame.Extension;
    std::wstring& m_PathText = m_Frame.PathText;
    UNICODE_STRING& m_Path = m_Frame.Path;
    PDEVICE_OBJECT& m_Pdo = m_Frame.Pdo;
    tsrtest::UdpPeer m_Receiver;

private:
    void Printed(std::string_view Text)
    {
        std::lock_guard g(m_LogLock);
        m_Partial += Text;
        size_t end;
        while ((end = m_Partial.find('\n')) != std::string::npos) {
            std::string line = m_Partial.substr(0, end);
            m_Partial.erase(0, end + 1);
            const std::string prefix = "Tessora: ";
            m_Log.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "(unprefixed) " + line);
        }
    }
    void Append(const std::string& Line)
    {
        std::lock_guard g(m_LogLock);
        m_Log.push_back(Line);
    }

    tsrtest::TempMachineRoot m_Root{"tessora-frame"};
    mutable std::mutex m_LogLock;
    std::vector<std::string> m_Log;
    std::string m_Partial;
    std::optional<LogSession> m_Events;
    standin::debugprint::Sink m_PreviousSink;
    standin::pool::TagUsage m_Baseline;

protected:
    bool& m_Loaded = m_Frame.Loaded;
};

} // namespace frametest
