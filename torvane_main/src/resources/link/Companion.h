// COMPANION: the single settings row of the listening side of the companion link: whether this
// controller accepts companion connections, on which TCP port, and whether controllers that are
// not paired yet may pair (an invitation, closed by itself after an hour). Its commands start and
// stop the listener. The record itself is in CompanionRecords.h, where the listener reaches it.
#pragma once

#include "CompanionRecords.h"
#include "PBReqPutParser.h"

enum : int {
  COMPANION_I = 1, COMPANION_ACTIVE, COMPANION_STATUS, COMPANION_PORT, COMPANION_STARTPAGESETTING, COMPANION_CMD,
  COMPANION_WACCESS, COMPANION_CNT,
};
constexpr int COMPANION_INVITE_SECONDS = 3600;
constexpr int COMPANION_INVITE_RETRY_SECONDS = 60;

extern const ColumnDef Companion_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc Companion_Type;

int Companion_Init();  // defaults, registration, then the listener module; gives the type number
int Companion_PostInit();
// Applies one value to the record (Port, StartPageSetting, Active with its invitation deadline).
void Companion_Write(int index, const PutValue* value);
// Stores one value through an EDIT of the row and applies it: 1, or 0 (logged).
int Companion_SaveAndWrite(int index, int column, const void* value);
// Sends "{CMD COMPANION(1){Cmd="<word>";}}" to the own parameter bank as an internal service and
// gives the status; 400 also when the reply does not carry the item's code 0.
int Companion_SendCmd(const char* word, int timeoutSeconds);
// Once a second from the background loop: closes an invitation whose hour has passed.
void Companion_CheckInviteTimerTick();
