// Exceptions raised by the components for negative codes of the flat layers.
#pragma once
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellix {

// Root of the component exceptions. std::runtime_error supplies what(), and ErrorCode() returns
// the flat-layer code the exception was built from, so a handler that catches by group can still
// switch on the number.
class EPxException : public std::runtime_error {
public:
    explicit EPxException(int code);                 // message from the string table
    // ErrorCode() then returns 0, which equals ecOK, so the code alone cannot tell this exception
    // apart from success.
    explicit EPxException(const std::string& text);  // ErrorCode 0
    int ErrorCode() const { return ErrorCode_; }
protected:
    // It is protected so that only derived classes set code and text together; EPxSocketException
    // uses it to pair a socket code with text of its own.
    EPxException(int code, const std::string& text) : std::runtime_error(text), ErrorCode_(code) {}
private:
    int ErrorCode_ = 0;
};

// Generates an empty subclass that inherits every constructor of Base through using Base::Base, so
// each class takes the same int or string arguments and differs from its base only in type.
// Inherited constructors keep their base access, so the (code, text) form stays protected.
#define PX_EXCEPTION_CLASS(Name, Base) \
    class Name : public Base { public: using Base::Base; };

// The first seven group classes follow the thousands groups of error_codes.h in order, from -1xxx
// EGeneral through -7xxx EINI. A handler for a group class catches every class declared below with
// it as Base, and a handler for EPxException catches all of them.
PX_EXCEPTION_CLASS(EGeneral, EPxException)
PX_EXCEPTION_CLASS(EOpenComm, EPxException)
PX_EXCEPTION_CLASS(ESerialIO, EPxException)
PX_EXCEPTION_CLASS(EModem, EPxException)
PX_EXCEPTION_CLASS(ETrigger, EPxException)
PX_EXCEPTION_CLASS(EProtocol, EPxException)
PX_EXCEPTION_CLASS(EINI, EPxException)
PX_EXCEPTION_CLASS(EFax, EPxException)
PX_EXCEPTION_CLASS(ETapi, EPxException)

// Members of each group; a handler for the group catches them all.
PX_EXCEPTION_CLASS(EBadHandle, EGeneral)
PX_EXCEPTION_CLASS(EBadArgument, EGeneral)
PX_EXCEPTION_CLASS(EGotQuitMsg, EGeneral)
PX_EXCEPTION_CLASS(EBufferTooBig, EGeneral)
PX_EXCEPTION_CLASS(EPortNotAssigned, EGeneral)
PX_EXCEPTION_CLASS(EInternal, EGeneral)
PX_EXCEPTION_CLASS(EModemNotAssigned, EGeneral)
PX_EXCEPTION_CLASS(EPhonebookNotAssigned, EGeneral)
PX_EXCEPTION_CLASS(ECannotUseWithWinSock, EGeneral)

PX_EXCEPTION_CLASS(EBadId, EOpenComm)
PX_EXCEPTION_CLASS(EBaudRate, EOpenComm)
PX_EXCEPTION_CLASS(EByteSize, EOpenComm)
PX_EXCEPTION_CLASS(EDefault, EOpenComm)
PX_EXCEPTION_CLASS(EHardware, EOpenComm)
PX_EXCEPTION_CLASS(EMemory, EOpenComm)
PX_EXCEPTION_CLASS(ECommNotOpen, EOpenComm)
PX_EXCEPTION_CLASS(EAlreadyOpen, EOpenComm)
PX_EXCEPTION_CLASS(ENoHandles, EOpenComm)
PX_EXCEPTION_CLASS(ENoTimers, EOpenComm)
PX_EXCEPTION_CLASS(ENoPortSelected, EOpenComm)

PX_EXCEPTION_CLASS(ENullApi, ESerialIO)
PX_EXCEPTION_CLASS(ENotSupported, ESerialIO)
PX_EXCEPTION_CLASS(ERegisterHandlerFailed, ESerialIO)
PX_EXCEPTION_CLASS(EPutBlockFail, ESerialIO)
PX_EXCEPTION_CLASS(EGetBlockFail, ESerialIO)
PX_EXCEPTION_CLASS(EOutputBufferTooSmall, ESerialIO)
PX_EXCEPTION_CLASS(EBufferIsEmpty, ESerialIO)
PX_EXCEPTION_CLASS(ETracingNotEnabled, ESerialIO)
PX_EXCEPTION_CLASS(ELoggingNotEnabled, ESerialIO)

PX_EXCEPTION_CLASS(EModemNotStarted, EModem)
PX_EXCEPTION_CLASS(EModemBusy, EModem)
PX_EXCEPTION_CLASS(EModemNotDialing, EModem)
PX_EXCEPTION_CLASS(EModemNotResponding, EModem)
PX_EXCEPTION_CLASS(EModemRejectedCommand, EModem)
PX_EXCEPTION_CLASS(EModemStatusMismatch, EModem)
PX_EXCEPTION_CLASS(EAlreadyDialing, EModem)
PX_EXCEPTION_CLASS(ENotDialing, EModem)

PX_EXCEPTION_CLASS(ENoMoreTriggers, ETrigger)
PX_EXCEPTION_CLASS(ETriggerTooLong, ETrigger)
PX_EXCEPTION_CLASS(EBadTriggerHandle, ETrigger)

PX_EXCEPTION_CLASS(EKeyTooLong, EINI)
PX_EXCEPTION_CLASS(EDataTooLarge, EINI)
PX_EXCEPTION_CLASS(EIniWrite, EINI)
PX_EXCEPTION_CLASS(EIniRead, EINI)
PX_EXCEPTION_CLASS(ERecordExists, EINI)
PX_EXCEPTION_CLASS(ERecordNotFound, EINI)
PX_EXCEPTION_CLASS(EDatabaseFull, EINI)
PX_EXCEPTION_CLASS(EDatabaseEmpty, EINI)
PX_EXCEPTION_CLASS(EBadFieldList, EINI)
PX_EXCEPTION_CLASS(EBadFieldForIndex, EINI)

PX_EXCEPTION_CLASS(EFaxBadFormat, EFax)
PX_EXCEPTION_CLASS(EBadGraphicsFormat, EFax)
PX_EXCEPTION_CLASS(EConvertAbort, EFax)
PX_EXCEPTION_CLASS(EUnpackAbort, EFax)
PX_EXCEPTION_CLASS(ECantMakeBitmap, EFax)
PX_EXCEPTION_CLASS(EFaxBadMachine, EFax)
PX_EXCEPTION_CLASS(EFaxBadModemResult, EFax)
PX_EXCEPTION_CLASS(EFaxTrainError, EFax)
PX_EXCEPTION_CLASS(EFaxInitError, EFax)
PX_EXCEPTION_CLASS(EFaxBusy, EFax)
PX_EXCEPTION_CLASS(EFaxVoiceCall, EFax)
PX_EXCEPTION_CLASS(EFaxDataCall, EFax)
PX_EXCEPTION_CLASS(EFaxNoDialTone, EFax)
PX_EXCEPTION_CLASS(EFaxNoCarrier, EFax)
PX_EXCEPTION_CLASS(EFaxSessionError, EFax)
PX_EXCEPTION_CLASS(EFaxPageError, EFax)

PX_EXCEPTION_CLASS(ETapiAllocated, ETapi)
PX_EXCEPTION_CLASS(ETapiBadDeviceID, ETapi)
PX_EXCEPTION_CLASS(ETapiBearerModeUnavail, ETapi)
PX_EXCEPTION_CLASS(ETapiCallUnavail, ETapi)
PX_EXCEPTION_CLASS(ETapiCompletionOverrun, ETapi)
PX_EXCEPTION_CLASS(ETapiConferenceFull, ETapi)
PX_EXCEPTION_CLASS(ETapiDialBilling, ETapi)
PX_EXCEPTION_CLASS(ETapiDialDialtone, ETapi)
PX_EXCEPTION_CLASS(ETapiDialPrompt, ETapi)
PX_EXCEPTION_CLASS(ETapiDialQuiet, ETapi)
PX_EXCEPTION_CLASS(ETapiIncompatibleApiVersion, ETapi)
PX_EXCEPTION_CLASS(ETapiIncompatibleExtVersion, ETapi)
PX_EXCEPTION_CLASS(ETapiIniFileCorrupt, ETapi)
PX_EXCEPTION_CLASS(ETapiInUse, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAddress, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAddressID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAddressMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAddressState, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAppHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalAppName, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalBearerMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallComplMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallParams, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallPrivilege, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallSelect, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallState, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCallStatelist, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCard, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCompletionID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalConfCallHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalConsultCallHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalCountryCode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDeviceClass, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDeviceHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDialParams, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDigitList, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDigitMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalDigits, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalExtVersion, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalGroupID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalLineHandle, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalLineState, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalLocation, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalMediaList, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalMediaMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalMessageID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalParam, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalParkID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalParkMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalPointer, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalPrivSelect, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalRate, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalRequestMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalTerminalID, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalTerminalMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalTimeout, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalTone, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalToneList, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalToneMode, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalTransferMode, ETapi)
PX_EXCEPTION_CLASS(ETapiLineMapperFailed, ETapi)
PX_EXCEPTION_CLASS(ETapiNoConference, ETapi)
PX_EXCEPTION_CLASS(ETapiNoDevice, ETapi)
PX_EXCEPTION_CLASS(ETapiNoDriver, ETapi)
PX_EXCEPTION_CLASS(ETapiNoMem, ETapi)
PX_EXCEPTION_CLASS(ETapiNoRequest, ETapi)
PX_EXCEPTION_CLASS(ETapiNotOwner, ETapi)
PX_EXCEPTION_CLASS(ETapiNotRegistered, ETapi)
PX_EXCEPTION_CLASS(ETapiOperationFailed, ETapi)
PX_EXCEPTION_CLASS(ETapiOperationUnavail, ETapi)
PX_EXCEPTION_CLASS(ETapiRateUnavail, ETapi)
PX_EXCEPTION_CLASS(ETapiResourceUnavail, ETapi)
PX_EXCEPTION_CLASS(ETapiRequestOverrun, ETapi)
PX_EXCEPTION_CLASS(ETapiStructureTooSmall, ETapi)
PX_EXCEPTION_CLASS(ETapiTargetNotFound, ETapi)
PX_EXCEPTION_CLASS(ETapiTargetSelf, ETapi)
PX_EXCEPTION_CLASS(ETapiUninitialized, ETapi)
PX_EXCEPTION_CLASS(ETapiUserUserInfoTooBig, ETapi)
PX_EXCEPTION_CLASS(ETapiReinit, ETapi)
PX_EXCEPTION_CLASS(ETapiAddressBlocked, ETapi)
PX_EXCEPTION_CLASS(ETapiBillingRejected, ETapi)
PX_EXCEPTION_CLASS(ETapiInvalFeature, ETapi)
PX_EXCEPTION_CLASS(ETapiNoMultipleInstance, ETapi)
PX_EXCEPTION_CLASS(ETapiBusy, ETapi)
PX_EXCEPTION_CLASS(ETapiNotSet, ETapi)
PX_EXCEPTION_CLASS(ETapiNoSelect, ETapi)
PX_EXCEPTION_CLASS(ETapiLoadFail, ETapi)
PX_EXCEPTION_CLASS(ETapiGetAddrFail, ETapi)
PX_EXCEPTION_CLASS(ETapi16Disabled, ETapi)
PX_EXCEPTION_CLASS(ETapiUnexpected, ETapi)

// The I/O-error exception: carries the numeric file-system code (2..162).
class EInOutError : public std::runtime_error {
public:
    // Derives from std::runtime_error directly, not from EPxException, so no handler for
    // EPxException or for a group class catches it; ErrorCode is a public field here rather than
    // an accessor.
    EInOutError(int errorCode, const std::string& text) : std::runtime_error(text), ErrorCode(errorCode) {}
    // Holds the code exactly as passed to the constructor; nothing here checks its range.
    int ErrorCode;
};

// The out-of-memory exception with its text (entry 11008).
class EOutOfMemory : public std::bad_alloc {
public:
    // Derives from std::bad_alloc, so a catch of std::bad_alloc or std::exception takes it, while
    // no EPxException handler does. The text is moved in and kept for what().
    explicit EOutOfMemory(std::string text) : text_(std::move(text)) {}
    // Overrides bad_alloc::what() to return the stored text; the pointer stays valid only while
    // this exception object lives.
    const char* what() const noexcept override { return text_.c_str(); }
private:
    std::string text_;
};

// A socket failure; its text comes from the socket error texts
// (SocketErrorText), not from the numbered entries.
class EPxSocketException : public EPxException {
public:
    explicit EPxSocketException(int code);
    // Builds through the protected base constructor, so ErrorCode() returns code and what()
    // returns text exactly as given.
    EPxSocketException(int code, const std::string& text) : EPxException(code, text) {}
};

// Raises the exception for a negative code unless `loading` (a component being
// restored from its stored form); returns the code otherwise. -8 raises
// EOutOfMemory, -2..-162 EInOutError, listed codes their class, any other
// negative code EPxException("Reza exception") with ErrorCode 0.
int CheckException(int code, bool loading = false);
// Marked [[noreturn]], so control never comes back to the caller. CheckException, by contrast,
// hands the code back when it raises nothing.
[[noreturn]] void RaiseException(int code);

// String-table entries by the two message rules (a = |code| in 16 bits).
// Exception rule: 13800 <= a <= 13999 -> a; 100..199 -> 11800 + a;
// else 11000 + (a / 1000) * 100 + a % 1000.
int ExceptionStringId(int code);
// Dispatcher rule: the same without the telephony branch.
int DispatcherStringId(int code);
// The two rules differ only for telephony codes. For -13850, a = 13850, which ExceptionStringId
// returns unchanged, while the dispatcher rule yields 11000 + 13*100 + 850 = 12150. For -1001 both
// rules give 11101, and for -150 both give 11950.
std::string ErrorText(int code);   // dispatcher rule: what the application shows

}  // namespace pellix
