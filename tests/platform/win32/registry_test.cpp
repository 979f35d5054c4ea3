// The registry functions on the machine's store: the values are the ones
// the kernel side sees, the size and type rules are Windows', and only an
// administrator changes anything under HKEY_LOCAL_MACHINE.
#include <windows.h>

#include <standin/store.h>

#include "tssupport/machine_root.h"
#include "tssupport/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

// This is the kernel-side path to the key that the Win32 calls reach as SOFTWARE\Vendor under
// HKEY_LOCAL_MACHINE. Store writes through it directly, and the tests read back through it.
constexpr const wchar_t* VendorKey = L"\\Registry\\Machine\\SOFTWARE\\Vendor";

// Reinterprets the view's units as raw bytes, in the layout the registry keeps for string data.
// The view's length decides whether a NUL is included: wstring_view(L"abc", 4) gives 4 *
// sizeof(WCHAR) bytes, while Bytes(L"abc") gives 3 * sizeof(WCHAR).
std::vector<uint8_t> Bytes(std::wstring_view Text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(Text.data());
    return {p, p + Text.size() * sizeof(WCHAR)};
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writes under HKEY_LOCAL_MACHINE need effective user id 0. So for any other user, each
        // test of this fixture is skipped rather than failed.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the administrator's side needs root";
    }
    // A key of the vendor's, opened for Access.
    HKEY Open(REGSAM Access)
    {
        HKEY key = nullptr;
        // Create-or-open, so Open works whether or not Store already made the key. The caller owns
        // the returned handle and closes it with RegCloseKey.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, nullptr, REG_OPTION_NON_VOLATILE, Access,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    void Store(std::wstring_view Name, ULONG Type, const std::vector<uint8_t>& Data)
    {
        // The key path must exist before SetValue. CreateKeyTree has to succeed on an existing
        // tree too, because Store is called several times for the same key.
        ASSERT_EQ(standin::store::CreateKeyTree(VendorKey), STATUS_SUCCESS);
        ASSERT_EQ(standin::store::SetValue(VendorKey, Name, Type, Data.data(), Data.size()), STATUS_SUCCESS);
    }

    // Constructed for each test. The last test gives its path to the probe process through
    // TESSORA_ROOT.
    tsrtest::TempMachineRoot m_Root{"tessora-win32-registry"};
};

TEST_F(Registry, ValuesAreTheOnesTheKernelSideSees)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Product", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // Product does not exist yet in this test's root, so the disposition must be
    // REG_CREATED_NEW_KEY.
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    const WCHAR name[] = L"Living Room";
    // sizeof(name) counts the terminating NUL, so the kernel side must see exactly these bytes
    // with the NUL included.
    ASSERT_EQ(RegSetValueExW(key, L"ReceiverName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof(name)),
              ERROR_SUCCESS);
    standin::store::Value seen;
    // The value name is queried in lower case on purpose. Value names match regardless of case, as
    // PORT below and the lower-case key path at the end also check.
    ASSERT_EQ(standin::store::QueryValue(L"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product", L"receivername", seen),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.Type, ULONG(REG_SZ));
    EXPECT_EQ(seen.Data, Bytes({name, std::size(name)}));

    // And what the kernel side writes is read here.
    const ULONG number = 4020;
    // A value written through the kernel side is visible through a handle that was opened before
    // the write.
    ASSERT_EQ(standin::store::SetValue(L"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product", L"Port", REG_DWORD, &number,
                                       sizeof(number)),
              STATUS_SUCCESS);
    // size starts at 4 bytes, exactly what a REG_DWORD needs. On success it holds the bytes
    // written.
    DWORD type = 0, value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, L"PORT", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 4020u);

    // The delete removes the value for the kernel side too. A second delete then reports
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteValueW(key, L"ReceiverName"), ERROR_SUCCESS);
    EXPECT_EQ(standin::store::QueryValue(L"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product", L"ReceiverName", seen),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"ReceiverName"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Once closed, the handle is no longer valid, so closing it twice is refused.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    HKEY again = nullptr;
    // The same path in other letter case finds the existing key, so the disposition is
    // REG_OPENED_EXISTING_KEY.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\vendor\\product", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    RegCloseKey(again);
}

