// Phone-book entries and their store "Phone.Dat" (an INI database keyed by "Name").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "modem/ini_database.h"

namespace pellix {

constexpr char kPhoneBookFile[] = "Phone.Dat";
constexpr char kPhoneBookIndex[] = "Name";
constexpr int kPhoneProtocolZmodem = 7;

// One entry (the main window's CurrentEntry). Strings are cut to their field
// width when stored; booleans are "1"/"0", numbers decimal text.
struct TPhoneEntry {
    std::string Name, Phone, Device, Port, baud, Parity, Data, Stop, DTRDSR, RTSCTS, SWTrans, SWRec, Xon, Xoff,
        Hincom, IncOut, RtsLow, Abortcd, NameC, FileOver, SkipNew, Crash, Z8K, Fileman, KBlock, KWindows, KTimeout,
        CharDelay, Linedelay, EofTo, CRTrans, LFTrans, Script, AA, Last, Init, Image, Wip, WPort, Contype, Wmode;
    int32_t Protocol = 0;  // TProtocolType number, 0 none

    bool operator==(const TPhoneEntry&) const = default;
};

struct TPhoneField {
    const char* Name;
    uint16_t Width;  // 0: the integer field
    std::string TPhoneEntry::*Member;
};

// The 42 fields in record order.
const std::vector<TPhoneField>& PhoneFields();
std::vector<TDBFieldInfo> PhoneFieldList();

// A new entry as the editor starts it, on the first device of the list.
TPhoneEntry NewPhoneEntry(const std::string& firstDevice);

// The application record the database sees, and back. The integer after the
// last string lands with the protocol number in its top byte (Zmodem is
// stored as 117440512); that is the form existing files hold.
std::vector<uint8_t> PhoneEntryToRecord(const TPhoneEntry& entry);
TPhoneEntry PhoneEntryFromRecord(const std::vector<uint8_t>& record);
int32_t StoredProtocol(int32_t protocol);
int32_t ProtocolFromStored(int32_t stored);

// The store. Database errors raise their exceptions.
class TPhoneBook {
public:
    // ApplicationDir() + "Phone.Dat" when fileName is empty.
    explicit TPhoneBook(const std::string& fileName = std::string());

    bool Exists(const std::string& name);
    void Add(const TPhoneEntry& entry);
    // In place when the name is unchanged (letter case aside), else the old
    // entry is removed and the entry added under its new name.
    void Update(const std::string& name, const TPhoneEntry& entry);
    void Delete(const std::string& name);
    TPhoneEntry Get(const std::string& name);
    const std::vector<std::string>& Names();  // file order
    int Count();
    // Name, phone, last connection and icon of every entry, in file order:
    // what a list of the book shows, read in one go.
    struct TListed {
        std::string Name, Phone, Last, Image;
    };
    std::vector<TListed> Listing();

    TPxIniDBase& Database() { return Db_; }

private:
    TPxIniDBase Db_;
};

}  // namespace pellix
