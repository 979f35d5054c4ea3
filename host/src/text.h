#pragma once
// UTF-8 and UTF-16 for names that cross the socket.
#include <string>
#include <string_view>

namespace tshost {

std::string ToUtf8(std::u16string_view S);
// Invalid UTF-8 becomes U+FFFD.
std::u16string ToUtf16(std::string_view S);

} // namespace tshost
