// Every call the application motor makes into another subsystem goes through one table, in the
// order in which the cycle uses them. The table starts out with the subsystems' own functions;
// tests put recording functions in their place to see what a pass does and in which order. The
// resource types' per-second work and write-backs are named in their descriptors (`.PerSecond`,
// `.WriteBack`), which say when they run; the motor calls each through its row here.
#pragma once

#include <cstdint>

// A forward declaration is enough because rows only pass UART pointers through.
struct UART;

// Each row is X(return type, function name, parenthesised parameter list). The list is expanded
// three times: into the struct's members below, into the default initializer that takes `&::name`
// for each row, and into Appmotor_SeamOf's lookup. Adding a row therefore needs a global function
// of exactly that name and signature, or the default initializer will not compile. Rows of shape
// int(int), such as the `_UpdateValuesToDb` ones, match write-back hooks and rows of shape void()
// match per-second hooks, so a descriptor naming one of those functions is routed through its row.
// The grouping comments inside the list are not part of the expansion.
#define APPMOTOR_SUBSYSTEM_CALLS(X)                                                        \
  /* requests and their replies */                                                          \
  X(uint8_t*, PBInterf_GetRequest, (uint32_t*, uint32_t*))                                  \
  X(int, User_LoginRequest, (uint8_t*, uint32_t, uint32_t))                                 \
  X(int, User_SessionRequest, (uint8_t*, uint32_t, uint32_t))                               \
  X(int, ParBank_WriteRequest, (uint8_t*, uint32_t, uint32_t))                              \
  X(int, ParBank_BackupRequest, (uint8_t*, uint32_t, uint32_t))                             \
  X(int, ParBank_RestoreEraseRequest, (uint8_t*, uint32_t, uint32_t))                       \
  X(int, ParBank_CheckTableRequest, (uint8_t*, uint32_t, uint32_t))                         \
  X(int, ParBank_PostInitRequest, (uint8_t*, uint32_t, uint32_t))                           \
  X(int, ParBank_RestoreRequest, (uint8_t*, uint32_t, uint32_t))                            \
  X(int, User_ServiceLoginRequest, (uint8_t*, uint32_t, uint32_t))                          \
  X(int, ModbusSlave_DataRequest, (uint8_t*, uint32_t, uint32_t))                           \
  X(int, ModbusSlave_ServeAccess, ())                                                       \
  X(int, ShareCom_ShareImportRequest, (uint8_t*, uint32_t, uint32_t))                       \
  X(int, ShareCom_ShareExportRequest, (uint8_t*, uint32_t, uint32_t))                       \
  X(int, ShareCom_SubscriptionExportRequest, (uint8_t*, uint32_t, uint32_t))                \
  X(int, ParBank_ReadRequest, (uint8_t*, uint32_t, uint32_t))                               \
  X(int, PBReqReply_ContinueDbReply, ())                                                    \
  X(int, PBReqReply_ContinueRamReply, ())                                                   \
  X(int, PBReqReply_Continue, ())                                                           \
  X(int, PBInterf_Shutdown, ())                                                             \
  X(int, PBInterf_Init, (int, int))                                                         \
  X(int, PBInterf_StartThread, (int))                                                       \
  X(int, ParBank_WriteRequestStep, ())                                                      \
  /* thread start-up */                                                                     \
  X(int, VandoBaseMeasure_Start, ())                                                        \
  X(int, VandoBaseMeasure_IsStarted, ())                                                    \
  X(int, HAL_GetStatus, ())                                                                 \
  X(void, System_SetErrorModeStatus, (int))                                                 \
  X(int, ComMotor_FindByType, (int))                                                        \
  X(int, ComMotor_SetInitialized, (int))                                                    \
  X(int, GFBI_Motor_SetComUnit, (void*, UART*))                                             \
  X(int, GFBI_Motor_SetPriority, (void*, int))                                              \
  X(int, ZEBCOM_Motor_SetComUnit, (void*, UART*))                                           \
  X(int, ZEBCOM_Motor_SetComEvent, (void*, int*, int*))                                     \
  X(int, ZEBCOM_Motor_SetPriority, (void*, int))                                            \
  X(int, ComMotor_SetDefaultSettingsFromDb, ())                                             \
  X(int, mqueue_api_lock_queue_control, ())                                                 \
  X(void, mqueue_api_resume_mailproc, ())                                                   \
  X(int, mqueue_api_unlock_queue_control, ())                                               \
  X(int, ZEBCOM_Motor_IsLeagalyDisabled, (void*))                                           \
  X(int, ZEBCOM_Motor_Is_Active, (void*))                                                   \
  X(int, PortalUpdateThread_Run, ())                                                        \
  X(int, BkgLoop_Run, ())                                                                   \
  X(int, OpMenu_Init, ())                                                                   \
  X(int, RestartLog_Update, ())                                                             \
  X(int, LogMail_StartQueueThread, ())                                                      \
  X(void, User_EnableLogin, ())                                                             \
  X(void, PBInterf_PrintStat, ())                                                           \
  X(int, ModbusSlave_StopRtuSlaveThread, (int))                                             \
  X(int, ModbusSlave_StopTcpSlaveThread, (int))                                             \
  /* the tick */                                                                            \
  X(void, SystemStat_Update, (int64_t, uint64_t, int64_t, int64_t, int64_t, int))           \
  X(void, User_SetSessionClock, (uint64_t))                                                 \
  X(void, Measure_RequestMeasure, (int))                                                    \
  /* the expansion bus */                                                                   \
  X(int, ZEBCOM_Motor_Update, (void*))                                                      \
  X(int, ZEBCOM_Motor_StartCycle, (void*, int))                                             \
  X(int, ZEBCOM_Motor_GetStartCycleStep, ())                                                \
  X(const int*, ZEBCOM_Master_GetTrace, ())                                                 \
  X(int, UART_GetTraceStep, ())                                                             \
  X(int, VandoBaseMeasure_SwitchOffOutputs, ())                                             \
  /* per-second work */                                                                     \
  X(void, IOChannel_UpdateMOTimers, ())                                                     \
  X(void, Channel_UpdateManualOverrides, ())                                                \
  X(int, IOChannel_GetActiveMOCount, ())                                                    \
  X(int, Channel_GetActiveManualOverrideCount, ())                                          \
  X(void, System_SetActiveMO, (int))                                                        \
  X(void, Connection_UpdateIOChannelSources, ())                                            \
  X(int, VandoBaseMeasure_OnInputsDone, ())                                                 \
  X(void*, ComMotor_GetMotor, (int))                                                        \
  X(int, GFBI_ModbusTcp_GetConnState, (int))                                                \
  X(int, GFBI_Motor_Update, (void*, int, int))                                              \
  X(void, TimeSchedule_Update, ())                                                          \
  X(void, Connection_TransferToChannels, ())                                                \
  X(void, SMHIForecast_Update, ())                                                          \
  X(void, Application_ComputeRunOrder, ())                                                  \
  X(void, Application_RunAll, ())                                                           \
  X(void, Alarm_Scan, (double (*)(int), int))                                               \
  X(int, Alarm_GetStatusCount, (int))                                                       \
  X(int, ZEBCOM_Master_IsErrorEventActive, ())                                              \
  X(void, AlarmGroup_UpdateAll, ())                                                         \
  X(void, Connection_TransferToIOChannels, ())                                              \
  X(void, Measure_RequestOutputs, ())                                                       \
  X(int, ModbusRegDef_Update, ())                                                           \
  X(int, IOUnit_UpdateStatusAll, ())                                                        \
  X(int, Measure_SetLed, (int, int))                                                        \
  X(void, ModbusTcp_UpdateStatus, ())                                                       \
  X(void, ComMotor_UpdateStatistics, ())                                                    \
  X(void, Channel_UpdateCycle, ())                                                          \
  X(void, LogView_Update, ())                                                               \
  X(int, Alarm_UpdateValuesToDb, (int))                                                     \
  X(int, Channel_UpdateValuesToDb, (int))                                                   \
  X(int, IOChannel_UpdateValuesToDb, (int))                                                 \
  X(int, LogValue_UpdateValuesToDb, (int))                                                  \
  X(int, LogViewRcpt_UpdateValuesToDb, (int))                                               \
  X(int, Curve_UpdateValuesToDb, (int))                                                     \
  X(int, TimeSchedule_UpdateValuesToDb, (int))                                              \
  X(int, ScheduleRule_UpdateValuesToDb, (int))                                              \
  X(int, IOUnit_UpdateValuesToDb, (int))                                                    \
  X(int, ShowResDef_UpdateValuesToDb, (int))                                                \
  X(void, ExtDevMail_Update, ())                                                            \
  X(void, PortaUpdateThread_SyncRegs, ())                                                   \
  X(int, BkgLoop_SyncFromSystem, ())                                                        \
  X(int, SensorTypeDef_IsDirMissing, ())                                                    \
  X(int, Event_IsActive, (int))                                                             \
  X(int, Event_SetActive, (int))                                                            \
  X(int, Event_SetInactive, (int))                                                          \
  X(void, User_ExpireSessions, ())                                                          \
  X(int, System_TakeNotesChangedFlag, ())                                                   \
  X(void, User_UpdateUnreadNotes, ())                                                       \
  X(void, FileRes_UpdateSymbolLibs, ())                                                     \
  /* the hardware check */                                                                  \
  X(int, I2C_GetErrorConditions, ())                                                        \
  X(int, VandoBaseMeasure_GetHwErrors, ())                                                  \
  X(int, Measure_TakeLinkTrouble, ())                                                       \
  X(void, WatchDog_RequestReboot, ())

