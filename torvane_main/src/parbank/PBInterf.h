// The parameter-bank socket server of the main program. The message itself and the client side
// are in PBInterfClient.h.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "PBInterfClient.h"

// Server (the main program) ----------------------------------------------------------------------

// Creates the socket (mode 0660), the request buffer and the thread's own events. The two event ids
// belong to the application motor's group: the first is posted when a request is waiting, the
// second when the server thread has ended on a fault or for idleness. 0, or -1.
int PBInterf_Init(int requestEvent, int failureEvent);
// Starts the joinable thread "pb_interface" (negative priority: ordinary scheduling).
int PBInterf_StartThread(int priority);
// The current request, header first, or null. Either out pointer may be null.
uint8_t* PBInterf_GetRequest(uint32_t* bodyLength, uint32_t* requestType);
// The connecting process of the current request (for the dispatcher's access checks). 0, or -1.
int PBInterf_GetRequestPeer(pid_t* pid, uid_t* uid);
// Called exactly once per request from the application motor. The body must stay valid until the
// next request arrives.
void PBInterf_SetReply(const char* body, uint32_t bodyLength, uint32_t status);
int PBInterf_Shutdown();
void PBInterf_PrintStat();
// How long a connected client may take to deliver its whole request before it is dropped, and how
// long a reply send may block (default 5000 ms). Tests shorten it.
void PBInterf_SetReceiveTimeout(int ms);
// How long the server thread waits for the motor's reply to a request before it answers the client
// with 408 (default 200 s, below the thread's 240 s watchdog). Tests shorten it.
void PBInterf_SetReplyTimeout(int ms);
// Called on the socket thread with each complete request (header first) just before it is handed
// to the motor, so that slow work the request will need is done off the motor. Null: nothing.
void PBInterf_SetPrepare(void (*prepare)(const uint8_t* request, uint32_t bodyLength, uint32_t type));
// Seams for tests; a null member or record restores the real one. The post hook receives the
// request and failure events (real: the application motor's event group), so that a harness can
// take the motor's place.
struct PBInterfDeps {
  int (*post)(int eventId) = nullptr;
};
void PBInterf_SetDeps(const PBInterfDeps* deps);
