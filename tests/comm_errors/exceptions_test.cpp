// Code -> exception class, ErrorCode and message; the two message rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <typeindex>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/string_table.h"

namespace pellix {
namespace {

// Holds what Catch took from one raised exception in a shape common to the three families it
// handles.
struct Raised {
    // Defaults to void so that a Raised never filled in from a catch cannot match any expected
    // exception class.
    std::type_index type = typeid(void);
    // Stays 0 for the out-of-memory exception, which carries no code of its own.
    int errorCode = 0;
    std::string text;
    // Points at the caught object, which ceases to exist once its catch block ends, so it must not
    // be kept past the callback.
    const std::exception* ex = nullptr;  // valid only inside Catch's callback
};

// Runs CheckException(code) and hands what it raised to `check`.
void Catch(int code, const std::function<void(const Raised&)>& check) {
    // Any exception outside the three caught families escapes this function, and gtest then
    // reports the test as failed by an uncaught exception.
    try {
        CheckException(code);
        ADD_FAILURE() << code << " raised nothing";
    } catch (const EPxException& e) {
        // EPxException exposes its code through a method, EInOutError through a plain field, so
        // each needs its own handler.
        check({typeid(e), e.ErrorCode(), e.what(), &e});
    } catch (const EInOutError& e) {
        check({typeid(e), e.ErrorCode, e.what(), &e});
    } catch (const EOutOfMemory& e) {
        check({typeid(e), 0, e.what(), &e});
    }
}

// One expectation: the code passed in, then the class, ErrorCode and text it must raise.
struct Row {
    int code;
    std::type_index type;
    int errorCode;
    const char* text;
};

// Each row checks the exact dynamic class, so a subclass thrown where its base is expected still
// fails.
TEST(ExceptionMapping, CodesRaiseTheirClassCodeAndText) {
    const Row rows[] = {
        {-1001, typeid(EBadHandle), -1001, "Bad handle passed to com function"},
        {-1009, typeid(ECannotUseWithWinSock), -1009, "Component not compatible with WinSock"},
        {-2009, typeid(ENoHandles), -2009, "No more handles, can't open port"},
        {-2011, typeid(ENoPortSelected), -2011, "The ComNumber property of the TPxComPort has not been set"},
        {-3009, typeid(ELoggingNotEnabled), -3009, "Logging not enabled"},
        {-4004, typeid(ENotDialing), -4004, "Dialer is not dialing"},
        {-4005, typeid(EAlreadyDialing), -4005, "Dialer is already dialing"},
        {-5002, typeid(ETriggerTooLong), -5002, "Data trigger too long"},
        {-6006, typeid(EProtocol), -6006, "Fatal time out"},
        {-6009, typeid(EProtocol), -6009, "Block sequence error in Xmodem"},
        {-7003, typeid(EInternal), -7003, "No fields defined in database"},
        {-7012, typeid(EInternal), -7012, "iPrepareIniDatabase not called"},
        {-7014, typeid(EBadFieldForIndex), -7014, "Bad field index in INI component"},
        {-13815, typeid(ETapiInUse), -13815, "resource in use"},
        {-13886, typeid(ETapiNoMultipleInstance), -13886, "multiple instances not allowed"},
        // The device's own telephony errors carry the texts stored at |code|.
        {-13928, typeid(ETapiBusy), -13928, "TAPI already open, dialing or answering"},
        {-13933, typeid(ETapi16Disabled), -13933, "TAPI disabled for 16-bit environments"},
        // Generic: protocol codes other than -6006/-6008/-6009, unlisted codes and gaps.
        {-6005, typeid(EPxException), 0, "Reza exception"},
        {-6001, typeid(EPxException), 0, "Reza exception"},
        {-7009, typeid(EPxException), 0, "Reza exception"},
        {-8050, typeid(EPxException), 0, "Reza exception"},
        {-13804, typeid(EPxException), 0, "Reza exception"},
        {-13849, typeid(EPxException), 0, "Reza exception"},
        {-13934, typeid(EPxException), 0, "Reza exception"},
        {-1, typeid(EPxException), 0, "Reza exception"},
        {-163, typeid(EPxException), 0, "Reza exception"},
        {-999, typeid(EPxException), 0, "Reza exception"},
        {-1010, typeid(EPxException), 0, "Reza exception"},
        {-100000, typeid(EPxException), 0, "Reza exception"},
        // File system: the I/O error with |code|; no entry gives an empty text.
        {-2, typeid(EInOutError), 2, "File not found"},
        {-100, typeid(EInOutError), 100, "Attempt to read beyond end of file"},
        {-150, typeid(EInOutError), 150, "Disk is write-protected"},
        {-162, typeid(EInOutError), 162, "General failure"},
        {-7, typeid(EInOutError), 7, ""},
        {-8, typeid(EOutOfMemory), 0, "Insufficient memory"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // The callback runs inside Catch, so if nothing is raised only ADD_FAILURE fires and none
        // of these checks run.
        Catch(r.code, [&](const Raised& got) {
            EXPECT_EQ(got.type, r.type);
            EXPECT_EQ(got.errorCode, r.errorCode);
            EXPECT_EQ(got.text, r.text);
        });
    }
}

// Checks that each raised class derives from its group base or standard class, so a handler
// written for the base catches it.
TEST(ExceptionMapping, GroupHandlersCatchTheirMembers) {
    EXPECT_THROW(CheckException(-5002), ETrigger);
    EXPECT_THROW(CheckException(-5002), EPxException);
    // The out-of-memory class is caught as std::bad_alloc, so it derives from the standard one.
    EXPECT_THROW(CheckException(-8), std::bad_alloc);
    EXPECT_THROW(CheckException(-150), std::runtime_error);
    EXPECT_THROW(CheckException(-7003), EGeneral);  // the database's internal errors are general ones
    EXPECT_THROW(CheckException(-13930), ETapi);
}

// Every code of every group: either a member of that group with its own code
// and a non-empty text, or the generic exception. Counts catch a lost or
// mistyped row.
TEST(ExceptionMapping, EveryGroupCodeLandsInItsGroup) {
    // Codes run from first down to last inclusive, and members is the number of those codes that
    // raise a non-generic class.
    struct Group {
        int first, last;
        std::function<bool(const std::exception*)> isGroup;
        int members;
    };
    // Takes a null pointer only for its static type and returns a predicate that tests whether an
    // exception is, or derives from, that type.
    auto in = [](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return [](const std::exception* e) { return dynamic_cast<const T*>(e) != nullptr; };
    };
    const Group groups[] = {
        {-1001, -1020, in((EGeneral*)nullptr), 9},
        {-2001, -2020, in((EOpenComm*)nullptr), 12},   // -2012: not a serial device
        {-3001, -3020, in((ESerialIO*)nullptr), 9},
        {-4001, -4020, in((EModem*)nullptr), 8},
        {-5001, -5020, in((ETrigger*)nullptr), 3},
        {-6001, -6020, in((EProtocol*)nullptr), 3},
        {-7001, -7020, [](const std::exception* e) {
             // The -7001..-7020 block holds two families: both INI errors and internal database
             // errors count as members.
             return dynamic_cast<const EINI*>(e) || dynamic_cast<const EInternal*>(e);
         }, 13},
        {-8001, -8099, in((EFax*)nullptr), 16},
        {-13801, -13999, in((ETapi*)nullptr), 90},
    };
    for (const Group& g : groups) {
        int members = 0;
        // Counts downward because the codes are negative; -1001 to -1020 makes 20 codes.
        for (int code = g.first; code >= g.last; --code) {
            SCOPED_TRACE(code);
            Catch(code, [&](const Raised& got) {
                // A code that raises the generic exception is not a member and must report
                // ErrorCode 0, never the code itself.
                if (got.type == typeid(EPxException)) {
                    EXPECT_EQ(got.errorCode, 0);
                    return;
                }
                ++members;
                EXPECT_TRUE(g.isGroup(got.ex));
                EXPECT_EQ(got.errorCode, code);
                EXPECT_FALSE(got.text.empty());
            });
        }
        // With EGeneral, for example, 9 of the 20 codes must raise a member, so a row missing from
        // the code table shows up as a changed count.
        EXPECT_EQ(members, g.members) << "group starting " << g.first;
    }
}

TEST(CheckException, PassesSuccessResultsAndLoadingThrough) {
    // Zero and positive results come back unchanged, even 5002 and 13815, whose negatives are
    // error codes.
    for (int code : {0, 1, 5002, 13815}) EXPECT_EQ(CheckException(code), code);
    // With the second argument true, codes that would otherwise raise, such as -5002 or -8, are
    // returned instead of thrown.
    for (int code : {-5002, -8, -150, -6005, -13815}) EXPECT_EQ(CheckException(code, true), code);
}

// For telephony codes the dispatcher id lies 700 below the exception id (13815 and 13115); the
// other rows show the two ids equal.
TEST(MessageRules, ExceptionAndDispatcherEntries) {
    struct {
        int code, exceptionId, dispatcherId;
    } rows[] = {
        {-1001, 11101, 11101}, {-2009, 11209, 11209}, {-150, 11950, 11950}, {-100, 11900, 11900},
        {-199, 11999, 11999},  {-200, 11200, 11200},  {-8, 11008, 11008},   {0, 11000, 11000},
        {-13815, 13815, 13115}, {-13800, 13800, 13100}, {-13928, 13928, 13228},
        {-65536 - 1001, 11101, 11101},  // only the low 16 bits of |code| count
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(ExceptionStringId(r.code), r.exceptionId);
        EXPECT_EQ(DispatcherStringId(r.code), r.dispatcherId);
    }
    EXPECT_EQ(ErrorText(-5002), "Data trigger too long");
    EXPECT_EQ(ErrorText(-150), "Disk is write-protected");
    EXPECT_EQ(ErrorText(0), "OK");
    EXPECT_EQ(ErrorText(-13815), "");  // 13115 lies past the dialer's entries
}

// A text-only EPxException uses the text as what() and reports code 0.
TEST(EPxException, TextConstructorHasCodeZero) {
    EPxException e("Something broke");
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_STREQ(e.what(), "Something broke");
}

TEST(EPxSocketException, TextFromTheSocketTable) {
    EPxSocketException e(10061);
    EXPECT_EQ(e.ErrorCode(), 10061);
    EXPECT_STREQ(e.what(), "The attempt to connect was forcibly refused");
}

TEST(ErrnoToErrorCode, HostErrorsMapToFileSystemCodes) {
    struct {
        int err, code;
    } rows[] = {{0, 0},           {ENOENT, -2},   {ENOTDIR, -3}, {EMFILE, -4},  {EACCES, -5},
                {EBADF, -6},      {ENOMEM, -8},   {ENOSPC, -101}, {EROFS, -150}, {EIO, -162},
                {EINVAL, -162}};
    // Hosts without a specific entry in this table, such as EINVAL, share -162 with EIO.
    for (const auto& r : rows) EXPECT_EQ(ErrnoToErrorCode(r.err), r.code) << r.err;
    // Every mapped code raises the I/O error (or out-of-memory) with a text.
    for (int err : {ENOENT, ENOTDIR, EMFILE, EACCES, EBADF, ENOSPC, EROFS, EIO, ENOMEDIUM, ESPIPE}) {
        int code = ErrnoToErrorCode(err);
        try {
            RaiseException(code);
        } catch (const EInOutError& e) {
            // RaiseException gets the negative code, while EInOutError holds the positive one:
            // ENOENT maps to -2 and is raised with ErrorCode 2.
            EXPECT_EQ(e.ErrorCode, -code);
            EXPECT_STRNE(e.what(), "") << err;
        }
    }
}

}  // namespace
}  // namespace pellix
