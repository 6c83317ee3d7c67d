// Functions of the resource types that the shared executors' reference-type switches and the
// dependent-delete table still call by name. The bank does not see the types' headers; these
// definitions reach it in the program's final link. They go away as the types describe their
// references and dependants to the bank themselves.
#pragma once

// Declares, without bodies, the entry points of the resource types in the few call shapes their
// callers use. Most take a resource index and the address of a PutRequestItem chain head. Others
// take a path cursor by address, a pair of indexes, a single index, or a reference with an
// out-parameter for its parent. Some add a reference type in front of the index. PutRequestItem
// and ResourceRef only appear behind pointers, so forward declarations are enough for them.
struct PutRequestItem;
struct ResourceRef;

// The chain is passed as the address of its head pointer, so the callee can change which item the
// caller's head points to as well as the items behind it. Most declarations below share this
// (index, chain) shape, so they can be called through one function-pointer type.
int Channel_AppendDependentDeletes(int index, PutRequestItem** chain);
// The cursor is taken by address, so the function can move the caller's read position past
// whatever it consumes. Apart from that position, the int result is all the caller gets back.
int Channel_ResolveTemplatePath(const char** cursor);
// Both arguments are plain indexes and nothing is written through a pointer, so the int result is
// the only output.
int Channel_IsInAppSubtree(int index, int appIndex);
// ref is read only through its const pointer, and parent is a separate object the callee can fill.
// The caller must supply storage for the result.
int Channel_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int LogValue_DeleteForChannel(int index, PutRequestItem** chain);
int LogValue_FindByPath(const char** cursor);
int LogValue_BelongsToApplication(int index, int appIndex);
int Alarm_DeleteForApplication(int index, PutRequestItem** chain);
int Alarm_DeleteForChannel(int index, PutRequestItem** chain);
int Alarm_FindByPath(const char** cursor);
int Alarm_BelongsToApplication(int index, int appIndex);
int Recipient_UnlinkMailHost(int index, PutRequestItem** chain);
int AlarmGroup_UnlinkAlarm(int index, PutRequestItem** chain);
int AlarmGroup_DeleteForApplication(int index, PutRequestItem** chain);
int AlarmGroup_UnlinkRecipient(int index, PutRequestItem** chain);
int AlarmGroup_FindByPath(const char** cursor);
int AlarmGroup_BelongsToApplication(int index, int appIndex);
int Curve_AppendDependentDeletes(int index, PutRequestItem** chain);
int Curve_ResolveTemplatePath(const char** cursor);
int Curve_IsInAppSubtree(int index, int appIndex);
int TimeSchedule_CollectForApp(int index, PutRequestItem** chain);
int TimeSchedule_FindByPath(const char** cursor);
int TimeSchedule_BelongsToApp(int index, int appIndex);
// A single index is the whole input here; unlike its neighbours it takes no chain, cursor or
// second index.
int TimeSchedule_CheckIndex(int index);
int LogView_DeleteForApplication(int index, PutRequestItem** chain);
int LogViewRcpt_DeleteForLogView(int index, PutRequestItem** chain);
int LogViewRcpt_DeleteForRecipient(int index, PutRequestItem** chain);
int LogViewRes_DeleteForLogView(int index, PutRequestItem** chain);
// The leading refType widens the (index, chain) shape. These functions cannot share a
// function-pointer type with the two-argument ones, so they need their own call form.
int LogViewRes_DeleteForResource(int refType, int index, PutRequestItem** chain);
int ScheduleRule_CollectForSchedule(int index, PutRequestItem** chain);
int ScheduleRule_FindByPath(const char** cursor);
int IOUnit_DeleteForShare(int index, PutRequestItem** chain);
int IOUnit_BelongsToApplication(int index, int appIndex);
int IOUnit_GetParent(const ResourceRef* ref, ResourceRef* parent);
int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain);
int IOChannel_DeleteForIOUnit(int index, PutRequestItem** chain);
int IOChannel_DeleteForShareRef(int index, PutRequestItem** chain);
int IOChannel_BelongsToApplication(int index, int appIndex);
int IOChannel_GetParent(const ResourceRef* ref, ResourceRef* parent);
int Connection_AppendDependentDeletes(int refType, int index, PutRequestItem** chain);
int ExtDevMail_UnlinkRecipient(int index, PutRequestItem** chain);
int ShareRef_DeleteByShare(int index, PutRequestItem** chain);
int ShareRef_DeleteByResource(int refType, int index, PutRequestItem** chain);
int ShareTemplate_DeleteIfLastUser(int index, PutRequestItem** chain);
int ShareAccept_DeleteByShare(int index, PutRequestItem** chain);
int Subscription_DeleteByShare(int index, PutRequestItem** chain);
int Share_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMap_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMap_ParseReference(const char** cursor);
int ModbusMap_IsInApplication(int index, int appIndex);
int ModbusMapObj_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMapObj_DeleteByMap(int index, PutRequestItem** chain);
int ModbusMapObj_DetachFromResource(int refType, int index, PutRequestItem** chain);
int Summary_DeleteForApplication(int index, PutRequestItem** chain);
int Summary_DeleteForParentSummary(int index, PutRequestItem** chain);
int Summary_ParseRefPath(const char** cursor);
int Summary_IsInApplication(int index, int appIndex);
int SummaryRow_DeleteForSummary(int index, PutRequestItem** chain);
int SummaryRow_DeleteForResource(int refType, int index, PutRequestItem** chain);
int SummaryRow_ParseRefPath(const char** cursor);
int Overview_DeleteForApplication(int index, PutRequestItem** chain);
int OverviewObject_DeleteForOverview(int index, PutRequestItem** chain);
int OverviewObject_DeleteForResource(int refType, int index, PutRequestItem** chain);
int OverviewObject_ParseRefPath(const char** cursor);
int ReferenceResource_DeleteForParent(int refType, int index, PutRequestItem** chain);
int ReferenceResource_DeleteForResource(int refType, int index, PutRequestItem** chain);
int ModbusRegDef_DeleteByIOUnit(int index, PutRequestItem** chain);
int Application_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int Application_IndexStatus(int index);
