#pragma once
// Names cross the socket as UTF-8; in the machine they are WCHAR strings.
#include <string>
#include <string_view>

namespace tshost {

std::string ToUtf8(std::wstring_view S);
// Invalid UTF-8 becomes U+FFFD.
std::wstring ToUtf16(std::string_view S);

} // namespace tshost