TEST_F(Registry, QueryValueExSizeRules)
{
    // 17 bytes is one more than the 16-byte buffer below, so the buffered query must report
    // ERROR_MORE_DATA.
    Store(L"Id", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    HKEY key = Open(KEY_QUERY_VALUE);
    BYTE data[16] = {};
    DWORD type = 0, size = 0;
    // With a null data pointer the call only reports the size needed, 17.
    EXPECT_EQ(RegQueryValueExW(key, L"Id", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 17u);
    size = sizeof(data);
    // On ERROR_MORE_DATA, size is set to the size needed and the buffer is not written at all, so
    // data[0] keeps its 0.
    EXPECT_EQ(RegQueryValueExW(key, L"Id", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(data[0], 0) << "a value that does not fit is not written";
    size = sizeof(data);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    DWORD reserved = 0;
    // The reserved pointer must be null. A non-null one is refused even though the value exists.
    EXPECT_EQ(RegQueryValueExW(key, L"Id", &reserved, &type, data, &size), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Registry, GetValueTypeAndSizeRules)
{
    // The stored forms differ from what RegGetValueW hands back. Text ends in its NUL, while
    // Unterminated lacks it. List holds "a" with only one NUL. Path is an expandable string naming
    // TSW_DIR, which is set just below so that the expanded case has something to substitute.
    Store(L"Text", REG_SZ, Bytes(std::wstring_view(L"abc", 4)));
    Store(L"Unterminated", REG_SZ, Bytes(L"abc"));
    Store(L"Number", REG_DWORD, {1, 0, 0, 0});
    Store(L"Four", REG_BINARY, {1, 2, 3, 4});
    Store(L"Three", REG_BINARY, {1, 2, 3});
    Store(L"List", REG_MULTI_SZ, Bytes(std::wstring_view(L"a", 2)));
    Store(L"Path", REG_EXPAND_SZ, Bytes(std::wstring_view(L"%TSW_DIR%\\x", 12)));
    ::setenv("TSW_DIR", "C:\\d", 1);

    // Each case gives the value name, the RRF_RT_ flags, the buffer room in bytes, the expected
    // status and, on success, the type and exact bytes. RRF_RT_DWORD takes a 4-byte REG_BINARY and
    // keeps its type, but 3 bytes are a mismatch. An expandable value requested without
    // RRF_NOEXPAND, or with no type flag at all, is a parameter error.
    const struct {
        const char* Name;
        const wchar_t* Value;
        DWORD Flags;
        DWORD Room;
        LSTATUS Error;
        DWORD Type;
        std::vector<uint8_t> Data; // what a success writes; on ERROR_MORE_DATA the size reported
    } cases[] = {
        {"string", L"Text", RRF_RT_REG_SZ, 64, ERROR_SUCCESS, REG_SZ, Bytes(std::wstring_view(L"abc", 4))},
        {"string gets its NUL", L"Unterminated", RRF_RT_REG_SZ, 64, ERROR_SUCCESS, REG_SZ,
         Bytes(std::wstring_view(L"abc", 4))},
        {"list gets both NULs", L"List", RRF_RT_REG_MULTI_SZ, 64, ERROR_SUCCESS, REG_MULTI_SZ,
         Bytes(std::wstring_view(L"a\0", 3))},
        {"number is not a string", L"Number", RRF_RT_REG_SZ, 64, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {"four bytes stand for a number", L"Four", RRF_RT_DWORD, 64, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4}},
        {"three bytes do not", L"Three", RRF_RT_DWORD, 64, ERROR_DATATYPE_MISMATCH, 0, {}},
        {"missing", L"Missing", RRF_RT_ANY, 64, ERROR_FILE_NOT_FOUND, 0, {}},
        {"too small", L"Text", RRF_RT_REG_SZ, 4, ERROR_MORE_DATA, REG_SZ, {}},
        {"expanded", L"Path", RRF_RT_REG_SZ, 64, ERROR_SUCCESS, REG_SZ,
         Bytes(std::wstring_view(L"C:\\d\\x", 7))},
        {"kept as written", L"Path", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, 64, ERROR_SUCCESS, REG_EXPAND_SZ,
         Bytes(std::wstring_view(L"%TSW_DIR%\\x", 12))},
        {"expandable only unexpanded", L"Path", RRF_RT_REG_EXPAND_SZ, 64, ERROR_INVALID_PARAMETER, 0, {}},
        {"no type at all", L"Text", 0, 64, ERROR_INVALID_PARAMETER, 0, {}},
    };
    // Every call adds RRF_ZEROONFAILURE and starts from a buffer of 0xAA bytes. A zero first byte
    // after a failure therefore can only come from that flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        BYTE data[64];
        std::memset(data, 0xAA, sizeof(data));
        DWORD type = 0, size = c.Room;
        const LSTATUS error = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", c.Value,
                                           c.Flags | RRF_ZEROONFAILURE, &type, data, &size);
        EXPECT_EQ(error, c.Error);
        if (error == ERROR_SUCCESS) {
            EXPECT_EQ(type, c.Type);
            // size is the byte count written. For "expanded", %TSW_DIR% is replaced by C:\d,
            // giving 6 characters plus the NUL.
            EXPECT_EQ(std::vector<uint8_t>(data, data + size), c.Data);
        } else if (error != ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(data[0], 0) << "RRF_ZEROONFAILURE leaves the buffer zero";
        }
        if (error == ERROR_MORE_DATA) {
            // Text with its NUL is four WCHARs, which is 4 * sizeof(WCHAR) bytes needed against
            // the 4 bytes offered.
            EXPECT_EQ(size, 4 * sizeof(WCHAR)) << "the size needed";
        }
    }
    ::unsetenv("TSW_DIR");
}

TEST_F(Registry, HandlesKeepTheirRightsAndPathsAreChecked)
{
    // A handle opened with only KEY_QUERY_VALUE keeps just that right. Writing or deleting through
    // it is refused even though the test runs as root.
    HKEY reader = Open(KEY_QUERY_VALUE);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(reader, L"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader, L"X"), ERROR_ACCESS_DENIED);
    RegCloseKey(reader);

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A leading backslash makes the subkey path malformed rather than merely missing.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    // HKEY_LOCAL_MACHINE is the root these calls accept here. HKEY_CURRENT_USER is rejected as an
    // invalid handle.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    // REG_OPTION_VOLATILE is refused as a parameter error.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ,
                              nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    // A single trailing backslash is accepted and opens SOFTWARE.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

// The probe program as another user: it may read what root wrote, and its
// writes fail with ERROR_ACCESS_DENIED and change nothing.
TEST_F(Registry, OnlyAnAdministratorChangesTheMachine)
{
    // The root folder is the machine's: everyone may enter it.
    std::filesystem::permissions(m_Root.Path(), std::filesystem::perms(0755));
    // Both option sets point the probe at this test's machine root through TESSORA_ROOT. asNobody
    // differs only in the user it runs as.
    const tsrtest::ProcessOptions asRoot{{{"TESSORA_ROOT", m_Root.Path()}}, ""};
    tsrtest::ProcessOptions asNobody = asRoot;
    asNobody.User = "nobody";

    // The probe prints one line per step with the status that step returned. Root's create and set
    // both report 0.
    auto run = tsrtest::RunProcess({WIN32_PROBE, "regset", "SOFTWARE\\Vendor", "SenderName", "Büro"}, asRoot);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "create 0\nset 0\n");

    run = tsrtest::RunProcess({WIN32_PROBE, "regget", "SOFTWARE\\Vendor", "SenderName"}, asNobody);
    // Another user can still read what root wrote, so reading is open to everyone.
    EXPECT_EQ(run.Out, "get 0 Büro\n") << run.Err;

    const struct {
        const char* Key;
        const char* Why;
    } refused[] = {{"SOFTWARE\\Vendor", "the key exists"}, {"SOFTWARE\\Other", "the key would be new"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.Why);
        // For nobody the probe stops at the create step with status 5 and exits with 1. This
        // happens whether the key already exists or would be new.
        run = tsrtest::RunProcess({WIN32_PROBE, "regset", r.Key, "SenderName", "Intruder"}, asNobody);
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(run.Out, "create 5\n") << run.Err;
    }
    standin::store::Value value;
    // The store still holds root's value, the four characters of Büro plus the NUL. The refused
    // create left no Other key behind.
    ASSERT_EQ(standin::store::QueryValue(VendorKey, L"SenderName", value), STATUS_SUCCESS);
    EXPECT_EQ(value.Data, Bytes(std::wstring_view(L"Büro", 5)));
    EXPECT_EQ(standin::store::KeyExists(L"\\Registry\\Machine\\SOFTWARE\\Other"), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
