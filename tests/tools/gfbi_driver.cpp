// Runs one field-bus exchange over Modbus TCP for the system tests: compiles a device
// definition, queues its read telegram on a motor thread whose transport is a Modbus TCP
// connection to 127.0.0.1:<port> (addresses 1..10, unit offset 100) and prints the outcome.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "GfbiDevDef.h"
#include "GfbiModbusTcp.h"
#include "GfbiMotorThread.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "ParserPrint.h"
#include "ResourcesConnect.h"
#include "Scope.h"
#include "ThreadAttr.h"
#include "Tokenizer.h"
#include "WatchDog.h"

namespace {
// The answer must be 9 bytes; its words at 3 and 5 become the public parameters Speed and Flow,
// printed below as Publics[0] and Publics[1].
const char* driverDef = R"(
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
  // Exit 2 without a port; any further argument makes the driver pause for a line on stdin between
  // the two rounds.
  if (argc < 2) return 2;
  int port = atoi(argv[1]);
  Resources_Connect();
  WatchDog_Run(getpid());
  Environment* env = Environment_Create(0);
  Environment_PushLocal(env, LocalEnvironment_Create(1));
  char msg[1024] = "";
  // Parser messages go into msg, so a failed compile can print them.
  ParserPrint_SetBufferSize(msg, sizeof msg);
  Tokenizer* tok = Tokenizer_CreateFromBuff("pump", driverDef, static_cast<int>(strlen(driverDef)));
  GFBI_DevDef* def = GFBI_DevDef_Parse(tok, env);
  Tokenizer_Destroy(tok);
  if (!def) {
    printf("compile failed: %s\n", msg);
    return 1;
  }
  GFBI_Device* d = GFBI_Device_Create(def);
  GFBI_ModbusTcp_InitSocketArray();
  GFBI_ModbusTcp* tcp = GFBI_ModbusTcp_Create();
  GFBI_MotorThread* t = GFBI_MotorThread_Create(0);
  GFBI_MotorThread_SetModbusTcpObject(t, tcp, 4);
  // The 4 passed here and to SetModbusTcpObject is the same 4 whose connection state is printed
  // each round.
  GFBI_MotorThread_ModbusTcpAddDefObject(t, 1, "127.0.0.1", port, 1, 10, 100, 4);
  // The connect result is printed before the motor thread runs.
  printf("connect=%d\n", GFBI_ModbusTcp_Connect_ID(1));
  pthread_t th;
  Thread_Create(&th, 0, true, GFBI_MotorThreadRun, t);
  GFBI_TelegramInst* inst = d->Telegrams[0];
  // Two rounds, so a test can compare an exchange with the server up and one after it was stopped.
  for (int round = 0; round < 2; round++) {
    GFBI_Telegram_MakeQuestion(inst, env);
    GFBI_MotorThread_AddTelegramToQQueue(t, inst);
    GFBI_MotorThread_NewDataInQQueue(t);
    // Waits up to 1000 × 10 ms = 10 s for the answer; on timeout it still goes on and prints
    // whatever status the telegram has.
    for (int i = 0; i < 1000 && GFBI_MotorThread_GetAQueueSize(t) < 1; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    GFBI_MotorThread_GetTelegramFromAQueue(t, 2);
    // Interpretation runs only on status 1; otherwise interpreted=0 and Speed and Flow print their
    // earlier values.
    int ok = inst->Status == 1 ? GFBI_Telegram_Interpret(inst, env) : 0;
    printf("status=%d interpreted=%d size=%d speed=%g flow=%g state=%d\n", inst->Status, ok,
           inst->ReceivedAnswerSize, d->Publics[0], d->Publics[1], GFBI_ModbusTcp_GetConnState(4));
    fflush(stdout);
    if (round == 0 && argc > 2) {  // the server is stopped between the rounds
      printf("waiting\n");
      fflush(stdout);
      char line[16];
      // End of stdin cuts the rounds short.
      if (!fgets(line, sizeof line, stdin)) break;
    }
  }
  GFBI_MotorThread_KillThread(t);
  // Up to 10 s for the thread to report status 0; stopped=1 only if it did.
  for (int i = 0; i < 1000 && GFBI_MotorThread_GetStatus(t) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  printf("stopped=%d\n", GFBI_MotorThread_GetStatus(t) == 0);
  // Queues are emptied before the definition object is removed and the thread destroyed.
  GFBI_MotorThread_EmptyAllQueues(t);
  GFBI_MotorThread_ModbusTcpRemoveDefObject(t, 1);
  GFBI_MotorThread_Destroy(&t);
  GFBI_Device_Destroy(&d);
  GFBI_DevDef_Destroy(def);
  return 0;
}