// One function pointer per row, named after the function it defaults to. Being a plain aggregate,
// it can be brace-initialized from the expanded list and copied whole, which is how the defaults
// are restored. Callers in the motor take a reference to Appmotor_Sub and read the row at the
// moment of each call, so a row replaced between two calls is seen by the second.
struct AppmotorSubsystems {
// For example the row X(int, User_LoginRequest, (uint8_t*, uint32_t, uint32_t)) becomes the member
// `int (*User_LoginRequest)(uint8_t*, uint32_t, uint32_t);`; the parentheses around `*name` make
// it a pointer to function rather than a function returning a pointer.
#define APPMOTOR_SUBSYSTEM_MEMBER(ret, name, params) ret(*name) params;
  APPMOTOR_SUBSYSTEM_CALLS(APPMOTOR_SUBSYSTEM_MEMBER)
#undef APPMOTOR_SUBSYSTEM_MEMBER
};

// The table every call in a pass goes through. Replacing a row changes what all later calls
// through it do, until Appmotor_RestoreSubsystems or another assignment puts something else there.
// Rows are plain pointers and are called without a null check, so a row left null would be called
// as null.
extern AppmotorSubsystems Appmotor_Sub;
// Puts every subsystem's own function back into the table.
void Appmotor_RestoreSubsystems();

// The row of the table whose own function is fn, or null: the work the resource types name in
// their descriptors (write-backs) goes through its row where it has one, so that the table stays
// the one place where a pass's calls can be replaced.
template <typename F>
F AppmotorSubsystems::*Appmotor_SeamOf(F fn);
// The function a hook is called through now: its row's, or the hook itself without a row.
template <typename F>
F Appmotor_Through(F AppmotorSubsystems::*seam, F fn) {
  // With a row, the current contents of that row are called, so a replacement in Appmotor_Sub
  // takes effect even for descriptor hooks. Without one (seam null), the hook is called directly
  // and cannot be replaced through the table. Example: if a write-back's Run were
  // &::Curve_UpdateValuesToDb, Appmotor_SeamOf would give
  // &AppmotorSubsystems::Curve_UpdateValuesToDb and this would return
  // Appmotor_Sub.Curve_UpdateValuesToDb, whatever it holds now.
  return seam ? Appmotor_Sub.*seam : fn;
}
