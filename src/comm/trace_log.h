// Per-port diagnostic recorders: the trace (every byte taken or sent) and the
// dispatch log (device reads and writes, trigger deliveries, with times),
// kept in memory and written out as text on request.
#pragma once
#include <cstdint>
#include <string>

#include "comm/dispatcher.h"

namespace pellix {

constexpr int kMaxTraceEntries = 32760;

int InitTracing(PortHandle h, int size);   // entries, below 32761
int ClearTracing(PortHandle h);
int AbortTracing(PortHandle h);
int StartTracing(PortHandle h);
int StopTracing(PortHandle h);
int AddTraceEntry(PortHandle h, char kind, uint8_t c);
// Write oldest first, then free the buffer (tracing is off afterwards).
// `followSymlink` false for a file name the user did not choose.
int DumpTrace(PortHandle h, const std::string& fileName, bool hex, bool followSymlink = true);
int AppendTrace(PortHandle h, const std::string& fileName, bool hex, bool followSymlink = true);

int InitDispatchLog(PortHandle h, int size);   // bytes
int ClearDispatchLog(PortHandle h);
int AbortDispatchLog(PortHandle h);
int StartDispatchLog(PortHandle h);
int StopDispatchLog(PortHandle h);
int AddDispatchEntry(PortHandle h, uint8_t type, uint8_t subtype, uint16_t data, const void* extra,
                     uint16_t extraLen);
int DumpDispatchLog(PortHandle h, const std::string& fileName, bool hex, bool followSymlink = true);
int AppendDispatchLog(PortHandle h, const std::string& fileName, bool hex, bool followSymlink = true);

// Dispatch-log record types and subtypes.
constexpr uint8_t dltNoEvent = 0, dltDispatch = 1, dltTrigger = 2, dltError = 3, dltThread = 4;
constexpr uint8_t dlsNone = 0, dlsReadCom = 1, dlsWriteCom = 2, dlsLineStatus = 3, dlsModemStatus = 4,
                  dlsAvail = 5, dlsTimer = 6, dlsData = 7, dlsStatus = 8, dlsStart = 9, dlsExit = 10,
                  dlsSleep = 11, dlsWake = 12;

}  // namespace pellix
