// Runs two protocol records against each other over the in-memory line pair,
// with the notifications answered on the test's thread.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/dispatcher.h"
#include "mem_line.h"
#include "platform/message_loop.h"
#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace pellix::test {

struct Side {
    ProtocolData Rec;
    PortHandle Port = 0;
    std::unique_ptr<MessageTarget> Target;
    bool Finished = false;
    int Error = 1;
    std::vector<std::string> Files;         // names to offer (transmit)
    size_t NextIndex = 0;
    std::vector<std::pair<uint16_t, std::string>> Log;   // log code, file
    std::function<bool(std::string&)> OnAccept;
    std::vector<int> Errors;
};

class EnginePair {
public:
    explicit EnginePair(uint16_t outSize = 32768);
    ~EnginePair();
    Side A, B;   // A on memA, B on memB
    MessageLoop Loop;
    // Starts A transmitting and B receiving (Zmodem) and runs until both
    // finish or `seconds` pass; false on time-out.
    bool Run(int seconds = 60);
    void Start(Side& s, bool transmit);
    bool Pump(int seconds);
    // Runs until `s` alone has finished.
    bool Wait(Side& s, int seconds);
};

}  // namespace pellix::test
