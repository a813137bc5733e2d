// TLog: the session log, one flushed line per event:
// date " - " time " - " text.
#pragma once
#include <cstdio>
#include <string>

namespace pellix {

class TLog {
public:
    TLog() = default;
    ~TLog();
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    const std::string& Filename() const { return Filename_; }
    // `named`: the user chose this name; a default name is never written
    // through a symbolic link.
    void SetFilename(const std::string& v, bool named = true) {
        Filename_ = v;
        Named_ = named;
    }
    bool AppendFile() const { return AppendFile_; }
    void SetAppendFile(bool v) { AppendFile_ = v; }
    bool DateStamp() const { return DateStamp_; }
    void SetDateStamp(bool v) { DateStamp_ = v; }
    bool TimeStamp() const { return TimeStamp_; }
    void SetTimeStamp(bool v) { TimeStamp_ = v; }

    // Opens the file on the first entry of the run (afresh unless AppendFile;
    // a relative name lands in the current directory). Returns false when the
    // file cannot be written.
    bool Add(const std::string& text);
    void Close();

private:
    std::string Filename_;
    bool Named_ = true;
    bool AppendFile_ = false;
    bool DateStamp_ = true;
    bool TimeStamp_ = true;
    std::FILE* file_ = nullptr;
    bool opened_ = false;  // the file was started in this run
};

}  // namespace pellix
