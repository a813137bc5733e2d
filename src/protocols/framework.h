// The frame every transfer engine plugs into: start and finish over the
// port's dispatcher, status and log notifications, the batch mask search,
// buffered file reading and writing, and the shared check values.
#pragma once
#include <sys/stat.h>
#include <cstdint>
#include <string>

#include "platform/shown_text.h"
#include "protocols/protocol_data.h"

namespace pellix {

// Tables of the engines, indexed by TProtocolType.
struct EngineEntry {
    ProtocolPrepFn TransmitPrep = nullptr;
    ProtocolStateFn TransmitFn = nullptr;
    ProtocolPrepFn ReceivePrep = nullptr;
    ProtocolStateFn ReceiveFn = nullptr;
};
const EngineEntry& EngineFor(TProtocolType type);

// --- lifecycle ---
void ProtocolStart(ProtocolData& p, TProtocolType type, ProtocolStateFn fn, ProtocolPrepFn prep);
void ProtocolFinish(ProtocolData& p);
// Resets the six file hooks to the framework's routines.
void ResetFileHooks(ProtocolData& p);

// --- status ---
void ShowFirstStatus(ProtocolData& p);
void ShowLastStatus(ProtocolData& p);
void ResetStatus(ProtocolData& p);
void ReportError(ProtocolData& p, int code);
std::string StatusText(int code);
int64_t ReportedBytesTransferred(ProtocolData& p);
int64_t ReportedBytesRemaining(ProtocolData& p);
// The notification routines the hooks start with.
void SendStatusNotify(ProtocolData& p, uint16_t options);
void SendLogNotify(ProtocolData& p, uint16_t log);
bool SendNextFileNotify(ProtocolData& p);
bool SendAcceptFileNotify(ProtocolData& p);
// A sent notification: the reply, or 0 when unanswered within 1000 ms.
LResult SendNotification(ProtocolData& p, MsgId msg, WParam w, LParam l);

// Next name from FileMask into `name` (default answer to next file).
bool NextFileByMask(ProtocolData& p, std::string& name);

// The part of a received name that may be written: inside the destination
// directory, without drive prefixes, absolute roots or "." / ".." parts.
// With `keepDirs` the safe subdirectories stay (and are created by the
// writer); otherwise only the last component. Control characters become "_"
// and each component fits the file system (long ones get a unique suffix).
// Empty when nothing is left.
std::string SafeReceivedName(const std::string& received, bool keepDirs);
// dir + "/" + name, with no separator doubled.
std::string JoinPath(const std::string& dir, const std::string& name);
// Creates the directories of `path` below `root` (path must start with root),
// following no symlink on the way. 0 or an error code.
int MakeParentDirs(const std::string& root, const std::string& path);
// The received file p.PathName, reached below the destination directory without
// following a symlink (a symlink reads as a non-regular file). 0 or -errno.
int StatReceivedFile(const ProtocolData& p, struct stat& st);
// Opens p.PathName for writing as StatReceivedFile finds it; the directories on
// the way are made when the peer's directories are honoured. fd or -errno.
int OpenReceivedFile(const ProtocolData& p, int flags);
// Creates p.PathName new, as OpenReceivedFile does, never opening anything that
// exists: with `otherName` a taken name gives way to its first free numbered
// name ("name(1).ext"), which p.PathName then holds. fd, or -errno (-EEXIST
// when the name is taken and no other is wanted).
int CreateReceivedFile(ProtocolData& p, bool otherName);
// A received file's whole path, as it is, fits the host: longer paths are
// refused (-ENAMETOOLONG), never cut.
constexpr size_t kMaxReceivedPath = 4095;
bool ReceivedPathFits(const std::string& path);
// The name part of a path (after the last "/", "\" or ":").
std::string NamePart(const std::string& path);

// --- file hooks of the framework ---
int FwPrepareReading(ProtocolData& p);
int FwReadProtocolBlock(ProtocolData& p, uint8_t* dest, int& size);
int FwFinishReading(ProtocolData& p);
int FwPrepareWriting(ProtocolData& p);
int FwWriteProtocolBlock(ProtocolData& p, const uint8_t* src, int size);
int FwFinishWriting(ProtocolData& p);
// Writes the buffered bytes; -101 on a short write, the negated I/O code otherwise.
int FlushFileBuffer(ProtocolData& p, bool touchRts);
void CloseProtocolFile(ProtocolData& p);

// --- conversions ---
// Octal text: blanks trimmed, leading zeros skipped, at most 12 digits, else 0.
int64_t OctalStr2Long(const std::string& s);
std::string Long2OctalStr(int64_t v);   // exactly 12 digits
int32_t SecsFromTicks(int32_t ticks);
int32_t TicksFromSecs(int32_t secs);

// --- check values ---
uint16_t UpdateChecksum(uint8_t c, uint16_t sum);
uint16_t UpdateCrc16(uint8_t c, uint16_t crc);
uint16_t Crc16Block(const uint8_t* data, size_t n, uint16_t crc);
uint32_t UpdateCrc32(uint8_t c, uint32_t crc);
uint32_t Crc32Block(const uint8_t* data, size_t n, uint32_t crc);
uint16_t UpdateCrcKermit(uint8_t c, uint16_t crc);
// CRC-32 from 0xFFFFFFFF over the first `length` bytes (0 = whole file), not inverted.
uint32_t FileCrc32(ProtocolData& p, const std::string& name, int64_t length);

// --- engine input: bytes pulled from the dispatcher in blocks ---
bool EngineCharReady(ProtocolData& p);
int EngineGetChar(ProtocolData& p);   // -1 when nothing waits
void EngineFlushInput(ProtocolData& p);
int EngineInputWaiting(ProtocolData& p);

// Trigger helpers.
void ArmTimeout(ProtocolData& p, int32_t ticks);
void ArmStatus(ProtocolData& p, int32_t ticks);
// The data-available pseudo trigger of the state-function skeleton.
constexpr WParam kAvailPseudo = 0xFFFF;
// The trigger a call is about: wParam, or the pseudo handle for an avail message.
WParam TriggerOfCall(MsgId msg, WParam w);
// Step (b) of the skeleton: periodic and forced status.
void StatusStep(ProtocolData& p, WParam trigger);
// The no-progress watch of the shared drivers. `mark` is the engine's measure
// of getting somewhere: any change of it is progress. True once it stood still
// for the record's no-progress time; p.Stall then says whether anything came
// in meanwhile.
void ResetProgressWatch(ProtocolData& p, int64_t mark);
bool NoProgressFor(ProtocolData& p, int64_t mark);
// Notes progress made outside the watch (the input heard so far is no noise).
void NoteProgress(ProtocolData& p);
// Step (a): carrier and cancel checks; true when the engine must go to its
// finishing state (status and force-status set).
bool CarrierLost(ProtocolData& p, WParam trigger);

}  // namespace pellix
