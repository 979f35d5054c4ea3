// The registry database on SQLite. One connection per process, guarded by a
// mutex; WAL lets readers in other processes proceed while one writes.
#include "registry_db.h"

#include <standin/store.h>
#include <standin/text.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <mutex>
#include <wctype.h>

namespace standin::store::db {
namespace {

// Marks the file as ours: "WinR" in the header's application id.
constexpr int kApplicationId = 0x57696E52;
// Written into user_version when the schema is created; OpenLocked refuses a file with any other
// value.
constexpr int kSchemaVersion = 1;
// A connection waits up to 5 seconds for another's lock before a statement returns SQLITE_BUSY,
// which StatusOf maps to STATUS_REGISTRY_IO_FAILED.
constexpr int kBusyTimeoutMs = 5000;

// The standard keys every machine starts with, in row order. Rows up to
// kLastStandardKey cannot be deleted.
constexpr KeyId kMachineKey = 2;
// Ids 1 to 6 are the six rows InitializeSchema inserts and checks one by one; kMachineKey is the
// second.
constexpr KeyId kLastStandardKey = 6;

NTSTATUS StatusOf(int rc)
{
    // Masking to the low byte reduces extended result codes to their primary code. For example,
    // SQLITE_IOERR_READ (266) becomes SQLITE_IOERR (10) and falls to the default case.
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return STATUS_SUCCESS;
    case SQLITE_NOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR: // a statement that does not fit the file's schema
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_FORMAT:
    case SQLITE_RANGE:
        return STATUS_REGISTRY_CORRUPT;
    default: // busy past the timeout, I/O, full disk, read-only, permissions
        return STATUS_REGISTRY_IO_FAILED;
    }
}

LONGLONG NowAsFileTime()
{
    using namespace std::chrono;
    // 100 ns units since 1601-01-01.
    constexpr LONGLONG kEpochDifference = 116444736000000000LL;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Dividing nanoseconds by 100 gives 100 ns ticks; the division truncates.
    return kEpochDifference + since1970 / 100;
}

// Wraps one prepared statement. The first failing result of prepare or of any bind is kept in
// m_Status, and Step returns it without running, so callers need check only Step's result.
class Statement {
public:
    Statement(sqlite3* Db, const char* Sql)
    {
        m_Status = sqlite3_prepare_v2(Db, Sql, -1, &m_Stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_Stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_Status == SQLITE_OK; }
    int PrepareStatus() const { return m_Status; }

    void Bind(int Index, int64_t Value) { Track(sqlite3_bind_int64(m_Stmt, Index, Value)); }
    void Bind(int Index, std::wstring_view Text)
    {
        // Names are kept as their UTF-16 code units (little-endian), so any
        // name round-trips.
        const std::string units = text::Utf16LeFromWide(Text);
        BindBlob(Index, units.data(), units.size());
    }
    void BindBlob(int Index, const void* Data, size_t Size)
    {
        static const char kEmpty = 0;
        // A zero-length blob with a null pointer would bind as NULL, which the NOT NULL columns
        // reject; pointing at kEmpty binds an empty blob instead. SQLITE_TRANSIENT makes SQLite
        // copy the bytes, so Data need not outlive the call.
        Track(sqlite3_bind_blob(m_Stmt, Index, Size ? Data : &kEmpty, static_cast<int>(Size), SQLITE_TRANSIENT));
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step()
    {
        if (m_Status != SQLITE_OK)
            return m_Status;
        return sqlite3_step(m_Stmt);
    }

    int64_t Int(int Column) { return sqlite3_column_int64(m_Stmt, Column); }
    std::wstring Name(int Column)
    {
        auto* p = static_cast<const char*>(sqlite3_column_blob(m_Stmt, Column));
        size_t bytes = static_cast<size_t>(sqlite3_column_bytes(m_Stmt, Column));
        // A zero-length blob reads back as a null pointer and gives an empty name.
        return p ? text::WideFromUtf16Le(p, bytes) : std::wstring();
    }
    std::vector<uint8_t> Blob(int Column)
    {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_Stmt, Column));
        size_t bytes = static_cast<size_t>(sqlite3_column_bytes(m_Stmt, Column));
        return p ? std::vector<uint8_t>(p, p + bytes) : std::vector<uint8_t>{};
    }

private:
    void Track(int rc)
    {
        if (m_Status == SQLITE_OK && rc != SQLITE_OK)
            m_Status = rc;
    }
    sqlite3_stmt* m_Stmt = nullptr;
    int m_Status = SQLITE_OK;
};

int Exec(sqlite3* Db, const char* Sql)
{
    // Runs one or more statements with no row callback and returns the first failing code.
    return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr);
}

