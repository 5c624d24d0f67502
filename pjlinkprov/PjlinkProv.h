// pjlinkprov: reads the PJLink settings of the device from uci
// (gwconf.@pjlink[0]: switch, class, password, inputpassword) and pushes them
// to the display over "/dev/ttyS0" as display frames of kind 'B', then ends.
// It takes no arguments and does not coordinate with the daemon.
//
// Exit status: 0 after the frames went out; 1 when the serial line cannot be
// opened or set up, a setting cannot be read, or the password does not fit a
// frame. Each failure is reported on the error output.
#pragma once
#include <string>
#include <vector>

using PjlinkFrame = std::vector<unsigned char>;

// The six fixed frames.
extern const PjlinkFrame kPjlinkOn;
extern const PjlinkFrame kPjlinkOff;
extern const PjlinkFrame kPjlinkClass1;
extern const PjlinkFrame kPjlinkClass2;
extern const PjlinkFrame kPjlinkPasswordOn;
extern const PjlinkFrame kPjlinkPasswordOff;

// The longest password a frame can carry (its L, password length + 3, is two
// hexadecimal digits): the display frame's body less the letter 'Z'.
constexpr int kPjlinkMaxPassword = 0xFF - 3;

// '!' '1' 'B' L STX 'Z' password ETX check CR, L = password length + 3 in
// upper-case hex, check = XOR of '1' through ETX; password length + 10 bytes.
// False (out untouched) when the password is longer than kPjlinkMaxPassword.
bool BuildSetPasswordFrame(const std::string& password, PjlinkFrame* out);

// The uci keys of section gwconf.@pjlink[0] the tool reads.
enum class PjlinkKey { Switch, Class, Password, InputPassword };

// Runs "uci get gwconf.@pjlink[0].<key>" into the result file "/1.txt"
// (created owner-only beforehand, removed afterwards on every path) and reads
// it whole: the value is its last line without the line end; *rawLength
// (when given) that line's length with its line end. False when uci fails
// (no such entry) or the file cannot be read.
bool ReadPjlinkSetting(PjlinkKey key, std::string* value, int* rawLength = nullptr);

// The whole run; returns the exit status.
int PjlinkProvMain();
