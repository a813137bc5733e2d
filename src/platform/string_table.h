// Compiled-in table of every numbered text the program shows.
#pragma once
#include <string>

namespace pellix {

// The text of entry `id`, or "" when there is none.
std::string LoadString(int id);
bool HasString(int id);

// Entry numbers that callers compute from a base.
constexpr int sErrorBase = 11000;           // error texts (see comm/exceptions.h for the rules)
constexpr int sProtocolStatusBase = 12000;  // + protocol status code 0..23
constexpr int sDialerWaiting = 13101;       // dialer progress lines, in this order:
constexpr int sDialerWaitComplete = 13102;
constexpr int sDialerCycling = 13103;
constexpr int sDialerDialing = 13104;
constexpr int sDialerModemConnected = 13105;
constexpr int sDialerLineSpeed = 13106;     // "Connected at %d baud"
constexpr int sDialerBusy = 13107;
constexpr int sDialerVoice = 13108;
constexpr int sDialerError = 13109;
constexpr int sDialerNoCarrier = 13110;
constexpr int sDialerNoDialTone = 13111;
constexpr int sDialerTimedOut = 13112;
constexpr int sTapiCallStateBase = 13500;   // + lowest set bit (1-based) of a call state
constexpr int sTapiLineStateBase = 13532;   // + lowest set bit of a line device state
constexpr int sTapiLineReply = 13565;
constexpr int sTapiOwnStatusBase = 13596;   // + lowest set bit of the device's own status
constexpr int sTapiStateChange = 13597;
constexpr int sTapiErrorBase = 13800;       // + low byte of a line error

// Socket error texts, kept apart from the numbered entries because their
// codes (9001.., 10004.., 11001..) overlap the error-text numbers. "" when unknown.
std::string SocketErrorText(int code);

}  // namespace pellix
