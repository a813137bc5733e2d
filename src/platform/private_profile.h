// Private-profile (INI) files with the semantics callers of the Windows
// functions rely on: case-insensitive sections and keys, values cut to 255
// characters, the file created by the first write, a bare file name found in
// the profile directory, keys enumerated in file order. CRLF and LF files are
// both read; a write keeps the line-end style of an existing file (LF for new),
// changes only the lines it concerns and replaces the file atomically.
// Thread-safe. Section and key names compare case-insensitively in ASCII;
// other bytes (UTF-8 or not) pass through untouched.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace pellix {

constexpr size_t kMaxProfileValue = 255;

// The value of section/key, or `def` when the key (or file) is absent.
// Surrounding blanks and one pair of enclosing quotes are removed; the result
// is cut to 255 characters.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& fileName);

// Decimal value of the key's leading digits (optional sign, saturating);
// `def` when the key is absent or empty, 0 when the text starts with no digit.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::string& fileName);

// Writes section/key=value, creating file and section when missing.
// Returns false when the file cannot be written.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& fileName);

// Several keys in one write of the file, in order: a value sets its key,
// none deletes it (every copy). Nothing is written when a name is refused.
struct ProfileEdit {
    std::string Section, Key;
    std::optional<std::string> Value;
};
bool WritePrivateProfileEdits(const std::vector<ProfileEdit>& edits, const std::string& fileName);

bool DeletePrivateProfileKey(const std::string& section, const std::string& key,
                             const std::string& fileName);
bool DeletePrivateProfileSection(const std::string& section, const std::string& fileName);

// The values of `keys` in each of `sections` from one look at the file, as
// GetPrivateProfileString gives them; nothing where a key is absent. For
// listing many sections: one lookup per value would look at the file each time.
std::vector<std::vector<std::optional<std::string>>> GetPrivateProfileTable(
    const std::vector<std::string>& sections, const std::vector<std::string>& keys, const std::string& fileName);

// Keys of a section in file order (empty when absent).
std::vector<std::string> GetPrivateProfileKeys(const std::string& section, const std::string& fileName);
// Section names in file order.
std::vector<std::string> GetPrivateProfileSections(const std::string& fileName);
bool PrivateProfileSectionExists(const std::string& section, const std::string& fileName);

// Parsed files are kept between calls while their bytes on disk are unchanged;
// this drops them (tests compare against a fresh parse).
void ClearPrivateProfileCache();

}  // namespace pellix
