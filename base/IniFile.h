// Reading and writing one value of an INI file. Paths are device paths
// (DevicePath is applied). Text results are ring temporaries
// (CMyString::GetTemp): copy what you keep.
#pragma once

// The value of key in [section], or def; lines of at most lineSize - 1 chars.
const char* ReadIniString(const char* section, const char* key, const char* def, const char* file,
                          int lineSize = 256);
int ReadIniInt(const char* section, const char* key, int def, const char* file);
// Writes key=value into [section] (lines end with CR LF); creates the file
// when missing. Returns 1 on success, 0 when the file could not be written
// (then it is left untouched).
int WriteIniString(const char* section, const char* key, const char* value, const char* file,
                   int lineSize = 256);
int WriteIniInt(const char* section, const char* key, int value, const char* file);
// Removes trailing CR and LF in place.
void TrimCrLf(char* text);
