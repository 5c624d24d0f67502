// The device types the link stack presents to the control system.
#pragma once

#define LNP_DEVICE_TYPE_TABLE_SIZE 256
extern const char* LumaLMX2DevsTable[LNP_DEVICE_TYPE_TABLE_SIZE];
// 0 when the name is in the table (and becomes the connected type), else -1.
int Lumaro_SDK_Init(const char* name);
const char* Lumaro_ConnectedDev_Name();
void lnp_print_app_info();
