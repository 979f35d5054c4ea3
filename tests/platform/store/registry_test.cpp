// The registry stand-in: Zw calls on the persistent store.
#include <standin/kernel.h>
#include <standin/store.h>
#include <zwapi.h>

#include "tssupport/machine_root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Lets the spawned peer run with this test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// This key lies under SOFTWARE, so it is reachable only while the software hive counts as loaded.
constexpr const wchar_t* kVendorKey = L"\\Registry\\Machine\\SOFTWARE\\Vendor";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a new machine root. The hive flag is global and is turned back on so that
        // one test's state cannot leak into the next.
        m_Machine.emplace("registry-test");
        m_Root = m_Machine->Path();
        standin::store::SetSoftwareHiveLoaded(true);
    }
    void TearDown() override
    {
        // Handles are closed before the root and its database go away.
        for (HANDLE h : m_Open)
            ZwClose(h);
        m_Machine.reset(); // closes the database, then removes the root
    }

    // With Root set, Path is relative to it. Key is cleared first so a failure leaves it null, and
    // only handles that opened are tracked for TearDown.
    NTSTATUS Open(const std::wstring& Path, ACCESS_MASK Access, HANDLE& Key, HANDLE Root = nullptr,
                  bool Create = false, ULONG* Disposition = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, nullptr);
        Key = nullptr;
        NTSTATUS status = Create ? ZwCreateKey(&Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               Disposition)
                                 : ZwOpenKey(&Key, Access, &attributes);
        if (NT_SUCCESS(status))
            m_Open.push_back(Key);
        return status;
    }
    NTSTATUS Create(const std::wstring& Path, HANDLE& Key, ULONG* Disposition = nullptr, HANDLE Root = nullptr)
    {
        return Open(Path, KEY_ALL_ACCESS, Key, Root, true, Disposition);
    }
    static NTSTATUS Set(HANDLE Key, const std::wstring& Name, ULONG Type, const void* Data, ULONG Size)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name.c_str());
        return ZwSetValueKey(Key, &name, 0, Type, const_cast<void*>(Data), Size);
    }
    // KeyValuePartialInformation is a 12-byte header (TitleIndex, Type, DataLength) followed by
    // the data. Result gets the full size needed.
    static NTSTATUS Query(HANDLE Key, const std::wstring& Name, std::vector<UCHAR>& Buffer, ULONG& Result)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name.c_str());
        return ZwQueryValueKey(Key, &name, KeyValuePartialInformation, Buffer.data(),
                               static_cast<ULONG>(Buffer.size()), &Result);
    }
    std::string Db() const { return standin::store::RegistryPath(); }

    std::optional<tsrtest::TempMachineRoot> m_Machine;
    std::string m_Root;
    std::vector<HANDLE> m_Open;
};

