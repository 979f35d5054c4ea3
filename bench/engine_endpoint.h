#pragma once
// The driver (its speaker endpoint and its sender engine) in a benchmark's
// process, sending to a receiver on this machine; the engine harness
// prepares the machine and reaches the engine the driver runs.
#include "tssupport/endpoint_rig.h"
#include "tssupport/engine_harness.h"

#include <cstdio>
#include <memory>

namespace bench {

struct EngineAndEndpoint {
    std::unique_ptr<tsrtest::EngineHarness> Engine;
    std::unique_ptr<endpointflow::SpeakerRig> Rig;

    // Starts the driver with its receiver at 127.0.0.1:ReceiverPort (the
    // endpoint installed, the engine started) and waits for the receiver's
    // answer; false (with a line on stderr) when the driver fails to start.
    bool Start(uint16_t ReceiverPort)
    {
        tsrtest::HarnessOptions h;
        h.ReceiverPort = ReceiverPort;
        h.SenderName = "Benchmark";
        h.Trace = false;
        h.DriverRunsEngine = true;
        Engine = std::make_unique<tsrtest::EngineHarness>(h);
        Rig = std::make_unique<endpointflow::SpeakerRig>();
        if (Rig->Status() != 0) {
            std::fprintf(stderr, "the driver did not start: 0x%08lx\n", (unsigned long)Rig->Status());
            return false;
        }
        if (!Engine->WaitStatus([](const NetControlStatus& s) { return s.Online != 0 && s.CapsReceived != 0; }))
            std::fprintf(stderr, "warning: the receiver did not answer HELLO within 5 s\n");
        return true;
    }
};

} // namespace bench