// One per process. Lock serializes every access, and Path names the file Db was opened on.
// CloseLocked requires Lock to be held.
struct Connection {
    std::mutex Lock;
    sqlite3* Db = nullptr;
    std::string Path;

    void CloseLocked()
    {
        if (Db)
            sqlite3_close_v2(Db);
        Db = nullptr;
        Path.clear();
    }
};

Connection& TheConnection()
{
    static Connection* connection = new Connection; // lives until the process ends
    return *connection;
}

NTSTATUS InsertKeyRow(sqlite3* Db, KeyId Parent, std::wstring_view Name, KeyId& Id)
{
    // The name is stored as given and in folded form. The unique (parent, folded) index makes a
    // second key that differs only in case fail with SQLITE_CONSTRAINT, which StatusOf maps to
    // STATUS_REGISTRY_IO_FAILED.
    Statement insert(Db, "INSERT INTO keys(parent, name, folded, written) VALUES(?1, ?2, ?3, ?4)");
    insert.Bind(1, Parent); // 0 for \Registry itself
    insert.Bind(2, Name);
    insert.Bind(3, Fold(Name));
    insert.Bind(4, NowAsFileTime());
    int rc = insert.Step();
    if (rc != SQLITE_DONE)
        return StatusOf(rc);
    // Key ids are rowids, so this is the new key's id.
    Id = sqlite3_last_insert_rowid(Db);
    return STATUS_SUCCESS;
}

