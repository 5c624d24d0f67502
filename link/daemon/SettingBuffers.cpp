// The daemon's build of LnpSettingBuffer (link/LinkSettings.h): every text
// setting is kept with the others.
#include "link/LinkSettings.h"

char* LnpSettingBuffer(LnpTextKey, size_t*) { return nullptr; }
