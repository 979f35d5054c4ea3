#pragma once
// The sender engine (the engine harness) and the speaker endpoint on it, in
// a benchmark's process, sending to a receiver on this machine.
#include "tssupport/endpoint_rig.h"
#include "tssupport/engine_harness.h"

#include <cstdio>
#include <memory>

namespace bench {

struct EngineAndEndpoint {
    std::unique_ptr<tsrtest::EngineHarness> Engine;
    std::unique_ptr<endpointflow::SpeakerRig> Rig;

    // Starts the engine with its receiver at 127.0.0.1:ReceiverPort, waits
    // for the receiver's answer and installs the endpoint; false (with a
    // line on stderr) when either fails.
    bool Start(uint16_t ReceiverPort)
    {
        tsrtest::HarnessOptions h;
        h.ReceiverPort = ReceiverPort;
        h.SenderName = "Benchmark";
        h.Trace = false;
        Engine = std::make_unique<tsrtest::EngineHarness>(h);
        if (Engine->StartStatus() != 0) {
            std::fprintf(stderr, "NetStart failed: 0x%08lx\n", (unsigned long)Engine->StartStatus());
            return false;
        }
        if (!Engine->WaitStatus([](const NetControlStatus& s) { return s.Online != 0 && s.CapsReceived != 0; }))
            std::fprintf(stderr, "warning: the receiver did not answer HELLO within 5 s\n");
        Rig = std::make_unique<endpointflow::SpeakerRig>();
        if (Rig->Status() != 0) {
            std::fprintf(stderr, "the speaker endpoint did not install: 0x%08lx\n", (unsigned long)Rig->Status());
            return false;
        }
        return true;
    }
};

} // namespace bench
