// The expansion-bus motor with its real master thread on ROOT/dev/ttymxc4, driven through
// standard input by the system tests: one line per command, one JSON line per answer.
//   zeb_driver DEFINITION SEGMENTS SEGMENT_MS [SERIAL ...]   (one device per serial; 0: any)
//   cycles K          K bus cycles, read and write in turn, each followed by the motor's update
//   dev D             the identity, status and values of device D
//   master            the master's counters
//   param D I VALUE   PARAMETER I of device D
//   quit
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EventGroup.h"
#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "UART.h"
#include "WatchDog.h"
#include "ZebcomMotor.h"

namespace {
const GfbiValueServices driverValues = {StringRes_Create,        StringRes_SetString,   StringRes_Free,
                                        ShowResDef_CreateFormat, ShowResDef_FreeFormat, ShowResDef_SetFormatDecimals,
                                        ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits,
                                        ShowResDef_StartFormatList, ShowResDef_AddFormatListItem, StringRes_GetString, ShowResDef_FormatValue};
int group, readyEvent, errorEvent;
int ready = 0, errors = 0;

void waitCycle() {
  int e = EventGroup_TimedWait(group, 3, 0);
  if (e == readyEvent) ready++;
  else if (e == errorEvent) errors++;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  WatchDog_Run(getpid());
  GFBI_SetValueServices(&driverValues);
  GFBI_InstallScriptKinds();
  ZEBCOM_SetFormatValue(ShowResDef_FormatValue);
  group = EventGroup_Create();
  readyEvent = EventGroup_AddEvent(group, 80);
  errorEvent = EventGroup_AddEvent(group, 81);
  UART* uart = UART_Create("/dev/ttymxc4");
  void* motor = ZEBCOM_Motor_CreateMain();
  void* def = ZEBCOM_Motor_AddDef(motor, argv[1]);
  if (!def) return 3;
  ZEBCOM_Motor_SetComUnit(motor, uart);
  ZEBCOM_Motor_SetComEvent(motor, &readyEvent, &errorEvent);
  ZEBCOM_Motor_SetUartSettings(motor, 460800, 8, 1, 0);
  ZEBCOM_Motor_SetNumberOfSegments(motor, atoi(argv[2]));
  ZEBCOM_Motor_SetSegmentLength(motor, atoi(argv[3]));
  ZEBCOM_Motor_CreateVerboseObject(motor, 4096);
  std::vector<void*> devs;
  for (int i = 4; i < argc; i++) {
    void* d = ZEBCOM_Motor_AddDev(motor);
    ZEBCOM_Motor_InitDev(motor, d, def, nullptr);
    unsigned long serial = strtoul(argv[i], nullptr, 0);
    if (serial) {
      ZEBCOM_Motor_SetDevSerialNo(motor, d, static_cast<uint32_t>(serial));
      ZEBCOM_Motor_SetDevPermanentSerial(motor, d, 1);
    }
    ZEBCOM_Motor_SetDevPermanentType(motor, d, 1);
    ZEBCOM_Motor_SetDevOnOff(motor, d, 1);
    devs.push_back(d);
  }
  ZEBCOM_Motor_SetPriority(motor, 0);
  if (ZEBCOM_Motor_Run(motor) != 1) return 4;
  for (int i = 0; i < 200 && !ZEBCOM_Motor_Is_Active(motor); i++) usleep(10000);
  printf("{\"started\":%d}\n", ZEBCOM_Motor_Is_Active(motor));

  char line[256];
  int turn = 0;
  while (fgets(line, sizeof line, stdin)) {
    int a = 0, b = 0;
    double v = 0;
    if (sscanf(line, "cycles %d", &a) == 1) {
      for (int k = 0; k < a; k++) {
        if (ZEBCOM_Motor_StartCycle(motor, turn) == 1) waitCycle();
        turn ^= 1;
        ZEBCOM_Motor_Update(motor);
      }
      printf("{\"ready\":%d,\"errors\":%d,\"unknown\":%d}\n", ready, errors,
             ZEBCOM_Motor_GetUnknownIdentityListSize(motor));
    } else if (sscanf(line, "dev %d", &a) == 1 && a >= 0 && a < static_cast<int>(devs.size())) {
      void* d = devs[a];
      double p0 = 0, p1 = 0;
      ZEBCOM_Motor_GetDevPublicVal(motor, d, 0, &p0);
      ZEBCOM_Motor_GetDevPublicVal(motor, d, 1, &p1);
      printf("{\"serial\":%u,\"csn\":%d,\"status\":%d,\"bound\":%d,\"transmitted\":%d,\"received\":%d,"
             "\"in1\":%g,\"in2\":%g}\n",
             static_cast<unsigned>(ZEBCOM_Motor_GetDevStatus(motor, d, 1)), ZEBCOM_Motor_GetDevStatus(motor, d, 2),
             ZEBCOM_Motor_GetDevStatus(motor, d, 22), ZEBCOM_Motor_GetDevStatus(motor, d, 26),
             ZEBCOM_Motor_GetDevStatus(motor, d, 13), ZEBCOM_Motor_GetDevStatus(motor, d, 15), p0, p1);
    } else if (strncmp(line, "master", 6) == 0) {
      auto s = [&](int code) { return ZEBCOM_Motor_GetMasterStatus(motor, code, 0); };
      printf("{\"transmitted\":%d,\"received\":%d,\"notReceived\":%d,\"badSegment\":%d,\"badSegmentTime\":%d,"
             "\"badCRC\":%d,\"errors\":%d,\"usedTelegrams\":%d,\"newTelegrams\":%d,\"freeTelegrams\":%d}\n",
             s(15), s(16), s(17), s(20), s(21), s(22), s(24), s(3), s(4), s(5));
    } else if (sscanf(line, "param %d %d %lf", &a, &b, &v) == 3 && a >= 0 && a < static_cast<int>(devs.size())) {
      printf("{\"set\":%d}\n", ZEBCOM_Motor_SetDevParamVal(motor, devs[a], b, v));
    } else if (strncmp(line, "quit", 4) == 0) {
      break;
    } else {
      printf("{\"error\":\"unknown command\"}\n");
    }
  }
  // Stopped as the communication motor stops it: the thread ends after the next write cycle.
  if (ZEBCOM_Motor_Stop(motor, 1) == 1) {
    for (int k = 0; k < 2 && ZEBCOM_Motor_Is_Active(motor); k++) {
      if (ZEBCOM_Motor_StartCycle(motor, turn) == 1) waitCycle();
      turn ^= 1;
    }
    for (int i = 0; i < 300 && ZEBCOM_Motor_Is_Active(motor); i++) usleep(10000);
  }
  ZEBCOM_Motor_Update(motor);
  int destroyed = ZEBCOM_Motor_Destroy(&motor);
  UART_Destroy(&uart);
  printf("{\"stopped\":%d}\n", destroyed);
  return destroyed == 1 ? 0 : 5;
}
