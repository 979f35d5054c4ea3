#pragma once
// Registry paths as the object manager reads them: "\Registry\Machine\..."
// absolute, or relative to an open key; components separated by single
// backslashes, compared without regard to case.
#include "registry_db.h"

#include <string_view>
#include <vector>

namespace standin::store::path {

// Splits Path into its components. Absolute paths start with a backslash,
// relative ones must not. Empty components are invalid.
NTSTATUS Split(std::wstring_view Path, bool Absolute, std::vector<std::wstring>& Parts);

// Whether the absolute path (as components) is \Registry\Machine\SOFTWARE or
// below it.
bool InSoftwareHive(const std::vector<std::wstring>& Parts);

// Walks the components from Start; a missing one gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS Walk(db::KeyId Start, const std::vector<std::wstring>& Parts, size_t Count, db::KeyId& Key);

// Resolves an absolute path (components from Split with Absolute set).
NTSTATUS ResolveAbsolute(const std::vector<std::wstring>& Parts, db::KeyId& Key);

// Joins components back into "\A\B".
std::wstring Join(const std::vector<std::wstring>& Parts);

} // namespace standin::store::path
