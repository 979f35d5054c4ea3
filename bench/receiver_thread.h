#pragma once
// The reference receiver stepped on a thread of its own in a benchmark's
// process, so that its CPU time can be told apart from the sender's.
#include <sys/syscall.h>
#include <unistd.h>

#include "receiver.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace bench {

class ReceiverThread {
public:
    ReceiverThread()
    {
        receiver::ReceiverConfig c;
        c.Address = "127.0.0.1";
        c.Port = 0;
        m_Receiver = std::make_unique<receiver::Receiver>(c);
        std::string error;
        m_Open = m_Receiver->Open(&error);
        if (!m_Open) {
            std::fprintf(stderr, "receiver: %s\n", error.c_str());
            return;
        }
        m_Thread = std::thread([this] {
            m_Id = int(syscall(SYS_gettid));
            while (!m_Stop)
                m_Receiver->Poll(5);
        });
        while (m_Id == 0)
            std::this_thread::yield();
    }
    ~ReceiverThread()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    ReceiverThread(const ReceiverThread&) = delete;
    ReceiverThread& operator=(const ReceiverThread&) = delete;

    bool Open() const { return m_Open; }
    uint16_t Port() const { return m_Receiver->Port(); }
    int Id() const { return m_Id; }

private:
    std::unique_ptr<receiver::Receiver> m_Receiver;
    bool m_Open = false;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Id{0};
};

} // namespace bench
