// Property codes of the join layer: every join from a host becomes one code
// with a value, every event handler acts on one code and every feedback
// sender reports one. The codes, their families and their names are fixed;
// the gaps between families belong to no family.
#pragma once
#include <cstdint>

enum PropertyType : uint32_t {
    // alert
    ALERT_SUPPORTED = 0,
    ALERT_CODE = 1,
    ALERT_MESSAGE = 2,
    // audio
    VOLUME_UP = 10,
    VOLUME_DOWN = 11,
    VOLUME_LEVEL = 12,
    MUTE = 13,
    MUTE_TOGGLE = 14,
    DECODING_METHOD = 15,
    AUDIO_RESERVED_16 = 16,  // accepted by host feedback, reported as not supported
    // customization
    NAME = 30,
    ASSIGNED_TO = 31,
    LOCATION = 32,
    DEV_POSITION = 33,
    ROOM = 34,
    // help
    HELP_MESSAGE = 40,
    // lamp
    LAMP_COUNT = 45,
    LAMP_HOURS = 46,
    LAMP_HOURS_TEXT = 47,
    // network
    DHCP = 60,
    IP_ADDRESS = 61,
    SUBNET_MASK = 62,
    DEFAULT_GATEWAY = 63,
    DNS_SERVER = 64,
    MAC_ADDRESS = 65,
    HOST_NAME = 66,
    // picture
    IMAGE_MUTE = 70,
    AV_MUTE = 71,
    COLOR_UP = 72,
    COLOR_DOWN = 73,
    COLOR_LEVEL = 74,
    BRIGHTNESS_UP = 75,
    BRIGHTNESS_DOWN = 76,
    BRIGHTNESS_LEVEL = 77,
    CONTRAST_UP = 78,
    CONTRAST_DOWN = 79,
    CONTRAST_LEVEL = 80,
    SHARPNESS_UP = 81,
    SHARPNESS_DOWN = 82,
    SHARPNESS_LEVEL = 83,
    BACK_LIGHT_UP = 84,
    BACK_LIGHT_DOWN = 85,
    BACK_LIGHT_LEVEL = 86,
    FREEZE = 87,
    FREEZE_SUPPORTED = 88,
    IMAGE_MUTE_SUPPORTED = 89,
    AV_MUTE_SUPPORTED = 90,
    BACKLIGHT_SUPPORTED = 91,
    // power
    POWER = 100,
    POWER_STATUS = 101,
    COOLING_DOWN_PROG = 102,
    WARMING_UP_PROG = 103,
    COOLING_DOWN = 104,
    WARMING_UP = 105,
    // source
    SOURCE_COUNT = 115,
    SOURCE_SELECT = 116,
    SOURCE_SELECTED = 117,
    SOURCE_TYPE = 118,
    SELECTED_SOURCE_TYPE = 119,
    RESOLUTION = 120,
    PRESET_MODE = 121,
    SOURCE_NAME = 122,
    SOURCE_NAMING_SUPPORTED = 123,
    // user input
    USER_INPUT = 126,
    USER_INPUT_SELECTED = 128,
    CANCEL_USER_INPUT = 129,
    // status
    STATUS = 135,
    DEVICE_FW_VERSION = 136,
    LUMARO_FW_VERSION = 137,
    UPDATE_AVAILABLE = 138,
    TEMPERATURE = 139,
    DEVICE_ID = 140,
    GET_POWER_CONSUMPTION = 141,
    STATUS_RESERVED_142 = 142,  // accepted by host feedback, reported as not supported
    STATUS_RESERVED_143 = 143,
    // media
    PLAY = 160,
    PAUSE = 161,
    SKIP_FORWARD = 162,
    SKIP_REVERSE = 163,
    FAST_FORWARD = 164,
    FAST_REVERSE = 165,
    THUMBS_UP = 166,
    THUMBS_DOWN = 167,
    REPEAT_STATE_OFF = 168,
    REPEAT_STATE_TRACK = 169,
    REPEAT_STATE_ALL = 170,
    SHUFFLE_STATE_OFF = 171,
    SHUFFLE_STATE_TRACK = 172,
    SHUFFLE_STATE_ALBUM = 173,
    // menu
    MENU_HOME = 210,
    MENU_BACK = 211,
    MENU_SELECT_LIST_ITEM = 212,
    // navigation
    ARROW_UP = 230,
    ARROW_DOWN = 231,
    ARROW_LEFT = 232,
    ARROW_RIGHT = 233,
    SELECT_KEY = 234,
    CLEAR_KEY = 235,
    EXIT_KEY = 236,
    HOME_KEY = 237,
    MENU_KEY = 238,
    SEARCH_KEY = 239,
    // number pad
    KEYPAD_1 = 260,
    KEYPAD_2 = 261,
    KEYPAD_3 = 262,
    KEYPAD_4 = 263,
    KEYPAD_5 = 264,
    KEYPAD_6 = 265,
    KEYPAD_7 = 266,
    KEYPAD_8 = 267,
    KEYPAD_9 = 268,
    KEYPAD_0 = 269,
    KEYPAD_ENTER = 270,
    KEYPAD_CLEAR = 271,
    KEYPAD_DASH = 272,
    KEYPAD_POUND = 273,
    KEYPAD_ASTERISK = 274,
    KEYPAD_PERIOD = 275,
    // search
    LIST_SEARCH_INPUT = 300,
    CURRENT_SEARCH_METHOD = 301,
    // tuner
    TUNE_UP = 320,
    TUNE_UP_ALT_321 = 321,  // logged with the text of TUNE_UP
    PRESET_UP = 322,
    PRESET_DOWN = 323,
    CATEGORY_UP = 326,
    CATEGORY_DOWN = 327,
    BAND_SELECT = 328,
    FREQUENCY = 329,
};

enum class PropertyFamily {
    None,
    Alert,
    Audio,
    Customization,
    Help,
    Lamp,
    Network,
    Picture,
    Power,
    Source,
    UserInput,
    Status,
    Media,
    Search,
    Menu,
    Navigation,
    NumberPad,
    Tuner,
};

// The family a code belongs to by its range; None for the gaps.
PropertyFamily PropertyFamilyOf(uint32_t code);

// The name of a named code ("POWER"); nullptr for codes without a name.
const char* PropertyName(uint32_t code);

// How a join carries its value; the same numbers as the Lumanet packet kinds.
enum JoinKind : uint32_t {
    kJoinDigital = 0,
    kJoinAnalog = 1,
    kJoinSerial = 2,
};

// The three join numberings: V1 and V2 on the control-system link (V2 once
// the control system announced a V2 symbol), OV on server-side and cloud
// links (the display's own join numbers).
enum class JoinSet { V1, V2, OV };
