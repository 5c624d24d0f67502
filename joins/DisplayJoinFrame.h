// Display join frames: the eDATA message that carries one join to or from
// the display's controller on the serial line.
//
//   05 | length (u16, bytes after this field) | handle (u16) | Lumanet part
//
// The Lumanet part is a Lumanet packet without its ID byte. Join numbers are
// 1-based; the wire carries the number less one.
#pragma once
#include <cstddef>
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

// Display joins that other subsystems send (the device-cloud path).
constexpr uint32_t DISPLAY_JOIN_POWER_ON = 5;
constexpr uint32_t DISPLAY_JOIN_POWER_OFF = 6;
constexpr uint32_t DISPLAY_JOIN_VOLUME_LEVEL = 5012;
constexpr uint32_t DISPLAY_JOIN_SOURCE_BASE = 5069;  // + input number
constexpr uint32_t DISPLAY_JOIN_MUTE_ON = 5117;
constexpr uint32_t DISPLAY_JOIN_MUTE_OFF = 5118;

// The largest frame: a 262-byte Lumanet part behind the five header bytes.
constexpr size_t kDisplayJoinFrameMax = 267;
constexpr size_t kDisplayJoinPartMax = 262;

// Results of the builders and writers.
constexpr int kFrameOk = 0;
constexpr int kFrameJoinTooLarge = -1;
constexpr int kFrameNoDescriptorOrText = -2;
constexpr int kFrameJoinZero = -25;       // ERR_INVALID_JOIN_NUMBER
constexpr int kFramePartTooLarge = -26;   // Lumanet part of 263 bytes or more
constexpr int kFrameTextTooLong = -27;    // no form of the serial join fits the link

// Pure builders: write one frame into out (kDisplayJoinFrameMax bytes) and
// return its size, or a negative result above. They log nothing.
int BuildDigitalJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, uint32_t value);
int BuildAnalogJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, uint32_t value);
// extendedLength / maxExtendedSize: what the link agreed for long serials.
int BuildSerialJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, const char* text,
                         uint32_t length, uint32_t flags, bool extendedLength,
                         int maxExtendedSize);

// Writers (the daemon's build only).
// Event path: the frame carries the link's handle and goes to LumaroCallback.
// 0 also when no descriptor is given (nothing sent) for digital and analog.
int LumaroDigitalNetCmdToCom(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int LumaroAnalogNetCmdToCom(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int LumaroSerialNetCmdToCom(uint32_t join, const char* text, uint32_t length, uint32_t flags,
                            ACTIVE_SOCKET_DESC* desc);

// Device-cloud path: handle 0, handed to PYRACallback whatever the links do.
int PYRADigitalNetCmdToCom(uint32_t join, uint32_t value);
int PYRAAnalogNetCmdToCom(uint32_t join, uint32_t value);
