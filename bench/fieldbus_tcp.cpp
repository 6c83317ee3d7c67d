// Telegrams per second of one field-bus motor over Modbus TCP: a motor with its worker thread and
// one connection to 127.0.0.1:<port> (addresses 1..10, unit offset 100), <devices> devices of one
// read telegram each, and the motor's two phases run back to back for <seconds>. Prints the good
// answers per second. Started by bench/fieldbus_tcp.py with a Modbus TCP server.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "GfbiModbusTcp.h"
#include "GfbiMotor.h"
#include "ResourcesConnect.h"
#include "WatchDog.h"

namespace {
const char* tcpDefinition = R"(
DEVICETYPE Pump NAMED "Pump" IS PARAMETER PUBLIC Speed : "Speed" ; Flow : "Flow" ; PRIVATE
BAUDRATE 9600 ;
CHECKSUM MODBUS SWAPPED ;
TELEGRAM Read NAMED "Read" IS
  QUESTION BYTE[0] := 5 ; DATA[1] := HEX(03) ; RWORD[2] := 0 ; RWORD[4] := 2 ;
  ANSWER SIZE 9 DATA[0] = HEX(05) ; DATA[1] = HEX(03) ; Speed := RWORD[3] ; Flow := RWORD[5] ;
  TIMEOUT 3000
END ;
END ;
)";
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s port [seconds] [devices]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const double seconds = argc > 2 ? atof(argv[2]) : 5;
  const int devices = argc > 3 ? atoi(argv[3]) : 8;
  Resources_Connect();
  WatchDog_Run(getpid());
  GFBI_ModbusTcp_InitSocketArray();
  void* motor = GFBI_Motor_CreateMain();
  void* def = GFBI_Motor_AddDefBuf(motor, tcpDefinition);
  if (!def || !GFBI_Motor_CreateModbusTcpObject(motor, 4) ||
      !GFBI_Motor_AddModbusTcpDefObject(motor, 1, "127.0.0.1", port, 1, 10, 100, 4) ||
      GFBI_ModbusTcp_Connect_ID(1) != 1) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::vector<void*> devs;
  for (int d = 0; d < devices; d++) {
    void* dev = GFBI_Motor_AddDev(motor, def, "IOUnit");
    GFBI_Motor_SetDevOnOff(motor, dev, 1);
    GFBI_Motor_SetDevTelegramValue(motor, dev, 0, 11, 1);
    devs.push_back(dev);
  }
  GFBI_Motor_SetPriority(motor, 0);
  if (!GFBI_Motor_Run(motor)) {
    fprintf(stderr, "worker did not start\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    GFBI_Motor_Update(motor, 1, 0);
    usleep(100);
  }
  GFBI_Motor_Update(motor, 1, 1);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long good = 0, sent = 0;
  for (void* dev : devs) {
    good += GFBI_Motor_GetDevStatus(motor, dev, 1);
    sent += GFBI_Motor_GetDevStatus(motor, dev, 0);
  }
  GFBI_Motor_Stop(motor);
  printf("fieldbus_tcp: %d devices, %.1f s: %ld exchanges, %ld good, %.0f telegrams/s\n", devices, elapsed, sent, good,
         static_cast<double>(good) / elapsed);
  GFBI_Motor_RemoveModbusTcpDefObject(motor, 1);
  return good > 0 ? 0 : 1;
}
