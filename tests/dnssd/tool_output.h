#pragma once
// The text discovery printed through PrintOut and PrintErr since the last call.
#include <string>

namespace tsrtest {

struct ToolOutput {
    std::string Out;
    std::string Err;
};
ToolOutput TakeToolOutput();

} // namespace tsrtest
