// Receiver zone profile, feedback: the multi-zone receiver ("LMX2 AVR")
// reports a zone's tuner, media player, menus, source properties, power,
// audio and picture state. The entries send like the display's feedback
// senders (joins/FeedbackSenders.h: arguments, transmit lock, results) with
// the receiver's own join tables:
// - V2 (control system with a V2 symbol): containers IPID, 255, the zone and,
//   for most blocks, a block ID; the innermost ID picks the block's group;
// - V1 (control system without): one container, IPID, with innermost ID
//   zone, zone + 5 or zone + 10 by family;
// - OV (server-side and cloud hosts): no containers, join zone x 1000 + k.
// Zones are 1 to 5. A zone, line, item or source number out of range is
// refused with a line in the error log before the transmit lock is asked
// for. The daemon itself runs the display profile and calls none of these;
// the link SDK's host program does.
#pragma once
#include <cstdint>
#include <string>

#include "joins/FeedbackJoinMap.h"

// The fourteen entries, as rows of the receiver's feedback table.
enum class ZoneFeedback : uint8_t {
    Tuner,
    Search,
    NumberPad,
    Navigation,
    Menu,
    MenuItem,
    UserInput,
    Media,
    MetaData,
    Properties,
    ExSource,
    ExPower,
    ExAudio,
    ExPicture,
};

// The receiver table alone: what a property of the entry does for the zone
// on the join set. n is the line (meta data), item (menu items) or source
// number (properties), unchecked here. ipid is the device IPID.
FeedbackPlan PlanZoneFeedback(ZoneFeedback entry, JoinSet set, uint32_t property, int zone,
                              int n, uint32_t ipid);

// The entries' own checks before a send: 0, or -1 with the line they write
// to the error log (without line end). host 0 is the control system; 1 and 2
// the server-side hosts.
int CheckZoneFeedback(ZoneFeedback entry, uint32_t host, int zone, int n, std::string* line);

// value points to an unsigned 32-bit value (digital and analog properties)
// or to a NUL-terminated text (serial properties); the join type is not
// consulted. Results as the display's senders: 0 sent, -1 refused or not
// sent, else the packet builder's code.
int LumaroTunerFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                        int zone);
int LumaroSearchFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                         int zone);
int LumaroNumberPadFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                            const void* value, int zone);
int LumaroNavigationFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                             const void* value);
int LumaroMenuFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                       int zone);
int LumaroMediaFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                        int zone);
// Properties 202 and 203 are digital: text points to their 32-bit value.
int LumaroMetaDataFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* text,
                           int line, int zone);
int LumaroMenuItemFeedback(uint32_t host, uint32_t joinType, uint32_t property, int item,
                           const char* text, int zone);
int LumaroUserInputFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                            const char* text, int zone);
int LumaroPropertiesFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                             const void* value, int source, int zone);
int LumaroExSourceFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                           int zone);
int LumaroExPowerFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                          int zone);
int LumaroExAudioFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                          int zone);
int LumaroExPictureFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                            const void* value, int zone);