// Creates the tables and the standard keys in a file that holds nothing yet.
NTSTATUS InitializeSchema(sqlite3* Db)
{
    // BEGIN IMMEDIATE takes the write lock before the table check, so two processes opening a new
    // file cannot both create the schema.
    int rc = Exec(Db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return StatusOf(rc);
    // Another process may have initialized it while this one waited.
    Statement tables(Db, "SELECT count(*) FROM sqlite_master");
    rc = tables.Step();
    if (rc != SQLITE_ROW) {
        Exec(Db, "ROLLBACK");
        return StatusOf(rc);
    }
    // Any table means the file is already set up. Rolling back the empty transaction leaves it as
    // found, and OpenLocked then checks its ids.
    if (tables.Int(0) != 0) {
        Exec(Db, "ROLLBACK");
        return STATUS_SUCCESS;
    }
    rc = Exec(Db,
              "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
              " folded BLOB NOT NULL, written INTEGER NOT NULL);"
              "CREATE UNIQUE INDEX keys_by_name ON keys(parent, folded);"
              "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
              " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));");
    NTSTATUS status = StatusOf(rc);
    struct Standard {
        KeyId Parent;
        const wchar_t* Name;
    };
    // \Registry, \Registry\Machine, ...\SOFTWARE, ...\SYSTEM,
    // ...\SYSTEM\CurrentControlSet, ...\CurrentControlSet\Services.
    static const Standard standard[] = {
        {0, L"Registry"}, {1, L"Machine"}, {2, L"SOFTWARE"}, {2, L"SYSTEM"}, {4, L"CurrentControlSet"},
        {5, L"Services"},
    };
    // A fresh AUTOINCREMENT table numbers rows from 1: Registry 1, Machine 2, SOFTWARE 3, SYSTEM
    // 4, CurrentControlSet 5, Services 6. Each Parent above refers to these ids, and any other
    // numbering fails with STATUS_INTERNAL_ERROR.
    KeyId expected = 1;
    for (const auto& key : standard) {
        if (!NT_SUCCESS(status))
            break;
        KeyId id = 0;
        status = InsertKeyRow(Db, key.Parent, key.Name, id);
        if (NT_SUCCESS(status) && id != expected++)
            status = STATUS_INTERNAL_ERROR;
    }
    if (NT_SUCCESS(status)) {
        // The ids are set in the same transaction as the tables, so they commit together or not at
        // all.
        std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                              "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        status = StatusOf(Exec(Db, pragmas.c_str()));
    }
    if (NT_SUCCESS(status))
        status = StatusOf(Exec(Db, "COMMIT"));
    // Also rolls back when COMMIT itself fails.
    if (!NT_SUCCESS(status))
        Exec(Db, "ROLLBACK");
    return status;
}

// Reads the first column of the first row. A query with no row returns SQLITE_DONE and leaves
// Value unchanged.
int PragmaInt(sqlite3* Db, const char* Sql, int64_t& Value)
{
    Statement s(Db, Sql);
    int rc = s.Step();
    if (rc == SQLITE_ROW)
        Value = s.Int(0);
    return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Opens the current root's database and checks that it is a registry.
NTSTATUS OpenLocked(Connection& c)
{
    // The path is recomputed on each call, so a changed machine root opens the new file on the
    // next access even without Close.
    std::string path = RegistryPath();
    if (c.Db && c.Path == path)
        return STATUS_SUCCESS;
    c.CloseLocked();

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Checked before opening, since opening with SQLITE_OPEN_CREATE makes the file.
    const bool created = !std::filesystem::exists(path, ec);
    sqlite3* db = nullptr;
    // A process that may not write the file gets a read-only connection.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle, and that handle must be closed.
        sqlite3_close_v2(db);
        return rc == SQLITE_NOMEM ? STATUS_INSUFFICIENT_RESOURCES : STATUS_REGISTRY_IO_FAILED;
    }
    // Every user of the machine may read its registry (only the owner
    // writes). The write-ahead log and its index take the file's mode and
    // stay when the last writer closes: a reader that may not create them
    // needs them there.
    if (created)
        std::filesystem::permissions(path, std::filesystem::perms(0644), ec);
    int persistWal = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    NTSTATUS status = STATUS_SUCCESS;
    {
        // Fails on a file that is not a database at all.
        Statement wal(db, "PRAGMA journal_mode=WAL");
        rc = wal.Step();
        // Setting WAL returns a row naming the mode, so success is SQLITE_ROW, not SQLITE_DONE.
        status = rc == SQLITE_ROW ? STATUS_SUCCESS : StatusOf(rc);
    }
    if (NT_SUCCESS(status))
        status = StatusOf(Exec(db, "PRAGMA synchronous=NORMAL"));
    // The kept log is emptied when the last writer closes, so nothing in it
    // outlives the file it belongs to.
    if (NT_SUCCESS(status))
        status = StatusOf(Exec(db, "PRAGMA journal_size_limit=0"));

    int64_t applicationId = 0, version = 0, tables = 0;
    if (NT_SUCCESS(status))
        status = StatusOf(PragmaInt(db, "PRAGMA application_id", applicationId));
    if (NT_SUCCESS(status))
        status = StatusOf(PragmaInt(db, "SELECT count(*) FROM sqlite_master", tables));
    if (NT_SUCCESS(status)) {
        // A file with id 0 and no tables is new and gets the schema. One with tables but id 0, or
        // with any other id, is refused.
        if (applicationId == 0 && tables == 0)
            status = InitializeSchema(db);
        else if (applicationId != kApplicationId)
            status = STATUS_REGISTRY_CORRUPT; // another program's database
    }
    // Read again after setup, so a new file and one set up by another process pass the same check.
    if (NT_SUCCESS(status))
        status = StatusOf(PragmaInt(db, "PRAGMA application_id", applicationId));
    if (NT_SUCCESS(status))
        status = StatusOf(PragmaInt(db, "PRAGMA user_version", version));
    if (NT_SUCCESS(status) && (applicationId != kApplicationId || version != kSchemaVersion))
        status = STATUS_REGISTRY_CORRUPT;

    // The connection stays closed, so the next call starts over from the path.
    if (!NT_SUCCESS(status)) {
        sqlite3_close_v2(db);
        return status;
    }
    c.Db = db;
    c.Path = path;
    return STATUS_SUCCESS;
}

// Runs Body with the open connection. A damaged file closes the connection,
// so the next call checks the file again.
template <typename F>
NTSTATUS WithDb(F&& Body)
{
    auto& c = TheConnection();
    std::lock_guard guard(c.Lock);
    NTSTATUS status = OpenLocked(c);
    if (!NT_SUCCESS(status))
        return status;
    status = Body(c.Db);
    // Only corruption closes the connection; I/O failures such as a busy timeout keep it open.
    if (status == STATUS_REGISTRY_CORRUPT)
        c.CloseLocked();
    return status;
}

// Runs Body in one write transaction, committed only when it succeeds.
template <typename F>
NTSTATUS InTransaction(F&& Body)
{
    return WithDb([&](sqlite3* Db) {
        // BEGIN IMMEDIATE waits up to the busy timeout for the write lock, so no other writer runs
        // between Body's reads and writes.
        int rc = Exec(Db, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK)
            return StatusOf(rc);
        NTSTATUS status = Body(Db);
        if (NT_SUCCESS(status)) {
            rc = Exec(Db, "COMMIT");
            status = StatusOf(rc);
        }
        if (!NT_SUCCESS(status))
            Exec(Db, "ROLLBACK");
        return status;
    });
}

NTSTATUS AliveIn(sqlite3* Db, KeyId Key)
{
    Statement s(Db, "SELECT 1 FROM keys WHERE id = ?1");
    s.Bind(1, Key);
    int rc = s.Step();
    if (rc == SQLITE_ROW)
        return STATUS_SUCCESS;
    // A missing row gives STATUS_KEY_DELETED whether the key was deleted or never existed.
    return rc == SQLITE_DONE ? STATUS_KEY_DELETED : StatusOf(rc);
}

// Body runs only while Key exists; a deleted key gives STATUS_KEY_DELETED.
template <typename F>
NTSTATUS OnLiveKey(KeyId Key, F&& Body)
{
    return WithDb([&](sqlite3* Db) {
        NTSTATUS status = AliveIn(Db, Key);
        return NT_SUCCESS(status) ? Body(Db) : status;
    });
}

// The existence check and Body share one transaction, so no other writer can delete Key in
// between.
template <typename F>
NTSTATUS ChangeLiveKey(KeyId Key, F&& Body)
{
    return InTransaction([&](sqlite3* Db) {
        NTSTATUS status = AliveIn(Db, Key);
        return NT_SUCCESS(status) ? Body(Db) : status;
    });
}

// Records the current time as the key's last write. It is called after a value is put or removed
// and after a child is created.
NTSTATUS Touch(sqlite3* Db, KeyId Key)
{
    Statement s(Db, "UPDATE keys SET written = ?2 WHERE id = ?1");
    s.Bind(1, Key);
    s.Bind(2, NowAsFileTime());
    int rc = s.Step();
    return rc == SQLITE_DONE ? STATUS_SUCCESS : StatusOf(rc);
}

NTSTATUS FindChildIn(sqlite3* Db, KeyId Parent, std::wstring_view Name, KeyId& Child)
{
    // The unique index allows at most one match, and comparing folded names makes case irrelevant.
    Statement s(Db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    s.Bind(1, Parent);
    s.Bind(2, Fold(Name));
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
        Child = s.Int(0);
        return STATUS_SUCCESS;
    }
    return rc == SQLITE_DONE ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOf(rc);
}

locale_t FoldingLocale()
{
    // Created once. If C.UTF-8 is unavailable it is null, and Fold then folds only ASCII letters.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Text values (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ) are stored as
// UTF-16LE, two bytes a unit, and handed to callers as WCHARs, whatever the
// width of a WCHAR. A trailing part of a unit (an odd byte count) keeps its
// low bytes.
bool IsText(ULONG Type)
{
    return Type == 1 || Type == 2 || Type == 6 || Type == 7;
}

// Empty data stores as an empty blob, and non-text types are stored unchanged. Example with a
// 4-byte WCHAR and Size 10: two units (8 bytes) become 4 bytes of UTF-16LE when both are BMP
// characters, then the 2 leftover bytes follow, giving 6. With Size 11 there are 3 leftover bytes
// and only 2 are kept.
std::vector<uint8_t> StoredForm(ULONG Type, const void* Data, size_t Size)
{
    const auto* p = static_cast<const uint8_t*>(Data);
    if (Size == 0)
        return {};
    if (!IsText(Type))
        return {p, p + Size};
    const size_t units = Size / sizeof(WCHAR);
    std::wstring wide(units, L'\0');
    memcpy(wide.data(), p, units * sizeof(WCHAR));
    const std::string le = text::Utf16LeFromWide(wide);
    std::vector<uint8_t> out(le.begin(), le.end());
    const size_t rest = std::min<size_t>(Size % sizeof(WCHAR), 2);
    out.insert(out.end(), p + units * sizeof(WCHAR), p + units * sizeof(WCHAR) + rest);
    return out;
}

// With a 2-byte WCHAR the stored bytes already are the caller's form. Otherwise each decoded unit
// widens to sizeof(WCHAR) bytes, and an odd final byte is copied to the end unchanged.
std::vector<uint8_t> CallerForm(ULONG Type, std::vector<uint8_t> Stored)
{
    if (!IsText(Type) || sizeof(WCHAR) == 2)
        return Stored;
    const std::wstring wide = text::WideFromUtf16Le(Stored.data(), Stored.size());
    std::vector<uint8_t> out(wide.size() * sizeof(WCHAR) + Stored.size() % 2);
    if (!wide.empty())
        memcpy(out.data(), wide.data(), wide.size() * sizeof(WCHAR));
    if (Stored.size() % 2)
        out.back() = Stored.back();
    return out;
}

} // namespace

// Upper-cases ASCII directly and other non-surrogate units through the C.UTF-8 locale. A unit
// stays as it is when its upper case would leave 16 bits or be a surrogate. Names that fold equal,
// such as "ab" and "AB", name the same key or value.
std::wstring Fold(std::wstring_view Name)
{
    std::wstring out(Name);
    locale_t locale = FoldingLocale();
    for (auto& ch : out) {
        if (ch >= L'a' && ch <= L'z') {
            ch = static_cast<wchar_t>(ch - L'a' + L'A');
        } else if (ch >= 0x80 && (ch < 0xD800 || ch > 0xDFFF) && locale) {
            auto upper = towupper_l(static_cast<wint_t>(ch), locale);
            if (upper <= 0xFFFF && (upper < 0xD800 || upper > 0xDFFF))
                ch = static_cast<wchar_t>(upper);
        }
    }
    return out;
}

NTSTATUS FindChild(KeyId Parent, std::wstring_view Name, KeyId& Child)
{
    return WithDb([&](sqlite3* Db) { return FindChildIn(Db, Parent, Name, Child); });
}

NTSTATUS CreateChild(KeyId Parent, std::wstring_view Name, KeyId& Child, bool& Created)
{
    // Created stays false on every failure and when the key already existed.
    Created = false;
    // The hive roots take no new keys.
    if (Parent == kRootKey || Parent == kMachineKey)
        return FindChild(Parent, Name, Child) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    return InTransaction([&](sqlite3* Db) {
        NTSTATUS status = AliveIn(Db, Parent);
        if (!NT_SUCCESS(status))
            return status;
        status = FindChildIn(Db, Parent, Name, Child);
        // An existing child returns success with its id; only absence goes on to insert.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND)
            return status;
        status = InsertKeyRow(Db, Parent, Name, Child);
        if (NT_SUCCESS(status))
            status = Touch(Db, Parent);
        Created = NT_SUCCESS(status);
        return status;
    });
}

NTSTATUS KeyAlive(KeyId Key)
{
    return WithDb([&](sqlite3* Db) { return AliveIn(Db, Key); });
}

NTSTATUS GetValue(KeyId Key, std::wstring_view Name, StoredValue& Out)
{
    return OnLiveKey(Key, [&](sqlite3* Db) {
        Statement s(Db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
        s.Bind(1, Key);
        s.Bind(2, Fold(Name));
        int rc = s.Step();
        if (rc == SQLITE_DONE)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return StatusOf(rc);
        Out.Type = static_cast<ULONG>(s.Int(0));
        // Text types are turned back into WCHAR-sized units here.
        Out.Data = CallerForm(Out.Type, s.Blob(1));
        return STATUS_SUCCESS;
    });
}

NTSTATUS PutValue(KeyId Key, std::wstring_view Name, ULONG Type, const void* Data, size_t Size)
{
    return ChangeLiveKey(Key, [&](sqlite3* Db) {
        // An existing value keeps its name's spelling and its place in the
        // enumeration order.
        Statement s(Db,
                    "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                    " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
        s.Bind(1, Key);
        s.Bind(2, Name);
        s.Bind(3, Fold(Name));
        s.Bind(4, int64_t{Type});
        const std::vector<uint8_t> stored = StoredForm(Type, Data, Size);
        s.BindBlob(5, stored.data(), stored.size());
        int rc = s.Step();
        if (rc != SQLITE_DONE)
            return StatusOf(rc);
        return Touch(Db, Key);
    });
}

NTSTATUS RemoveValue(KeyId Key, std::wstring_view Name)
{
    return ChangeLiveKey(Key, [&](sqlite3* Db) {
        Statement s(Db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
        s.Bind(1, Key);
        s.Bind(2, Fold(Name));
        int rc = s.Step();
        if (rc != SQLITE_DONE)
            return StatusOf(rc);
        // Deleting nothing reports not found and leaves the key's write time alone.
        if (sqlite3_changes(Db) == 0)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return Touch(Db, Key);
    });
}

NTSTATUS RemoveKey(KeyId Key, bool Recursive)
{
    // Refuses the six standard keys, and any id of 0 or below, before touching the database.
    if (Key <= kLastStandardKey)
        return STATUS_CANNOT_DELETE;
    return ChangeLiveKey(Key, [&](sqlite3* Db) {
        // Without Recursive, any child key blocks the delete; values alone do not.
        if (!Recursive) {
            Statement children(Db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
            children.Bind(1, Key);
            int rc = children.Step();
            if (rc == SQLITE_ROW)
                return STATUS_CANNOT_DELETE;
            if (rc != SQLITE_DONE)
                return StatusOf(rc);
        }
        // Values go first because both statements find the subtree through keys. Deleting keys
        // first would leave the value query an empty tree. Example: removing 10 with child 11
        // deletes the values of 10 and 11, then rows 10 and 11; one transaction undoes both on
        // failure.
        static const char* const kDeletes[] = {
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id)"
            " DELETE FROM vals WHERE key IN (SELECT id FROM tree)",
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id)"
            " DELETE FROM keys WHERE id IN (SELECT id FROM tree)",
        };
        for (const char* sql : kDeletes) {
            Statement s(Db, sql);
            s.Bind(1, Key);
            int rc = s.Step();
            if (rc != SQLITE_DONE)
                return StatusOf(rc);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS SubkeyAt(KeyId Key, ULONG Index, std::wstring& Name, LONGLONG& LastWriteTime)
{
    return OnLiveKey(Key, [&](sqlite3* Db) {
        // Each call reruns the query, ordered by the folded name's stored bytes, so a key added or
        // removed between calls shifts later indexes. An index past the end gives
        // STATUS_NO_MORE_ENTRIES.
        Statement s(Db, "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
        s.Bind(1, Key);
        s.Bind(2, int64_t{Index});
        int rc = s.Step();
        if (rc == SQLITE_DONE)
            return STATUS_NO_MORE_ENTRIES;
        if (rc != SQLITE_ROW)
            return StatusOf(rc);
        Name = s.Name(0);
        LastWriteTime = s.Int(1);
        return STATUS_SUCCESS;
    });
}

NTSTATUS ValueAt(KeyId Key, ULONG Index, std::wstring& Name, StoredValue& Out)
{
    return OnLiveKey(Key, [&](sqlite3* Db) {
        // Ordered by rowid, which an update through PutValue does not change; an index past the
        // end gives STATUS_NO_MORE_ENTRIES.
        Statement s(Db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
        s.Bind(1, Key);
        s.Bind(2, int64_t{Index});
        int rc = s.Step();
        if (rc == SQLITE_DONE)
            return STATUS_NO_MORE_ENTRIES;
        if (rc != SQLITE_ROW)
            return StatusOf(rc);
        Name = s.Name(0);
        Out.Type = static_cast<ULONG>(s.Int(1));
        Out.Data = CallerForm(Out.Type, s.Blob(2));
        return STATUS_SUCCESS;
    });
}

// The next access reopens whatever file RegistryPath then names and validates it again.
void Close()
{
    auto& c = TheConnection();
    std::lock_guard guard(c.Lock);
    c.CloseLocked();
}

} // namespace standin::store::db