TEST_F(RegistryTest, CreateKeyNeedsItsParentAndReportsDisposition)
{
    HANDLE key;
    // The first create fails because its parent Vendor does not exist yet.
    EXPECT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\Vendor\\Sub", key), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG disposition = 0;
    ASSERT_EQ(Create(kVendorKey, key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_CREATED_NEW_KEY});
    // Matched case-insensitively, so this opens the key created just above.
    ASSERT_EQ(Create(L"\\REGISTRY\\machine\\software\\VENDOR", key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_OPENED_EXISTING_KEY});
    // Relative to an open key.
    ASSERT_EQ(Create(L"Sub", key, &disposition, key), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_CREATED_NEW_KEY});
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Vendor\\sub", KEY_READ, key), STATUS_SUCCESS);
    // The standard keys exist; the hive roots take no new keys.
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", KEY_READ, key), STATUS_SUCCESS);
    EXPECT_EQ(Create(L"\\Registry\\Machine\\NewHive", key), STATUS_ACCESS_DENIED);
    // A path without a leading backslash is a syntax error. An empty component is an invalid name.
    EXPECT_EQ(Open(L"Registry\\Machine", KEY_READ, key), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Open(L"\\Registry\\\\Machine", KEY_READ, key), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(RegistryTest, ValueNamesAreCaseInsensitiveAndValuesKeepTheirType)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    const UCHAR id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(Set(key, L"SenderID", REG_BINARY, id, sizeof(id)), STATUS_SUCCESS);
    const wchar_t text[] = L"Den";
    // A name differing only in case replaces both the type and the data of the existing value.
    ASSERT_EQ(Set(key, L"SENDERID", REG_EXPAND_SZ, text, sizeof(text)), STATUS_SUCCESS); // replaces it

    HANDLE reader;
    ASSERT_EQ(Open(L"\\registry\\MACHINE\\Software\\vendor", KEY_QUERY_VALUE, reader), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(144);
    ULONG result = 0;
    ASSERT_EQ(Query(reader, L"senderid", buffer, result), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    EXPECT_EQ(info->Type, ULONG{REG_EXPAND_SZ});
    ASSERT_EQ(info->DataLength, sizeof(text));
    EXPECT_EQ(memcmp(info->Data, text, sizeof(text)), 0);
    // The 12-byte header plus the text, which includes its NUL.
    EXPECT_EQ(result, 12 + sizeof(text));

    std::vector<std::wstring> names;
    ASSERT_EQ(standin::store::ListValues(kVendorKey, names), STATUS_SUCCESS);
    EXPECT_EQ(names, std::vector<std::wstring>{L"SenderID"}); // the first spelling stays
}

// The database keeps names and text values as UTF-16LE, two bytes a unit,
// whatever the width of WCHAR: a file written before, or by another build,
// reads the same.
TEST_F(RegistryTest, DatabaseKeepsNamesAndTextAsUtf16LittleEndian)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    const WCHAR text[] = L"K\u00fc\xD83C\xDFB5"; // a surrogate pair, and its NUL
    ASSERT_EQ(Set(key, L"B\u00fcro", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
    const UCHAR raw[] = {1, 2, 3};
    ASSERT_EQ(Set(key, L"Raw", REG_BINARY, raw, sizeof(raw)), STATUS_SUCCESS);

    using Blob = std::vector<unsigned char>;
    const Blob name = {'B', 0, 0xFC, 0, 'r', 0, 'o', 0};
    const Blob stored = {'K', 0, 0xFC, 0, 0x3C, 0xD8, 0xB5, 0xDF, 0, 0};
    sqlite3* db = nullptr;
    // Opens the store's file directly to check the stored bytes, not the bytes the API returns.
    ASSERT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const auto column = [](sqlite3_stmt* s, int c) {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
        // A NULL or empty column has no blob pointer and reads as an empty Blob.
        return p ? Blob(p, p + sqlite3_column_bytes(s, c)) : Blob();
    };
    std::vector<std::pair<Blob, Blob>> rows;
    sqlite3_stmt* select = nullptr;
    // Rows in rowid order follow insertion order: Büro first, then Raw.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name, data FROM vals ORDER BY rowid", -1, &select, nullptr), SQLITE_OK);
    while (sqlite3_step(select) == SQLITE_ROW)
        rows.emplace_back(column(select, 0), column(select, 1));
    sqlite3_finalize(select);
    const std::vector<std::pair<Blob, Blob>> expected = {{name, stored}, {{'R', 0, 'a', 0, 'w', 0}, {1, 2, 3}}};
    EXPECT_EQ(rows, expected);

    // What the file holds is what a caller gets, in WCHARs.
    const Blob other = {'D', 0, 'e', 0, 'n', 0, 0, 0};
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE vals SET data = ?1 WHERE name = ?2", -1, &update, nullptr), SQLITE_OK);
    // SQLITE_STATIC is enough because both blobs live until the statement is finalized.
    sqlite3_bind_blob(update, 1, other.data(), int(other.size()), SQLITE_STATIC);
    sqlite3_bind_blob(update, 2, name.data(), int(name.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(db);
    std::vector<UCHAR> buffer(64);
    ULONG result = 0;
    ASSERT_EQ(Query(key, L"B\u00fcro", buffer, result), STATUS_SUCCESS);
    const auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    const WCHAR den[] = L"Den";
    // Stored two-byte units come back as WCHARs, so the length is whatever sizeof gives on this
    // build.
    ASSERT_EQ(info->DataLength, sizeof(den));
    EXPECT_EQ(memcmp(info->Data, den, sizeof(den)), 0);
}

TEST_F(RegistryTest, PartialInformationReportsShortBuffers)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    std::vector<UCHAR> data(133);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<UCHAR>(i + 1);
    // 132 bytes plus the 12-byte header fill 144 exactly. 133 bytes need 145.
    ASSERT_EQ(Set(key, L"Fits", REG_BINARY, data.data(), 132), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, L"Large", REG_BINARY, data.data(), 133), STATUS_SUCCESS);

    struct Case {
        const wchar_t* Name;
        size_t BufferSize;
        NTSTATUS Status;
        ULONG Result;
        bool HeaderFilled;
    };
    const Case cases[] = {
        {L"Fits", 144, STATUS_SUCCESS, 144, true},
        {L"Large", 144, STATUS_BUFFER_OVERFLOW, 145, true},
        {L"Large", 12, STATUS_BUFFER_OVERFLOW, 145, true},
        {L"Large", 11, STATUS_BUFFER_TOO_SMALL, 145, false},
        {L"Large", 0, STATUS_BUFFER_TOO_SMALL, 145, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.BufferSize);
        // One extra byte set to 0xEE catches any write past the size that was passed.
        std::vector<UCHAR> buffer(c.BufferSize + 1, 0xEE);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.Name);
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                  static_cast<ULONG>(c.BufferSize), &result),
                  c.Status);
        // Result always reports the full size needed, even when nothing could be copied.
        EXPECT_EQ(result, c.Result);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        if (c.HeaderFilled) {
            EXPECT_EQ(info->Type, ULONG{REG_BINARY});
            EXPECT_EQ(info->DataLength, c.Result - 12);
            // Only the bytes that fit are compared. For Large in 144 that is min(132, 133) = 132,
            // and with a 12-byte buffer it is 0.
            size_t copied = std::min(c.BufferSize - 12, size_t{info->DataLength});
            EXPECT_EQ(memcmp(info->Data, data.data(), copied), 0);
        }
        EXPECT_EQ(buffer[c.BufferSize], 0xEE) << "wrote past the buffer";
    }
    std::vector<UCHAR> buffer(144);
    ULONG result = 0;
    EXPECT_EQ(Query(key, L"Missing", buffer, result), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesKeepTheirAccessAndSeeDeletion)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    ULONG one = 1;
    ASSERT_EQ(Set(key, L"Value", REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);

    HANDLE reader;
    ASSERT_EQ(Open(kVendorKey, KEY_QUERY_VALUE, reader), STATUS_SUCCESS);
    // A handle opened with only KEY_QUERY_VALUE can neither set values nor delete its key.
    EXPECT_EQ(Set(reader, L"Value", REG_DWORD, &one, sizeof(one)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(reader), STATUS_ACCESS_DENIED);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"value");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    // Deleting the value again finds nothing.
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(144);
    ULONG result = 0;
    // A handle opened before the delete reports the key as deleted, while a fresh open by name
    // finds nothing.
    EXPECT_EQ(Query(reader, L"Value", buffer, result), STATUS_KEY_DELETED);
    EXPECT_EQ(Open(kVendorKey, KEY_READ, key), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE software;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE", KEY_ALL_ACCESS, software), STATUS_SUCCESS);
    // Hive roots cannot be deleted, even with full access.
    EXPECT_EQ(ZwDeleteKey(software), STATUS_CANNOT_DELETE);
}

TEST_F(RegistryTest, SoftwareHiveCanBeNotLoadedYet)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    standin::store::SetSoftwareHiveLoaded(false);
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE", KEY_QUERY_VALUE, key), STATUS_OBJECT_NAME_NOT_FOUND);
    // With the hive not loaded, every path at or under SOFTWARE is not found, whatever its case
    // and even relative to Machine.
    EXPECT_EQ(Open(L"\\Registry\\Machine\\software\\Vendor", KEY_QUERY_VALUE, key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\Other", key), STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE machine;
    ASSERT_EQ(Open(L"\\Registry\\Machine", KEY_READ, machine), STATUS_SUCCESS);
    EXPECT_EQ(Open(L"SOFTWARE", KEY_QUERY_VALUE, key, machine), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SYSTEM", KEY_QUERY_VALUE, key), STATUS_SUCCESS);
    // SOFTWAREX is not found either: it is a separate name, not a path under SOFTWARE.
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWAREX", KEY_QUERY_VALUE, key), STATUS_OBJECT_NAME_NOT_FOUND);

    standin::store::SetSoftwareHiveLoaded(true);
    // After reloading, the key created before the unload is still there.
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Vendor", KEY_QUERY_VALUE, key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, DamagedOrForeignDatabaseGivesAClearStatus)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    ZwClose(key);
    // The handle is closed here, so m_Open is cleared to keep TearDown from closing it a second
    // time.
    m_Open.clear();
    const std::string db = Db();
    standin::store::SetMachineRoot(m_Root); // closes it: the log is folded into the file

    // The same file format, but the header says another program owns it.
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(68); // the header's application id
        f.write("XXXX", 4);
    }
    EXPECT_EQ(Open(kVendorKey, KEY_READ, key), STATUS_REGISTRY_CORRUPT);

    // Not a database at all.
    {
        // Replaces the file with 8192 bytes from a fixed formula, which are not a database.
        std::ofstream f(db, std::ios::binary | std::ios::trunc);
        std::string junk(8192, '\0');
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<char>((i * 7919 + 13) % 251);
        f << junk;
    }
    EXPECT_EQ(Open(kVendorKey, KEY_READ, key), STATUS_REGISTRY_CORRUPT);
    // The store's own calls report the same status as the Zw calls.
    EXPECT_EQ(standin::store::SetString(kVendorKey, L"Name", L"x"), STATUS_REGISTRY_CORRUPT);

    // Once the file is gone, a fresh registry is made.
    fs::remove(db);
    // The write-ahead log and shared-memory files go too, so nothing of the old database is left.
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE", KEY_READ, key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, CallsAbovePassiveLevelAreCaught)
{
    std::vector<std::string> failures;
    // Collects failures instead of using the previous handler. The previous handler is put back
    // before the asserts below, so a failing assert cannot leave the collecting handler installed.
    auto previous = standin::kernel::SetFailureHandler([&](const standin::kernel::Failure& f) { failures.push_back(f.Text); });
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE key;
    // Only the failure report matters here, so the status is ignored.
    Open(L"\\Registry\\Machine\\SYSTEM", KEY_READ, key);
    KeLowerIrql(old);
    standin::kernel::SetFailureHandler(std::move(previous));
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find("PASSIVE_LEVEL"), std::string::npos);
}

// Returns the peer's exit code, or -1 if it could not be started or did not exit normally. The
// arguments are copied because argv needs mutable char pointers.
int RunPeer(const std::vector<std::string>& Args)
{
    std::string program = TESS_BINARY_DIR "/tests/registry_peer";
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies(Args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(RegistryTest, AValueWrittenByOneProcessIsReadByAnother)
{
    HANDLE key;
    ASSERT_EQ(Create(kVendorKey, key), STATUS_SUCCESS);
    const wchar_t name[] = L"DESKTOP-1";
    ASSERT_EQ(Set(key, L"Hostname", REG_SZ, name, sizeof(name)), STATUS_SUCCESS);
    const std::string path = "\\Registry\\Machine\\SOFTWARE\\Vendor";
    // The value name is matched case-insensitively. Different expected text makes the peer exit 1.
    EXPECT_EQ(RunPeer({m_Root, "read", path, "hostname", "DESKTOP-1"}), 0);
    EXPECT_EQ(RunPeer({m_Root, "read", path, "hostname", "DESKTOP-2"}), 1);

    // Both processes write at once; every change lands.
    constexpr int kCount = 200;
    // Spawned directly, not through RunPeer, because RunPeer waits for the peer and the writes
    // here must overlap.
    std::string program = TESS_BINARY_DIR "/tests/registry_peer";
    std::string root = m_Root, mode = "write", prefix = "Peer", count = std::to_string(kCount);
    std::string pathCopy = path;
    char* argv[] = {program.data(), root.data(), mode.data(), pathCopy.data(), prefix.data(), count.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < kCount; ++i) {
        ULONG data = static_cast<ULONG>(i);
        // Names are Own plus the letters for i % 26 and i / 26, so all 200 differ. For example i =
        // 27 gives OwnBb and i = 199 gives OwnRh.
        ASSERT_EQ(Set(key, L"Own" + std::wstring(1, L'A' + i % 26) + std::wstring(1, L'a' + i / 26), REG_DWORD,
                      &data, sizeof(data)),
                  STATUS_SUCCESS);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::wstring> names;
    ASSERT_EQ(standin::store::ListValues(kVendorKey, names), STATUS_SUCCESS);
    // Hostname plus 200 values from each process makes 401.
    EXPECT_EQ(names.size(), size_t{1 + 2 * kCount});
    standin::store::Value value;
    // The peer's last write, Peer199, is looked up in lower case and must hold 199.
    ASSERT_EQ(standin::store::QueryValue(kVendorKey, L"peer199", value), STATUS_SUCCESS);
    ULONG last = 0;
    ASSERT_EQ(value.Data.size(), sizeof(last));
    memcpy(&last, value.Data.data(), sizeof(last));
    EXPECT_EQ(last, 199u);
}

} // namespace
