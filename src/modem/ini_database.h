// A keyed record store in one INI file: section "Index" lists the keys (value
// "#"), section "Defaults" holds "_Entries" and the field defaults, and every
// record is a section named after its key. Two layers: the flat engine below
// works on packed records of C strings and 32-bit integers and returns error
// codes; TPxIniDBase above converts length-prefixed records and raises.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellix {

constexpr int kIniMaxRecords = 999;
constexpr int kIniMaxRecordSize = 65520;
constexpr size_t kIniMaxFieldName = 21;
constexpr int kIniMaxIndexWidth = 31;

constexpr char kIniIndexSection[] = "Index";
constexpr char kIniDefaultsSection[] = "Defaults";
constexpr char kIniEntriesKey[] = "_Entries";
constexpr char kIniIndexValue[] = "#";

// Why `key` cannot be a record key (it would not read back as the same
// record, or would land in the database's own sections); empty when it can.
std::string IniKeyProblem(const std::string& key);

// ---- Engine ---------------------------------------------------------------

struct IniDBField {
    std::string Name;
    int Size = 0;          // bytes in the engine record: width + 1, or 4
    bool IsString = false;
    bool IsIndex = false;
};

// Engine record: fields end to end in definition order, no padding; strings
// zero-terminated within their size, integers 32-bit little-endian.
struct IniDatabase {
    std::string FileName;          // as given
    std::string Path;              // where it is read and written (set by prepare)
    std::vector<IniDBField> Fields;
    int RecordSize = 0;
    int NumRecords = 0;
    std::vector<uint8_t> Defaults;  // one engine record
    bool Prepared = false;
};

int iCreateIniDatabase(std::unique_ptr<IniDatabase>& db, const std::string& fileName);
int iAddIniDBStringField(IniDatabase& db, const std::string& name, int width, bool isIndex);
int iAddIniDBIntField(IniDatabase& db, const std::string& name);
// Reads count and defaults from an existing file, else creates it (writing
// `defaults` when given). A bare name is used from the current directory when
// it is there, else it lives in the profile directory.
int iPrepareIniDatabase(IniDatabase& db, const void* defaults);
int iChangeIniDefaults(IniDatabase& db, const void* defaults);
bool iKeyExists(const IniDatabase& db, const std::string& key);
int iAddIniRecord(IniDatabase& db, const void* record);
int iUpdateIniRecord(IniDatabase& db, const std::string& key, const void* record);
int iDeleteIniRecord(IniDatabase& db, const std::string& key);
int iGetIniRecord(const IniDatabase& db, const std::string& key, void* record);
int iGetIniRecordCount(const IniDatabase& db);
// Bytes the keys take as zero-terminated strings plus the closing zero,
// measured from the "Index" section itself.
int iGetIniIndexBufferSize(const IniDatabase& db);
// The keys of "Index" in file order.
int iGetIniIndexValues(const IniDatabase& db, std::vector<std::string>& keys);
void iDestroyIniDatabase(std::unique_ptr<IniDatabase>& db);

// Offset of field `i` in the engine record.
int IniFieldOffset(const IniDatabase& db, size_t i);

// ---- Component ------------------------------------------------------------

struct TDBFieldInfo {
    uint16_t FieldLength = 20;  // string width; ignored for an integer
    bool IsString = true;
    std::string Name;
};

// The application record is the same fields in the same order, each string a
// length byte followed by FieldLength characters, each integer 4 bytes.
class TPxCustomIniDBase {
public:
    TPxCustomIniDBase();
    virtual ~TPxCustomIniDBase();
    TPxCustomIniDBase(const TPxCustomIniDBase&) = delete;
    TPxCustomIniDBase& operator=(const TPxCustomIniDBase&) = delete;

    const std::string& FileName() const { return FileName_; }
    void SetFileName(const std::string& name);
    const std::vector<TDBFieldInfo>& FieldList() const { return FieldList_; }
    void SetFieldList(const std::vector<TDBFieldInfo>& list);  // -7013
    const std::string& IndexedField() const { return IndexedField_; }
    void SetIndexedField(const std::string& name);             // -7014
    bool SortedIndex() const { return SortedIndex_; }
    void SetSortedIndex(bool sorted);

    void Open();
    void Close();
    bool IsOpen() const { return Open_; }

    bool KeyExists(const std::string& name);
    void AddRecord(const void* record);
    void UpdateRecord(const std::string& name, const void* record);
    void DeleteRecord(const std::string& name);
    void GetRecord(const std::string& name, void* record);
    int NumRecords();
    // Keys in file order (sorted when SortedIndex), rebuilt after a change.
    const std::vector<std::string>& KeyList();
    // The string fields `fields` of every record, in KeyList() order, from one
    // look at the file; each value as GetRecord gives it. A name that is no
    // string field gives empty values.
    std::vector<std::vector<std::string>> FieldValues(const std::vector<std::string>& fields);

    size_t RecordSize() const;  // bytes of the application record

private:
    void EnsureOpen();
    void ToEngine(const void* record);
    void FromEngine(void* record) const;

    std::string FileName_ = "DATABASE.INI";
    std::vector<TDBFieldInfo> FieldList_{{20, true, "Default"}};
    std::string IndexedField_ = "Default";
    bool SortedIndex_ = false;

    std::unique_ptr<IniDatabase> Db_;
    bool Open_ = false;
    bool KeysDirty_ = true;
    std::vector<uint8_t> Buffer_;
    std::vector<std::string> Keys_;
};

class TPxIniDBase : public TPxCustomIniDBase {
public:
    using TPxCustomIniDBase::TPxCustomIniDBase;
};

}  // namespace pellix
