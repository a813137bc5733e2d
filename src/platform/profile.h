// TProfile: the settings-file component (one section of a private-profile file).
#pragma once
#include <string>

namespace pellix {

// Reads and writes keys of Section_ in FileName_; each read and write method takes its key as an
// argument and records it in Entry_.
class TProfile {
public:
    TProfile() = default;
    TProfile(std::string fileName, std::string section)
        : FileName_(std::move(fileName)), Section_(std::move(section)) {}

    const std::string& FileName() const { return FileName_; }
    void SetFileName(const std::string& v) { FileName_ = v; }
    const std::string& Section() const { return Section_; }
    void SetSection(const std::string& v) { Section_ = v; }
    const std::string& Entry() const { return Entry_; }
    // Read and write calls overwrite Entry_ with their key, so a value set here lasts only until
    // the next call.
    void SetEntry(const std::string& v) { Entry_ = v; }
    const std::string& DefaultText() const { return DefaultText_; }
    void SetDefaultText(const std::string& v) { DefaultText_ = v; }
    // The last value read or successfully written.
    const std::string& Value() const { return Value_; }

    bool ValueExists(const std::string& key);
    std::string ReadString(const std::string& key);
    int ReadInteger(const std::string& key);
    bool ReadBoolean(const std::string& key);
    bool WriteString(const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& key, int value);
    bool WriteBoolean(const std::string& key, bool value);

    // "TRUE"/"YES" in any case, or "1".
    static bool TextIsTrue(const std::string& text);

private:
    // A bare name, so the private-profile functions look for it in the profile directory.
    std::string FileName_ = "WIN.INI";
    std::string Section_;
    std::string Entry_;
    // Handed to GetPrivateProfileString as the value for a missing key.
    std::string DefaultText_;
    std::string Value_;
};

}  // namespace pellix
