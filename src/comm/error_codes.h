// Error codes of the flat layers: 0 success, positive results, negative errors
// grouped by thousands. Messages come from the string table (exceptions.h).
#pragma once
#include <cstdint>

namespace pellix {

// General
constexpr int ecOK = 0;
// General failures open the -1000 group, and the thousands digit picks both group and string
// entry: -1001 gives a = 1001, so ExceptionStringId returns 11000 + 1*100 + 1 = 11101.
constexpr int ecBadHandle = -1001;
constexpr int ecBadArgument = -1002;
constexpr int ecGotQuitMsg = -1003;
constexpr int ecBufferTooBig = -1004;
constexpr int ecPortNotAssigned = -1005;
constexpr int ecInternal = -1006;
constexpr int ecModemNotAssigned = -1007;
constexpr int ecPhonebookNotAssigned = -1008;
constexpr int ecCannotUseWithWinSock = -1009;

// Opening a port
constexpr int ecBadId = -2001;
// The same layout one group up: -2002 maps to string entry 11000 + 200 + 2 = 11202.
constexpr int ecBaudRate = -2002;
constexpr int ecByteSize = -2003;
constexpr int ecDefault = -2004;
constexpr int ecHardware = -2005;
constexpr int ecMemory = -2006;
constexpr int ecCommNotOpen = -2007;
constexpr int ecAlreadyOpen = -2008;
constexpr int ecNoHandles = -2009;
constexpr int ecNoTimers = -2010;
constexpr int ecNoPortSelected = -2011;
constexpr int ecNotSerialDevice = -2012;   // a file, directory or other non-terminal

// Serial I/O
constexpr int ecNullApi = -3001;
// Serial I/O codes fill the -3000 group, so -3006 gives entry 11000 + 300 + 6 = 11306 by the
// general rule.
constexpr int ecNotSupported = -3002;
constexpr int ecRegisterHandlerFailed = -3003;
constexpr int ecPutBlockFail = -3004;
constexpr int ecGetBlockFail = -3005;
constexpr int ecOutputBufferTooSmall = -3006;
constexpr int ecBufferIsEmpty = -3007;
constexpr int ecTracingNotEnabled = -3008;
constexpr int ecLoggingNotEnabled = -3009;

// Modem and dialer
constexpr int ecModemNotStarted = -4001;
constexpr int ecModemBusy = -4002;
constexpr int ecModemNotDialing = -4003;
constexpr int ecNotDialing = -4004;
constexpr int ecAlreadyDialing = -4005;
constexpr int ecModemNotResponding = -4006;
constexpr int ecModemRejectedCommand = -4007;
constexpr int ecModemStatusMismatch = -4008;

// Triggers
constexpr int ecNoMoreTriggers = -5001;
constexpr int ecTriggerTooLong = -5002;
constexpr int ecBadTriggerHandle = -5003;

// Protocols
constexpr int ecBadFileList = -6001;
constexpr int ecNoSearchMask = -6002;
constexpr int ecNoMatchingFiles = -6003;
constexpr int ecDirNotFound = -6004;
constexpr int ecCancelRequested = -6005;
constexpr int ecTimeout = -6006;
constexpr int ecProtocolError = -6007;
constexpr int ecTooManyErrors = -6008;
constexpr int ecSequenceError = -6009;
constexpr int ecNoFilename = -6010;
constexpr int ecFileRejected = -6011;
constexpr int ecCantWriteFile = -6012;
constexpr int ecTableFull = -6013;
constexpr int ecAbortNoCarrier = -6014;
constexpr int ecBadProtocolFunction = -6015;

// INI database
constexpr int ecKeyTooLong = -7001;
// -7014, the last INI code, gives entry 11714. Every group here keeps its codes below 100 within
// its thousand, so the entries of different groups never overlap.
constexpr int ecDataTooLarge = -7002;
constexpr int ecNoFieldsDefined = -7003;
constexpr int ecIniWrite = -7004;
constexpr int ecIniRead = -7005;
constexpr int ecNoIndexKey = -7006;
constexpr int ecRecordExists = -7007;
constexpr int ecRecordNotFound = -7008;
constexpr int ecMustHaveIdxVal = -7009;
constexpr int ecDatabaseFull = -7010;
constexpr int ecDatabaseEmpty = -7011;
constexpr int ecDatabaseNotPrepared = -7012;
constexpr int ecBadFieldList = -7013;
constexpr int ecBadFieldForIndex = -7014;

// File system and I/O (-2 .. -162): the host's failures mapped to these.
constexpr int ecFileNotFound = -2;
// File-system codes are small negatives, so their entry is 11000 + a: -3 gives 11003, and -8 gives
// 11008, the EOutOfMemory text.
constexpr int ecPathNotFound = -3;
constexpr int ecTooManyFiles = -4;
constexpr int ecAccessDenied = -5;
constexpr int ecInvalidHandle = -6;
constexpr int ecOutOfMemory = -8;
constexpr int ecInvalidDrive = -15;
constexpr int ecNoMoreFiles = -18;
// From -100 on, the 100..199 branch applies instead: -100 gives 11900, -101 gives 11901 and -162
// gives 11962.
constexpr int ecReadBeyondEof = -100;
constexpr int ecDiskFull = -101;
constexpr int ecNotAssigned = -102;
constexpr int ecNotOpen = -103;
constexpr int ecNotOpenInput = -104;
constexpr int ecNotOpenOutput = -105;
// ErrnoToErrorCode also returns -152, -156 and -157, which have no named constant in this list.
constexpr int ecWriteProtected = -150;
constexpr int ecDeviceWrite = -160;
constexpr int ecDeviceRead = -161;
// ErrnoToErrorCode returns this for any errno it does not list.
constexpr int ecGeneralFailure = -162;

// The nearest file-system code for a host errno (ENOENT -> -2, EACCES -> -5, ENOSPC -> -101, ...).
int ErrnoToErrorCode(int err);

}  // namespace pellix
