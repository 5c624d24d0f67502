// The link SDK library's build of LnpSettingBuffer (link/LinkSettings.h):
// the device credential lives in the two buffers the library shows its host,
// which start as the built-in word. They are read and written under the
// settings' lock; nothing of them is ever logged.
#include "link/LinkSettings.h"

#define LNP_CREDENTIAL_BUFFER_SIZE 50

char g_szUser[LNP_CREDENTIAL_BUFFER_SIZE] = LNP_DEFAULT_DEV_CREDENTIAL;
char g_szPwd[LNP_CREDENTIAL_BUFFER_SIZE] = LNP_DEFAULT_DEV_CREDENTIAL;

char* LnpSettingBuffer(LnpTextKey key, size_t* size)
{
    *size = LNP_CREDENTIAL_BUFFER_SIZE;
    switch (key) {
    case eLNP_DEV_USER:
        return g_szUser;
    case eLNP_DEV_PASSWORD:
        return g_szPwd;
    default:
        return nullptr;
    }
}
