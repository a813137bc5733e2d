// INI database: the flat engine and the TPxIniDBase component.
#include "modem/ini_database.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <strings.h>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/private_profile.h"

namespace pellix {

namespace {

// Lengths are compared first, then the bytes ignoring case, so "Index" matches "INDEX" but not
// "Indexes".
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool IsValidKey(const std::string& key) { return IniKeyProblem(key).empty(); }

// A value is one line of the file: a line break would start a new key.
std::string OneLine(std::string value) {
    // Each CR or LF becomes one space, so "a\r\nb" is stored as "a  b".
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return value;
}

// A field's address is the record start plus the sizes of all earlier fields.
const uint8_t* Field(const IniDatabase& db, const void* record, size_t i) {
    return static_cast<const uint8_t*>(record) + IniFieldOffset(db, i);
}

uint8_t* Field(const IniDatabase& db, void* record, size_t i) {
    return static_cast<uint8_t*>(record) + IniFieldOffset(db, i);
}

std::string ReadStr(const IniDatabase& db, const void* record, size_t i) {
    const char* p = reinterpret_cast<const char*>(Field(db, record, i));
    // At most Size-1 bytes are read, stopping at the first NUL. A width-20 field (Size 21) yields
    // up to 20 characters even when its last byte is not zero.
    return std::string(p, strnlen(p, static_cast<size_t>(db.Fields[i].Size - 1)));
}

void WriteStr(const IniDatabase& db, void* record, size_t i, const std::string& s) {
    uint8_t* p = Field(db, record, i);
    size_t size = static_cast<size_t>(db.Fields[i].Size);
    // The whole slot is zeroed before at most Size-1 bytes are copied, so the last byte stays NUL
    // and no tail of a longer earlier value remains. AddField guarantees Size >= 1.
    std::memset(p, 0, size);
    std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}

int32_t ReadInt(const IniDatabase& db, const void* record, size_t i) {
    const uint8_t* p = Field(db, record, i);
    // Little-endian whatever the host order: bytes 78 56 34 12 (hex) read as 0x12345678.
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

void WriteInt(const IniDatabase& db, void* record, size_t i, int32_t v) {
    uint8_t* p = Field(db, record, i);
    uint32_t u = static_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(u >> (8 * b));
}

// Returns the first field flagged as index, or -1 when none is.
int IndexField(const IniDatabase& db) {
    for (size_t i = 0; i < db.Fields.size(); ++i)
        if (db.Fields[i].IsIndex) return static_cast<int>(i);
    return -1;
}

int AddField(IniDatabase& db, const std::string& name, int size, bool isString, bool isIndex) {
    // The index limit counts characters without the terminator: width kIniMaxIndexWidth passes,
    // one more fails.
    if (name.size() > kIniMaxFieldName) return ecKeyTooLong;
    if (size < 1 || db.RecordSize + size > kIniMaxRecordSize) return ecDataTooLarge;
    if (isIndex && size - 1 > kIniMaxIndexWidth) return ecDataTooLarge;
    try {
        // A failed push_back leaves Fields and RecordSize unchanged.
        db.Fields.push_back({name, size, isString, isIndex});
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    db.RecordSize += size;
    return ecOK;
}

// Without an existing file in the current directory a bare name lives in the
// profile directory, as the private-profile functions place it.
std::string ResolveDbPath(const std::string& name) {
    // A name with a slash, or an empty one, always goes through ResolveProfilePath.
    if (name.find('/') != std::string::npos || name.empty()) return ResolveProfilePath(name);
    std::error_code ec;
    // If is_regular_file fails, ec is set and false comes back, so the name falls through to the
    // profile directory.
    if (std::filesystem::is_regular_file(name, ec)) return std::filesystem::absolute(name, ec).string();
    return ResolveProfilePath(name);
}

// Keys of "Index" in file order, a key repeated by hand-editing listed once
// (the profile functions list each name once, letter case aside).
std::vector<std::string> IndexKeys(const std::string& path) { return GetPrivateProfileKeys(kIniIndexSection, path); }

bool WriteCount(const IniDatabase& db) {
    // The record count is kept in the defaults section under kIniEntriesKey.
    return WritePrivateProfileString(kIniDefaultsSection, kIniEntriesKey, std::to_string(db.NumRecords), db.Path);
}

// The edits that store every non-key field of `record` in `section`.
void AddFieldEdits(const IniDatabase& db, const std::string& section, const void* record,
                   std::vector<ProfileEdit>& edits) {
    for (size_t i = 0; i < db.Fields.size(); ++i) {
        const IniDBField& f = db.Fields[i];
        // The index field is never stored as a key: it is the record's section name.
        if (f.IsIndex) continue;
        if (!f.IsString) {
            // Integers are always written, zero included.
            edits.push_back({section, f.Name, std::to_string(ReadInt(db, record, i))});
            continue;
        }
        std::string value = OneLine(ReadStr(db, record, i));
        if (!value.empty()) {
            edits.push_back({section, f.Name, std::move(value)});
        } else if (GetPrivateProfileString(section, f.Name, "", db.Path) != kIniIndexValue) {
            // An empty field is stored as an absent key; a "#" already there reads as empty too.
            edits.push_back({section, f.Name, std::nullopt});
        }
    }
}

int WriteFields(const IniDatabase& db, const std::string& section, const void* record) {
    std::vector<ProfileEdit> edits;
    AddFieldEdits(db, section, record, edits);
    // All edits are made in one write; a failed write gives ecIniWrite.
    return WritePrivateProfileEdits(edits, db.Path) ? ecOK : ecIniWrite;
}

int CheckReady(const IniDatabase& db) {
    if (db.Fields.empty()) return ecNoFieldsDefined;
    if (!db.Prepared) return ecDatabaseNotPrepared;
    return ecOK;
}

// The exception table has no class for a bad key; raise it as an INI error
// with its own text rather than the anonymous fallback.
int Check(int code) {
    // ecMustHaveIdxVal is raised as EINI here; every other code goes to CheckException.
    if (code == ecMustHaveIdxVal) throw EINI(code);
    return CheckException(code);
}

}  // namespace

// A key becomes a section name and a key of "Index".
std::string IniKeyProblem(const std::string& key) {
    // Returns an empty string for a usable key, else a reason. The key is used both as a section
    // header and as a key of the index section, so characters that would break either form are
    // refused.
    if (key.empty()) return "the name is empty";
    // The explicit length 3 puts the NUL into the search set; a plain literal would end at it.
    if (key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return "the name holds a control character";
    if (key.find('=') != std::string::npos) return "the name holds \"=\"";
    if (key.find(']') != std::string::npos) return "the name holds \"]\"";
    if (key.front() == ';' || key.front() == '[') return std::string("the name starts with \"") + key.front() + "\"";
    if (key.front() == ' ' || key.front() == '\t' || key.back() == ' ' || key.back() == '\t')
        return "the name starts or ends with a blank";
    // Reserved names are matched ignoring case, so "index" is refused as well.
    if (EqualsNoCase(key, kIniIndexSection) || EqualsNoCase(key, kIniDefaultsSection))
        return "the name is reserved";
    return "";
}

// For sizes 21, 4 and 31, field 2 starts at 25. An i past the last field gives the full record
// size.
int IniFieldOffset(const IniDatabase& db, size_t i) {
    int off = 0;
    for (size_t j = 0; j < i && j < db.Fields.size(); ++j) off += db.Fields[j].Size;
    return off;
}

int iCreateIniDatabase(std::unique_ptr<IniDatabase>& db, const std::string& fileName) {
    try {
        // An allocation failure is reported as ecOutOfMemory, not thrown.
        db = std::make_unique<IniDatabase>();
        db->FileName = fileName;
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return ecOK;
}

int iAddIniDBStringField(IniDatabase& db, const std::string& name, int width, bool isIndex) {
    if (width < 0) return ecDataTooLarge;
    // The slot is the width plus one byte for the NUL: width 20 gives 21 bytes. A negative width
    // is refused here, since width+1 could be 0.
    return AddField(db, name, width + 1, true, isIndex);
}

int iAddIniDBIntField(IniDatabase& db, const std::string& name) {
    // Integer fields are always 4 bytes, in the layout ReadInt/WriteInt use.
    return AddField(db, name, 4, false, false);
}

int iPrepareIniDatabase(IniDatabase& db, const void* defaults) {
    if (db.Fields.empty()) return ecNoFieldsDefined;
    if (IndexField(db) < 0) return ecNoIndexKey;
    try {
        db.Defaults.assign(static_cast<size_t>(db.RecordSize), 0);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    db.Path = ResolveDbPath(db.FileName);
    // Prepared stays false until the end, so every early return leaves the database unusable
    // through CheckReady.
    db.Prepared = false;

    std::error_code ec;
    if (std::filesystem::exists(db.Path, ec)) {
        // A negative stored count is clamped to 0 before the index check below.
        db.NumRecords = std::max(0, GetPrivateProfileInt(kIniDefaultsSection, kIniEntriesKey, 0, db.Path));
        // The index is the truth; a count edited by hand (or lost with its
        // section) must not hide records or let the file grow past the limit.
        int listed = static_cast<int>(IndexKeys(db.Path).size());
        // The number of keys in the index section replaces the stored count.
        if (listed != db.NumRecords) db.NumRecords = listed;
        for (size_t i = 0; i < db.Fields.size(); ++i) {
            const IniDBField& f = db.Fields[i];
            if (f.IsIndex) continue;
            // A missing default reads as an empty string or 0.
            if (f.IsString)
                WriteStr(db, db.Defaults.data(), i, GetPrivateProfileString(kIniDefaultsSection, f.Name, "", db.Path));
            else
                WriteInt(db, db.Defaults.data(), i, GetPrivateProfileInt(kIniDefaultsSection, f.Name, 0, db.Path));
        }
    } else {
        db.NumRecords = 0;
        // Leaves an empty "Index" section behind.
        if (!WritePrivateProfileString(kIniIndexSection, "None", "None", db.Path)) return ecIniWrite;
        // Writing and then deleting a dummy key is how an empty section gets created.
        DeletePrivateProfileKey(kIniIndexSection, "None", db.Path);
        // A new file starts with a stored count of 0.
        if (!WriteCount(db)) return ecIniWrite;
        if (defaults) {
            // Prepared is set only for the call because iChangeIniDefaults checks it; it is
            // cleared again so a failure leaves the database unprepared.
            db.Prepared = true;
            int rc = iChangeIniDefaults(db, defaults);
            db.Prepared = false;
            if (rc < 0) return rc;
        }
    }
    db.Prepared = true;
    return ecOK;
}

int iChangeIniDefaults(IniDatabase& db, const void* defaults) {
    if (int rc = CheckReady(db); rc < 0) return rc;
    for (size_t i = 0; i < db.Fields.size(); ++i) {
        const IniDBField& f = db.Fields[i];
        if (f.IsIndex) continue;
        // The index field has no default; strings are flattened to one line.
        std::string value = f.IsString ? OneLine(ReadStr(db, defaults, i)) : std::to_string(ReadInt(db, defaults, i));
        if (!WritePrivateProfileString(kIniDefaultsSection, f.Name, value, db.Path)) return ecIniWrite;
    }
    // In-memory defaults change only after every write succeeds. A failure partway leaves the
    // earlier fields written in the file, but Defaults unchanged.
    std::memcpy(db.Defaults.data(), defaults, db.Defaults.size());
    return ecOK;
}

bool iKeyExists(const IniDatabase& db, const std::string& key) {
    if (!db.Prepared || key.empty()) return false;
    // A record exists only when its index entry holds exactly kIniIndexValue; any other value
    // counts as absent.
    return GetPrivateProfileString(kIniIndexSection, key, "", db.Path) == kIniIndexValue;
}

int iAddIniRecord(IniDatabase& db, const void* record) {
    if (int rc = CheckReady(db); rc < 0) return rc;
    // The record limit is checked before the key is read or validated.
    if (db.NumRecords >= kIniMaxRecords) return ecDatabaseFull;
    std::string key = ReadStr(db, record, static_cast<size_t>(IndexField(db)));
    // The key becomes a section name, so it must pass IniKeyProblem.
    if (!IsValidKey(key)) return ecMustHaveIdxVal;
    if (iKeyExists(db, key)) return ecRecordExists;
    // Index entry, fields and count in one write: a large book is not
    // rewritten once per field, and a failed write leaves no half record.
    std::vector<ProfileEdit> edits{{kIniIndexSection, key, std::string(kIniIndexValue)}};
    AddFieldEdits(db, key, record, edits);
    // The count is written in the same batch; NumRecords is raised only after the write succeeds.
    edits.push_back({kIniDefaultsSection, kIniEntriesKey, std::to_string(db.NumRecords + 1)});
    if (!WritePrivateProfileEdits(edits, db.Path)) return ecIniWrite;
    ++db.NumRecords;
    return ecOK;
}

int iUpdateIniRecord(IniDatabase& db, const std::string& key, const void* record) {
    if (int rc = CheckReady(db); rc < 0) return rc;
    if (!iKeyExists(db, key)) return ecRecordNotFound;
    std::string newKey = ReadStr(db, record, static_cast<size_t>(IndexField(db)));
    // Keys that differ only in case update in place under the stored key; AddFieldEdits skips the
    // index field, so the new letter case is not written.
    if (EqualsNoCase(newKey, key)) return WriteFields(db, key, record);
    // A rename: check the new key first so a refused add cannot lose the old record.
    if (!IsValidKey(newKey)) return ecMustHaveIdxVal;
    if (iKeyExists(db, newKey)) return ecRecordExists;
    // Deleting first lowers NumRecords, so renaming a record in a full database passes the limit
    // check in iAddIniRecord.
    if (int rc = iDeleteIniRecord(db, key); rc < 0) return rc;
    return iAddIniRecord(db, record);
}

int iDeleteIniRecord(IniDatabase& db, const std::string& key) {
    if (int rc = CheckReady(db); rc < 0) return rc;
    if (!iKeyExists(db, key)) return ecRecordNotFound;
    // The index entry goes first; iKeyExists only looks at it.
    DeletePrivateProfileKey(kIniIndexSection, key, db.Path);
    // A hand-made index entry may name one of our own sections: keep those.
    if (!EqualsNoCase(key, kIniIndexSection) && !EqualsNoCase(key, kIniDefaultsSection))
        DeletePrivateProfileSection(key, db.Path);
    // If the entry is still there, the delete failed and the count is left as it was.
    if (iKeyExists(db, key)) return ecIniWrite;
    // The count never goes below 0.
    db.NumRecords = std::max(0, db.NumRecords - 1);
    if (!WriteCount(db)) return ecIniWrite;
    return ecOK;
}

int iGetIniRecord(const IniDatabase& db, const std::string& key, void* record) {
    if (int rc = CheckReady(db); rc < 0) return rc;
    if (!iKeyExists(db, key)) return ecRecordNotFound;
    for (size_t i = 0; i < db.Fields.size(); ++i) {
        const IniDBField& f = db.Fields[i];
        if (f.IsIndex) {
            // The index field gets the key as the caller spelled it, which may differ in case from
            // the file.
            WriteStr(db, record, i, key);
        } else if (!f.IsString) {
            // A missing key falls back to the field's default.
            WriteInt(db, record, i, GetPrivateProfileInt(key, f.Name, ReadInt(db, db.Defaults.data(), i), db.Path));
        } else {
            std::string v = GetPrivateProfileString(key, f.Name, ReadStr(db, db.Defaults.data(), i), db.Path);
            // A value longer than the slot is cut to Size-1 characters.
            if (v.size() > static_cast<size_t>(f.Size - 1)) v.resize(static_cast<size_t>(f.Size - 1));
            // A stored kIniIndexValue reads back as empty, matching how AddFieldEdits treats it.
            WriteStr(db, record, i, v == kIniIndexValue ? std::string() : v);
        }
    }
    return ecOK;
}

int iGetIniRecordCount(const IniDatabase& db) { return db.NumRecords; }

int iGetIniIndexBufferSize(const IniDatabase& db) {
    // An empty database is reported even before the prepared check.
    if (db.NumRecords == 0) return ecDatabaseEmpty;
    if (!db.Prepared) return ecDatabaseNotPrepared;
    // Each key plus its terminator, plus one final terminator: keys "A" and "BC" give 1+2+3 = 6.
    size_t size = 1;
    for (const auto& k : IndexKeys(db.Path)) size += k.size() + 1;
    return static_cast<int>(size);
}

int iGetIniIndexValues(const IniDatabase& db, std::vector<std::string>& keys) {
    if (db.NumRecords == 0) return ecDatabaseEmpty;
    if (!db.Prepared) return ecDatabaseNotPrepared;
    keys = IndexKeys(db.Path);
    // A nonzero count with no keys in the file is reported as a read error.
    return keys.empty() ? ecIniRead : ecOK;
}

void iDestroyIniDatabase(std::unique_ptr<IniDatabase>& db) { db.reset(); }

// ---- Component ------------------------------------------------------------

TPxCustomIniDBase::TPxCustomIniDBase() = default;

// Close releases the engine; the file is not touched.
TPxCustomIniDBase::~TPxCustomIniDBase() { Close(); }

void TPxCustomIniDBase::SetFileName(const std::string& name) {
    // Any change of file closes the database; the next call reopens it lazily.
    Close();
    FileName_ = name;
}

void TPxCustomIniDBase::SetFieldList(const std::vector<TDBFieldInfo>& list) {
    // The first string item narrow enough to be a key becomes the index.
    auto key = std::find_if(list.begin(), list.end(),
                            [](const TDBFieldInfo& f) { return f.IsString && f.FieldLength <= kIniMaxIndexWidth; });
    if (key == list.end()) RaiseException(ecBadFieldList);
    Close();
    FieldList_ = list;
    IndexedField_ = key->Name.substr(0, kIniMaxFieldName);
}

void TPxCustomIniDBase::SetIndexedField(const std::string& name) {
    auto it = std::find_if(FieldList_.begin(), FieldList_.end(), [&](const TDBFieldInfo& f) {
        return f.IsString && f.FieldLength <= kIniMaxIndexWidth && EqualsNoCase(f.Name, name);
    });
    // Matching ignores case; a bad name raises before anything is closed.
    if (it == FieldList_.end()) RaiseException(ecBadFieldForIndex);
    Close();
    IndexedField_ = name.substr(0, kIniMaxFieldName);
}

void TPxCustomIniDBase::SetSortedIndex(bool sorted) {
    SortedIndex_ = sorted;
    // Only the cached key list is rebuilt; the database stays open.
    KeysDirty_ = true;
}

void TPxCustomIniDBase::Open() {
    if (Open_) return;
    std::unique_ptr<IniDatabase> db;
    Check(iCreateIniDatabase(db, FileName_));
    bool haveIndex = false;
    // Engine fields are added in FieldList_ order, so engine field i is FieldList_[i]; ToEngine
    // and FromEngine rely on this.
    for (const auto& f : FieldList_) {
        int rc;
        if (f.IsString) {
            // Only the first string field whose name matches becomes the index, even if later
            // fields share the name.
            bool isIndex = !haveIndex && EqualsNoCase(f.Name, IndexedField_);
            haveIndex = haveIndex || isIndex;
            rc = iAddIniDBStringField(*db, f.Name, f.FieldLength, isIndex);
        } else {
            rc = iAddIniDBIntField(*db, f.Name);
        }
        Check(rc);
    }
    // No defaults are passed, so a new file gets none written.
    Check(iPrepareIniDatabase(*db, nullptr));
    // One buffer of engine record size is reused by every record call.
    Buffer_.assign(static_cast<size_t>(db->RecordSize), 0);
    Db_ = std::move(db);
    Open_ = true;
    KeysDirty_ = true;
}

void TPxCustomIniDBase::Close() {
    // Keys_ is not cleared here, but being marked dirty makes KeyList rebuild it.
    iDestroyIniDatabase(Db_);
    Buffer_.clear();
    Open_ = false;
    KeysDirty_ = true;
}

void TPxCustomIniDBase::EnsureOpen() {
    if (!Open_) Open();
}

size_t TPxCustomIniDBase::RecordSize() const {
    size_t size = 0;
    // The caller's layout: each string is a length byte plus FieldLength characters, each integer
    // 4 bytes. A 20-character string and an integer give 21+4 = 25 bytes.
    for (const auto& f : FieldList_) size += f.IsString ? f.FieldLength + 1u : 4u;
    return size;
}

void TPxCustomIniDBase::ToEngine(const void* record) {
    const uint8_t* src = static_cast<const uint8_t*>(record);
    std::fill(Buffer_.begin(), Buffer_.end(), 0);
    uint8_t* dst = Buffer_.data();
    for (size_t i = 0; i < FieldList_.size(); ++i) {
        const TDBFieldInfo& f = FieldList_[i];
        int size = Db_->Fields[i].Size;
        if (f.IsString) {
            // The length byte is capped at FieldLength, so a bad length cannot overrun the slot,
            // and the slot's last byte stays NUL.
            size_t len = std::min<size_t>(src[0], f.FieldLength);
            std::memcpy(dst, src + 1, len);  // dst is already zero-filled
            src += f.FieldLength + 1;
        } else {
            // Integer bytes are copied unchanged; the engine reads them little-endian.
            std::memcpy(dst, src, 4);
            src += 4;
        }
        dst += size;
    }
}

void TPxCustomIniDBase::FromEngine(void* record) const {
    uint8_t* dst = static_cast<uint8_t*>(record);
    const uint8_t* src = Buffer_.data();
    for (size_t i = 0; i < FieldList_.size(); ++i) {
        const TDBFieldInfo& f = FieldList_[i];
        int size = Db_->Fields[i].Size;
        if (f.IsString) {
            // The cap of 255 is the most a length byte can hold; the text stops at the first NUL
            // in the engine slot.
            size_t len = std::min<size_t>({strnlen(reinterpret_cast<const char*>(src), size_t(size - 1)),
                                           f.FieldLength, 255});
            // The caller's slot is zeroed first, so bytes past the text are 0.
            std::memset(dst, 0, f.FieldLength + 1u);
            dst[0] = static_cast<uint8_t>(len);
            std::memcpy(dst + 1, src, len);
            dst += f.FieldLength + 1;
        } else {
            std::memcpy(dst, src, 4);
            dst += 4;
        }
        src += size;
    }
}

bool TPxCustomIniDBase::KeyExists(const std::string& name) {
    // Each public call opens the database on first use, so any of them can raise an error from
    // Open.
    EnsureOpen();
    return iKeyExists(*Db_, name);
}

void TPxCustomIniDBase::AddRecord(const void* record) {
    EnsureOpen();
    ToEngine(record);
    // The key list is marked stale before the call, so even a failed add forces a reload.
    KeysDirty_ = true;
    Check(iAddIniRecord(*Db_, Buffer_.data()));
}

void TPxCustomIniDBase::UpdateRecord(const std::string& name, const void* record) {
    EnsureOpen();
    ToEngine(record);
    KeysDirty_ = true;
    Check(iUpdateIniRecord(*Db_, name, Buffer_.data()));
}

void TPxCustomIniDBase::DeleteRecord(const std::string& name) {
    EnsureOpen();
    KeysDirty_ = true;
    Check(iDeleteIniRecord(*Db_, name));
}

void TPxCustomIniDBase::GetRecord(const std::string& name, void* record) {
    EnsureOpen();
    // The engine fills Buffer_, which is then converted to the caller's layout.
    Check(iGetIniRecord(*Db_, name, Buffer_.data()));
    FromEngine(record);
}

int TPxCustomIniDBase::NumRecords() {
    EnsureOpen();
    return iGetIniRecordCount(*Db_);
}

const std::vector<std::string>& TPxCustomIniDBase::KeyList() {
    EnsureOpen();
    if (KeysDirty_) {
        Keys_.clear();
        // With a count of 0 the list stays empty; calling iGetIniIndexValues would return
        // ecDatabaseEmpty.
        if (iGetIniRecordCount(*Db_) > 0) {
            Check(iGetIniIndexValues(*Db_, Keys_));
            if (SortedIndex_)
                std::stable_sort(Keys_.begin(), Keys_.end(), [](const std::string& a, const std::string& b) {
                    return strcasecmp(a.c_str(), b.c_str()) < 0;
                });
        }
        KeysDirty_ = false;
    }
    return Keys_;
}

std::vector<std::vector<std::string>> TPxCustomIniDBase::FieldValues(const std::vector<std::string>& fields) {
    const std::vector<std::string>& keys = KeyList();
    // The engine field of each name, or none.
    std::vector<int> at(fields.size(), -1);
    // Only string fields are matched. A name that matches no string field keeps -1 and yields an
    // empty column; if several fields match, the last one wins.
    for (size_t n = 0; n < fields.size(); ++n)
        for (size_t i = 0; i < Db_->Fields.size(); ++i)
            if (Db_->Fields[i].IsString && EqualsNoCase(Db_->Fields[i].Name, fields[n])) at[n] = static_cast<int>(i);
    // All keys and fields are read in one table call rather than one lookup per record.
    const auto table = GetPrivateProfileTable(keys, fields, Db_->Path);
    std::vector<std::vector<std::string>> out(keys.size(), std::vector<std::string>(fields.size()));
    for (size_t r = 0; r < keys.size(); ++r) {
        for (size_t n = 0; n < fields.size(); ++n) {
            if (at[n] < 0) continue;
            const auto i = static_cast<size_t>(at[n]);
            const IniDBField& f = Db_->Fields[i];
            // The index column comes from the key list, not from the file.
            if (f.IsIndex) {
                out[r][n] = keys[r];
                continue;
            }
            // A missing value falls back to the field's default, then gets the same truncation and
            // kIniIndexValue handling as iGetIniRecord.
            std::string v = table[r][n] ? *table[r][n] : ReadStr(*Db_, Db_->Defaults.data(), i);
            if (v.size() > static_cast<size_t>(f.Size - 1)) v.resize(static_cast<size_t>(f.Size - 1));
            out[r][n] = v == kIniIndexValue ? std::string() : v;
        }
    }
    return out;
}

}  // namespace pellix
