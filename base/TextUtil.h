// Text helpers: hexadecimal, numbers, searching, splitting, key=value, paths,
// CRC-16/MODBUS. Text results are ring temporaries (CMyString::GetTemp):
// copy what you keep.
#pragma once
#include "base/MyList.h"
#include "base/MyString.h"

// The byte of two hexadecimal digits (either case); a non-digit counts as 0.
unsigned char HexPairToByte(char high, char low);
// "%02X " per byte (also after the last); empty for 0 bytes.
const char* BytesToHexText(const unsigned char* data, int count);
// Two upper-case digits to out[0], out[1] (no terminator).
void ByteToHexPair(int value, char* out);
// Pairs of digits to bytes until the text ends or a pair is incomplete; a NUL
// is written behind the bytes; out holds strlen(hex) / 2 + 1 bytes.
void HexTextToBytes(unsigned char* out, const char* hex, int* count);
// 1 for a strict dotted quad: four decimal numbers 0..255 (1-3 digits each),
// separated by '.', nothing before or after.
int IsValidIpAddress(const CMyString& text);
int IsValidIpAddress(const char* text);
// Leading decimal number as atoi reads it (0 when none).
int StrToInt(const CMyString& text);
double StrToDouble(const CMyString& text);
int SafeAtoi(const char* text);  // 0 for null
double ParseDecimal(const char* text);
int IsDigitChar(char c);
int LooksNumeric(const char* text, int start, int end);

int FindFrom(const char* text, const char* needle, int start);
int FindCharFrom(const char* text, char c, int start);
// As above, skipping occurrences preceded by a backslash.
int FindUnescaped(const char* text, const char* needle, int start);
int FindCharUnescaped(const char* text, char c, int start);
// Appends the fields of text to list (empty fields skipped when skipEmpty).
void SplitString(const CMyString& text, char separator, CMyStrList* list, int skipEmpty);
// The value after "key=" up to separator (or the end); empty when absent.
const char* GetKeyValueUntil(const char* text, const char* key, CMyString& out, char separator);
const char* GetKeyValueTemp(const char* text, const char* key, char separator);
// a\b\c -> a/b; a/b/c/ -> a/b; /x -> "".
const char* GetParentPath(const CMyString& path);
const char* ReverseXorText(const CMyString& text, int key, CMyString& out);

void Crc16Modbus(unsigned char* low, unsigned char* high, const unsigned char* data, int count);
// Stores low and high byte at data[count], data[count+1]; returns &data[count+1].
unsigned char* AppendCrc16Modbus(unsigned char* data, int count);
int CheckCrc16Modbus(const unsigned char* data, int count);
