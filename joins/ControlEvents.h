// Control events: a property event from a host becomes the display join that
// carries it, sent as a display join frame with the handle of the link the
// join came from. Families the display does not have only log. Every handler
// returns 0. In the SDK library build (LINKSDK_BUILD) every handler only logs.
//
// host: HostType (0 control system, 1 server-side host, 2 cloud host);
// joinType: kJoinDigital / kJoinAnalog / kJoinSerial; value points to an
// unsigned 32-bit value, text to a NUL-terminated text.
#pragma once
#include <cstdint>

int LumaroAlertEvent(uint32_t host, uint32_t joinType, uint32_t property, const void* valueOrText);
int LumaroAudioEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value);
int LumaroCustomizationEvent(uint32_t host, uint32_t joinType, uint32_t property,
                             const char* text);
int LumaroHelpEvent(uint32_t host, uint32_t joinType, uint32_t property, uint32_t flags,
                    const char* text);
int LumaroPictureEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value);
int LumaroPowerEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value);
int LumaroSourceEvent(uint32_t host, uint32_t joinType, uint32_t property,
                      const void* valueOrText, uint32_t input);
int LumaroStatusEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value);
int LumaroNavigationEvent(uint32_t host, uint32_t joinType, uint32_t property,
                          const uint32_t* value);
int LumaroTunerEvent(uint32_t host, uint32_t joinType, uint32_t property,
                     const void* valueOrText, uint32_t zone);
int LumaroSearchEvent(uint32_t host, uint32_t joinType, uint32_t property,
                      const void* valueOrText, uint32_t zone);
int LumaroNumberPadEvent(uint32_t host, uint32_t joinType, uint32_t property,
                         const uint32_t* value, uint32_t zone);
int LumaroMenuEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value,
                    uint32_t zone);
int LumaroMenuItemEvent(uint32_t host, uint32_t joinType, uint32_t property, uint32_t item,
                        const uint32_t* value, uint32_t zone);
int LumaroMediaEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value,
                     uint32_t zone);
int LumaroUserInputEvent(uint32_t host, uint32_t joinType, uint32_t property,
                         const void* valueOrText, uint32_t zone);
int LumaroExAudioEvent(uint32_t host, uint32_t joinType, uint32_t property,
                       const uint32_t* value, uint32_t zone);
int LumaroExSourceEvent(uint32_t host, uint32_t joinType, uint32_t property,
                        const void* valueOrText, uint32_t source, uint32_t zone);
int LumaroExPowerEvent(uint32_t host, uint32_t joinType, uint32_t property,
                       const uint32_t* value, uint32_t zone);

// The help message to the control system is followed by a 500 ms pause on
// the link thread, which holds that link's transmit lock meanwhile. While
// the pause runs this gives the milliseconds left (else 0), so that feedback
// senders wait it out instead of dropping the display's feedback.
uint32_t ControlSysHelpPauseRemainingMs();
// Whether a help pause holds that link now: from before its sleep until the
// sleep returned, however late its thread wakes on a busy machine.
bool ControlSysHelpPauseInForce();
// How many help pauses have ended so far.
uint32_t ControlSysHelpPausesEnded();
