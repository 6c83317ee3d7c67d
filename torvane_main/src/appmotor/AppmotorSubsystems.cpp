/*
 * Builds the call table's default contents and keeps a live copy that the motor calls through. The
 * X-macro list is expanded here into an initializer that takes the address of each global function
 * of the same name, in the same order as the members, so row and function always line up.
 * Appmotor_Sub starts as a copy of these defaults; anything may overwrite its rows, and
 * Appmotor_RestoreSubsystems copies all defaults back. Appmotor_SeamOf works the other way: it
 * finds which row's default equals a given function pointer, so hooks named in resource
 * descriptors can be routed through the replaceable row.
 */
#include "AppmotorSubsystems.h"

#include <type_traits>

#include "RestartLog.h"
#include "Alarm.h"
#include "AlarmGroup.h"
#include "Application.h"
#include "Channel.h"
#include "Connection.h"
#include "Curve.h"
#include "Event.h"
#include "ExtDevMail.h"
#include "FileRes.h"
#include "IOChannel.h"
#include "LogMail.h"
#include "LogView.h"
#include "BkgLoop.h"
#include "GfbiMotor.h"
#include "HAL_VB20.h"
#include "LogValue.h"
#include "I2C.h"
#include "MailQueueApi.h"
#include "MailQueuePending.h"
#include "Measure_VB20.h"
#include "ModbusPending.h"
#include "ModbusRegDef.h"
#include "ModbusTcp.h"
#include "PortalUpdate.h"
#include "OpMenuThreads.h"
#include "ParBank.h"
#include "PBReqReply.h"
#include "PBInterf.h"
#include "ResourcesPending.h"
#include "Schedule.h"
#include "VandoBaseMeasure.h"
#include "Session.h"
#include "User.h"
#include "ShareRequests.h"
#include "Network.h"
#include "SystemStat.h"
#include "UART.h"
#include "WatchDog.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {
// Each row expands to `&::name,`; the leading `::` makes the name resolve to the free function at
// global scope, and a signature that differs from the row's declared type fails to compile here.
#define APPMOTOR_SUBSYSTEM_OWN(ret, name, params) &::name,
// Aggregate initialization in list order; because the struct members come from the same list, the
// Nth address lands in the Nth member.
constexpr AppmotorSubsystems appmotorOwnSubsystems = {APPMOTOR_SUBSYSTEM_CALLS(APPMOTOR_SUBSYSTEM_OWN)};
#undef APPMOTOR_SUBSYSTEM_OWN
}  // namespace

// The live table, writable; it begins equal to the defaults and is the one the motor's code reads
// on each call.
AppmotorSubsystems Appmotor_Sub = appmotorOwnSubsystems;

// Whole-struct copy, so every replaced row goes back to its own function at once, not only the
// ones a caller remembers changing.
void Appmotor_RestoreSubsystems() { Appmotor_Sub = appmotorOwnSubsystems; }

template <typename F>
F AppmotorSubsystems::*Appmotor_SeamOf(F fn) {
  // A null hook has no row; the caller then gets null and Appmotor_Through falls back to the hook
  // itself.
  if (!fn) return nullptr;
// For each row, `if constexpr` compiles the comparison only when the row's type is exactly F, so
// rows of other signatures are skipped without a type error; the first row whose default equals fn
// is returned.
#define APPMOTOR_SUBSYSTEM_SEAM(ret, name, params)                                  \
  if constexpr (std::is_same_v<decltype(AppmotorSubsystems::name), F>) {             \
    if (appmotorOwnSubsystems.name == fn) return &AppmotorSubsystems::name;          \
  }
  // Expands to one such check per row of the list, in list order.
  APPMOTOR_SUBSYSTEM_CALLS(APPMOTOR_SUBSYSTEM_SEAM)
#undef APPMOTOR_SUBSYSTEM_SEAM
  return nullptr;
}
// Explicit instantiation is needed because the template body lives only in this file; this one
// serves write-back hooks, which take an int budget and return int.
template int (*AppmotorSubsystems::*Appmotor_SeamOf(int (*)(int)))(int);
// This one serves per-second hooks, which take nothing and return nothing; a hook of any other
// signature would fail to link.
template void (*AppmotorSubsystems::*Appmotor_SeamOf(void (*)()))();
