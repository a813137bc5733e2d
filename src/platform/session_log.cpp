// TLog: one flushed line per entry, so the log survives a crash up to the last event.
#include "platform/session_log.h"

#include <ctime>

#include "platform/paths.h"

namespace pellix {

TLog::~TLog() { Close(); }

bool TLog::Add(const std::string& text) {
    if (!file_) {
        if (Filename_.empty()) return false;
        // Afresh only on the first entry of the run; a reopen after Close keeps what was written.
        file_ = OpenOutputFile(Filename_, AppendFile_ || opened_, Named_);
        if (!file_) return false;
        opened_ = true;
    }
    std::string line;
    if (DateStamp_ || TimeStamp_) {
        std::time_t now = std::time(nullptr);
        std::tm tm {};
        localtime_r(&now, &tm);
        char buf[16];
        if (DateStamp_) {
            std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
            line += buf;
            line += " - ";
        }
        if (TimeStamp_) {
            std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
            line += buf;
            line += " - ";
        }
    }
    line += text;
    line += '\n';
    bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    return std::fflush(file_) == 0 && ok;
}

void TLog::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace pellix
