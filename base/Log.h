// Flag-file logging: a line is printed only while its flag file exists on the
// device. The flag is tested before every line, so logging can be switched on
// and off at run time by touching or removing the file.
#pragma once

#define LNP_DEBUG_FLAG "/root/lnp_debug"
#define LNP_DEBUG_ERROR_FLAG "/root/lnp_debug_error"

// True when the flag file (an absolute device path) exists.
bool FlagFileExists(const char* flagPath);

// printf to standard output when the flag file exists. The format must be a
// literal; a caller's text is always passed as an argument ("%s").
void LogIfFlag(const char* flagPath, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Information lines, guarded by /root/lnp_debug.
#define LnpLog(...) LogIfFlag(LNP_DEBUG_FLAG, __VA_ARGS__)
// Error lines, guarded by /root/lnp_debug_error.
#define LnpLogError(...) LogIfFlag(LNP_DEBUG_ERROR_FLAG, __VA_ARGS__)
