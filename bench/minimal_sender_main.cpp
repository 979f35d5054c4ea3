// The peer side of the streaming benchmark, and the minimal sender it is
// measured against.
//
//   minimal_sender_main --peer
//       Runs the reference receiver on 127.0.0.1 (any port) and a sink socket
//       that drains the yardsticks' datagrams (sent by the streaming
//       benchmark), then answers commands on standard input, one per line:
//         STREAM                        -> the last wire stream the receiver saw
//         QUIT
//       It first prints "PORT <receiver port> <sink port>".
//   minimal_sender_main --send <address:port> --rate R --frame-bytes B --seconds S
//                       [--rt P] [--paced 1]
//       Runs the minimal sender alone and prints its figures.
//
// The loops themselves are in sender_loops.h.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "receiver.h"
#include "sender_loops.h"
#include "tssupport/udp_peer.h"

namespace {

int RunPeer()
{
    receiver::ReceiverConfig config;
    config.Address = "127.0.0.1";
    config.Port = 0;
    receiver::Receiver rx(config);
    std::string error;
    if (!rx.Open(&error)) {
        std::cerr << "receiver: " << error << "\n";
        return 1;
    }
    rx.Start();
    tsrtest::UdpDrain sink;
    std::cout << "PORT " << rx.Port() << " " << sink.Port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "STREAM") {
            // The sender has finished; give the receiver's thread up to 2 s to
            // take in the last datagrams and the END.
            const uint64_t deadline = bench::MonotonicNs() + 2'000'000'000ull;
            while (bench::MonotonicNs() < deadline &&
                   (rx.Streams().empty() || rx.Streams().back().EndDatagrams < 3))
                bench::SleepUntilNs(bench::MonotonicNs() + 1'000'000);
            const auto streams = rx.Streams();
            if (streams.empty()) {
                std::cout << "NONE" << std::endl;
                continue;
            }
            const auto& s = streams.back();
            const auto c = rx.Counters();
            std::cout << "STREAM " << s.Frames << " " << s.Gaps << " " << s.GapFrames << " " << s.SequenceErrors
                      << " " << s.LatePackets << " " << s.Datagrams << " " << (s.Ended ? 1 : 0) << " "
                      << s.EndTotalFrames << " " << s.Tos << " " << s.Format.SampleRate << " "
                      << int(s.Format.Kind) << " " << streams.size() << " " << c.Realigns << std::endl;
        } else if (command == "QUIT") {
            break;
        } else {
            std::cout << "ERROR unknown command" << std::endl;
        }
    }
    rx.Stop();
    return 0;
}

int RunAlone(int argc, char** argv)
{
    std::string target;
    uint32_t rate = 48000, frameBytes = 4;
    double seconds = 10;
    int priority = 0;
    bool paced = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--send")
            target = v;
        else if (k == "--rate")
            rate = uint32_t(std::stoul(v));
        else if (k == "--frame-bytes")
            frameBytes = uint32_t(std::stoul(v));
        else if (k == "--seconds")
            seconds = std::stod(v);
        else if (k == "--rt")
            priority = std::stoi(v);
        else if (k == "--paced")
            paced = v != "0";
    }
    const auto colon = target.find(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
        frameBytes == 0 || frameBytes > bench::DatagramSender::MaxPayloadBytes) {
        std::cerr << "usage: minimal_sender_main --send <a.b.c.d:port> [--rate R] [--frame-bytes B] "
                     "[--seconds S] [--rt P] [--paced 1]\n       minimal_sender_main --peer\n";
        return 2;
    }
    to.sin_port = htons(uint16_t(std::stoul(target.substr(colon + 1))));
    bench::MinimalSender sender(to, rate, frameBytes, paced);
    const auto s = sender.Run(seconds, priority);
    std::printf("minimal sender: %.3f s, %llu datagrams, CPU %.1f ms (%.2f ms per second of audio), worst lateness %llu us, "
                "%llu send errors\n",
                s.WallNs / 1e9, (unsigned long long)s.Datagrams, s.CpuNs / 1e6, s.CpuNs / 1e6 / seconds,
                (unsigned long long)(s.MaxLateNs / 1000), (unsigned long long)s.SendErrors);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--peer")
        return RunPeer();
    return RunAlone(argc, argv);
}
