// Background creation of a new bus unit's IO channels. The NEW request of the unit only sets the
// creation up; the thread below waits until that request has ended (the application motor serves
// one request at a time, so it could not serve ours before) and then sends one NEW of IOCHANNEL
// per value through the parameter bank, as the controller's own local client.
#include "IOUnitCreate.h"

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ChannelDeps.h"
#include "Deps.h"
#include "FileUtils.h"
#include "GfbiMotor.h"
#include "IOUnit.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "PBUtils.h"
#include "ThreadAttr.h"
#include "WatchDog.h"
#include "ZebcomMotor.h"

std::atomic<int> ioUnit_CreateRunning{0};
std::atomic<int> ioUnit_CreateUnit{0};
std::atomic<int> ioUnit_BackgroundStatus = 0;
std::atomic<int> ioUnit_BackgroundResult = 0;
std::atomic<int> ioUnit_Handover = 0;

namespace {

constexpr int ioUnitCreateTextSize = 4078;
constexpr int ioUnitCreateWatchdogSeconds = 240;
constexpr useconds_t ioUnitCreatePollUs = 100000;

char ioUnitCreate_Language[10] = "";
std::atomic<int> ioUnitCreate_StopRequest{0};
std::atomic<int> ioUnitCreate_ThreadStarted{0};
// Outlives the thread: the watchdog may still wait on it after the thread has ended.
sem_t ioUnit_CreateIOChannels_stopped;
PBUtils_Session ioUnitCreate_Session;
int ioUnitCreate_ClientNew(const char* language, const char* typeName, const char* assignments) {
  return PBUtils_CreateResource(&ioUnitCreate_Session, language, typeName, assignments);
}

int ioUnitCreate_ClientDelete(const char* language, const char* typeName, int index) {
  return PBUtils_DeleteResource(&ioUnitCreate_Session, language, typeName, index);
}

constexpr IOUnitDeps ioUnitCreate_RealDeps{ioUnitCreate_ClientNew, ioUnitCreate_ClientDelete};
IOUnitDeps ioUnitCreate_Deps = ioUnitCreate_RealDeps;

int ioUnitCreate_New(const char* typeName, const char* assignments) {
  return ioUnitCreate_Deps.create(ioUnitCreate_Language, typeName, assignments);
}

int ioUnitCreate_Delete(const char* typeName, int index) {
  return ioUnitCreate_Deps.remove(ioUnitCreate_Language, typeName, index);
}

// Kicks the watchdog; false (logged) when the system asked the thread to stop.
bool ioUnitCreate_KeepGoing(WatchDogEntry* wd) {
  WatchDog_Update(wd);
  if (!ioUnitCreate_StopRequest.load()) return true;
  TVLOG_ERROR("Interrupted by system STOP signal, exiting thread!");
  return false;
}

bool ioUnitCreate_IsFieldBus(int type) {
  return type == IOUNIT_TYPE_GFBI1 || type == IOUNIT_TYPE_GFBI2 || type == IOUNIT_TYPE_MODBUSTCP ||
         type == IOUNIT_TYPE_GFBI10;
}

// One NEW of IOCHANNEL per output, then per input. Field-bus values give the channels their
// identifiers ("<value>_<unit>"); modules leave them to be generated. Every value goes into the
// request text quoted and escaped, so a device's identifier cannot add assignments of its own.
int ioUnitCreate_Channels(const IOUnitRecord* u, int unit, WatchDogEntry* wd) {
  const bool fieldBus = ioUnitCreate_IsFieldBus(u->Type);
  if (!fieldBus && u->Type != IOUNIT_TYPE_ZEBCOM) return 1;
  for (int direction = 0; direction <= 1; direction++) {
    const int count = direction == 0 ? u->OutputCount : u->InputCount;
    for (int c = 0; c < count; c++) {
      char list[ioUnitCreateTextSize] = "";
      int rc = 0;
      if (fieldBus) {
        const char* ident = direction == 0 ? GFBI_Motor_GetDevParamIdent(u->GFBIMotor, u->GFBIDev, c)
                                           : GFBI_Motor_GetDevPublicIdent(u->GFBIMotor, u->GFBIDev, c);
        char name[ioUnitCreateTextSize];
        int n = snprintf(name, sizeof name, "%s_%d", ident ? ident : "", unit);
        if (n < 0) {
          TVLOG_ERROR("snprintf returned -1");
          return -1;
        }
        rc = n >= static_cast<int>(sizeof name) ? -1 : PBUtils_AddTextValue(list, sizeof list, "Identifier", name);
      }
      if (rc == 0) rc = PBUtils_AddIntValue(list, sizeof list, "ParentIOUnit", unit);
      if (rc == 0) rc = PBUtils_AddIntValue(list, sizeof list, "ConnectionIO", c);
      if (rc == 0) rc = PBUtils_AddIntValue(list, sizeof list, "Direction", direction);
      if (rc != 0) {
        TVLOG_ERROR("Name - value strings to long!");
        return -1;
      }
      if (ioUnitCreate_New("IOCHANNEL", list) < 1) {
        if (direction == 0)
          TVLOG_ERROR("Could not create an output IOChannel with ConnectioIO %d", c);
        else
          TVLOG_ERROR("Could not create an input IOChannel with ConnectioIO %d", c);
        return -1;
      }
    }
    if (!ioUnitCreate_KeepGoing(wd)) return -1;
  }
  return 1;
}

void* ioUnit_CreateIOChannels(void*) {
  ioUnit_CreateRunning = 1;
  ioUnitCreate_ThreadStarted = 1;
  TVLOG_INFO("IOUnit_CreateIOChannels thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  PBUtils_ClearSession(&ioUnitCreate_Session);
  ioUnit_BackgroundResult = 0;
  WatchDogEntry* wd = nullptr;
  int result = -1;
  bool cleanUp = true;
  int unit = ioUnit_CreateUnit.load();
  do {
    if (unit < 1 || !IOUnit_Get(unit)) {
      TVLOG_ERROR("Bad IOUnit index %d", unit);
      break;
    }
    if (sem_init(&ioUnit_CreateIOChannels_stopped, 0, 0) != 0) {
      TVLOG_ERROR("sem_init(ioUnit_CreateIOChannels_stopped) failed!: %s.", strerror(errno));
      break;
    }
    wd = WatchDog_Register("iounit_createchn", ioUnitCreateWatchdogSeconds, WATCHDOG_ACTION_EXIT,
                           IOUnit_Stop_CreateIOChannels, nullptr, &ioUnit_CreateIOChannels_stopped);
    if (!wd) {
      TVLOG_ERROR("Could not register a watch dog!");
      if (sem_destroy(&ioUnit_CreateIOChannels_stopped) != 0)
        TVLOG_ERROR("sem_destroy(ioUnit_CreateIOChannels_stopped) failed!: %s.", strerror(errno));
      break;
    }
    bool stopped = false;
    if (ioUnit_Handover) {
      TVLOG_INFO("Waiting for parent thread to release control");
      while (ioUnit_Handover && !stopped) {
        stopped = !ioUnitCreate_KeepGoing(wd);
        if (!stopped) usleep(ioUnitCreatePollUs);
      }
    }
    if (stopped) break;
    usleep(ioUnitCreatePollUs);
    // The NEW that made the unit failed after the thread started: nothing of ours to remove.
    unit = ioUnit_CreateUnit.load();
    if (unit < 1) {
      cleanUp = false;
      break;
    }
    const IOUnitRecord* u = IOUnit_Get(unit);
    if (!u) {
      TVLOG_ERROR("Bad IOUnit index %d", unit);
      break;
    }
    result = ioUnitCreate_Channels(u, unit, wd);
    if (result == 1) cleanUp = false;
  } while (false);
  if (cleanUp && unit > 0) {
    // The unit is no longer the one being created, or the DELETE would be refused for it.
    ioUnit_CreateUnit = 0;
    TVLOG_INFO("Deleting resource IOUnit(%d)", unit);
    int rc = ioUnitCreate_Delete("IOUNIT", unit);
    if (rc != 0) TVLOG_ERROR("Could not delete resource IOUnit(%d), error code %d", unit, rc);
  }
  if (result != 1) result = -1;
  ioUnit_BackgroundResult = result;
  ioUnit_CreateUnit = 0;
  if (wd) {
    if (sem_post(&ioUnit_CreateIOChannels_stopped) != 0)
      TVLOG_ERROR("sem_post(ioUnit_CreateIOChannels_stopped) failed!: %s", strerror(errno));
    WatchDog_UnRegister(&wd);
  }
  OpMenu_UpdateIsDirty();
  TVLOG_INFO("IOUnit_CreateIOChannels thread is stopped");
  ioUnit_CreateRunning = 0;
  ioUnit_BackgroundStatus = 0;
  return nullptr;
}

}  // namespace

int IOUnit_Stop_CreateIOChannels(void*) {
  ioUnitCreate_StopRequest = 1;
  return 0;
}

void IOUnit_SetDeps(const IOUnitDeps* deps) { ioUnitCreate_Deps = Deps_Merge(deps, ioUnitCreate_RealDeps); }

int ioUnit_StartCreateThread(int slot) {
  const char* language = PBAccess_GetLanguage();
  snprintf(ioUnitCreate_Language, sizeof ioUnitCreate_Language, "%s", language ? language : "");
  ioUnitCreate_StopRequest = 0;
  IOUnitRecord* u = IOUnit_Get(slot);
  if (!u) return -1;
  // The counts come from the attached device; a unit without one keeps what it has.
  if (ioUnitCreate_IsFieldBus(u->Type) && u->GFBIDev) {
    u->OutputCount = GFBI_Motor_GetDevParamCount(u->GFBIMotor, u->GFBIDev);
    u->InputCount = GFBI_Motor_GetDevPublicCount(u->GFBIMotor, u->GFBIDev);
  } else if (u->Type == IOUNIT_TYPE_ZEBCOM && u->ZEBCOMDev) {
    u->OutputCount = ZEBCOM_Motor_GetDevParamCount(u->ZEBCOMMotor, u->ZEBCOMDev);
    u->InputCount = ZEBCOM_Motor_GetDevPublicCount(u->ZEBCOMMotor, u->ZEBCOMDev);
  }
  ioUnitCreate_ThreadStarted = 0;
  if (Thread_Create(nullptr, -1, true, ioUnit_CreateIOChannels, nullptr) != 0) return -1;
  while (!ioUnitCreate_ThreadStarted.load()) usleep(100);
  return 0;
}
