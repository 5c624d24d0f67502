// The display's settings protocol: its queries (kind 'A') and set frames
// (kind 'B') on the serial line, answered by the module with a reply frame.
// ProcessDisplaySettingsFrame (app/AppServices.h) recognises a frame, checks
// it whole, and runs the row of the query or set table for its letter.
// Everything here runs on the serial receive thread, one frame at a time.
#pragma once
#include <string>

class CCommT418;

// 1 when len >= 7, byte 0 is '!', byte 1 the origin '0' or '1' and byte 5
// STX; the kind is not examined. Reads only the len bytes given.
int IsDisplaySettingsFrame(const unsigned char* frame, int len);

// One request of the display and what the module makes of it.
struct SettingsCall {
    CCommT418* port = nullptr;
    char letter = 0;
    std::string data;      // the text behind the letter, up to the ETX (or a zero byte)
    char status = '0';     // the reply's status character
    std::string payload;   // the reply's payload
};

// One letter of a table: run fills the call; reply false: no reply frame;
// after (may be null) runs once the reply is written.
struct SettingsRow {
    char letter;
    void (*run)(SettingsCall& call);
    bool reply;
    void (*after)(SettingsCall& call);
};

// The query and set tables (DisplaySettingsQuery.cpp, DisplaySettingsSet.cpp),
// each ending with a row whose letter is 0.
extern const SettingsRow kSettingsQueries[];
extern const SettingsRow kSettingsSets[];

// The leading decimal integer of text (leading blanks and a sign allowed),
// 0 without digits; held to the range of int.
int LeadingInt(const std::string& text);
