// The module upgrade motor: loads the firmware files of a packet into one module at a time
// through the module's bootloader, on the serial port of the module's bus, from a thread of
// its own ("expmodupgr_motor"). Run, Stop and the candidates' refresh run on the
// application-motor thread; the restore thread may Stop and wait.
//
// Bootloader frames share the expansion bus's frame layout: an 8-byte header (serial number
// u32, frame type u16, 0, data length u8), the data, and a CRC-16/MODBUS of everything before
// it, low byte first. Requests have the type 0xFF0F, answers 0xFF10.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct WatchDogEntry;

constexpr int EXPMODUPGRADEMOTOR_BLOCK = 128;
constexpr int EXPMODUPGRADEMOTOR_START_SIZE = 30;
constexpr int EXPMODUPGRADEMOTOR_ANSWER_SIZE = 19;
constexpr int EXPMODUPGRADEMOTOR_TIME_LIMIT = 300;  // seconds for a whole upgrade
constexpr uint16_t EXPMODUPGRADEMOTOR_REQUEST_TYPE = 0xFF0F;
constexpr uint16_t EXPMODUPGRADEMOTOR_ANSWER_TYPE = 0xFF10;
// What the modules' bootloaders take as the start of an upgrade: the setting
// "expmod.bootloader.startkey" of the root-only settings file (hexadecimal), this value without it.
constexpr uint32_t EXPMODUPGRADEMOTOR_START_KEY = 0x5A17C3E9;
uint32_t ExpModUpgradeMotor_StartKey();
// Block flags.
constexpr uint8_t EXPMODUPGRADEMOTOR_LAST_BLOCK = 1;
constexpr uint8_t EXPMODUPGRADEMOTOR_LAST_FILE = 2;

struct ExpModUpgradeOpenFile {
  std::atomic<int> Fd;  // 0: empty entry
  uint32_t Id;
  uint32_t Size;
  uint32_t Crc32;
};

struct ExpModUpgradeState {
  std::atomic<uint8_t> Running;
  std::atomic<int> ThreadActive;  // not 0 while the thread exists
  int StartTime;                  // monotonic seconds
  int DevType;
  int CandidateIndex;             // kept after the thread ended until a refresh takes the result
  int ComMotorIndex;
  int ComMotorType;
  std::atomic<int> BusPaused;
  int Baudrate;
  uint32_t SerialNumber;
  std::atomic<int> Status;
  WatchDogEntry* WatchDog;
  int Sequence;
  int Initialized;
  int PacketIndex;  // the packet whose file resource is marked in use meanwhile
};

int ExpModUpgradeMotor_Init();
// 1 started, 0 refused; outCode (may be null) 0, 1, 3, 5, 11 or 30.
int ExpModUpgradeMotor_Run(int candidateIndex, int force, int* outCode);
// 1 when a running upgrade was told to stop; outCode 0, 31 or 3.
int ExpModUpgradeMotor_Stop(int* outCode);
int ExpModUpgradeMotor_IsRunning();
void ExpModUpgradeMotor_WaitUntilDone();
ExpModUpgradeState* ExpModUpgradeMotor_GetState();
// Monotonic seconds as the motor and the candidates read them.
int ExpModUpgradeMotor_Now();
// The candidate's refresh took the result over: the state lets go of the candidate.
void ExpModUpgradeMotor_Release();

// ---- frames (the bootloader protocol) -----------------------------------------------------------
void ExpModUpgradeMotor_BuildStart(uint8_t out[EXPMODUPGRADEMOTOR_START_SIZE], uint32_t serial, uint16_t devType,
                                   uint32_t crc32, uint16_t fileId, uint32_t size);
// The block request of len (1..128) bytes: len + 18 bytes written.
int ExpModUpgradeMotor_BuildBlock(uint8_t* out, uint32_t serial, uint16_t devType, uint16_t fileId, uint8_t sequence,
                                  uint8_t flags, const uint8_t* data, int len);
// The first 16 bytes an answer to the command must have.
void ExpModUpgradeMotor_ExpectedAnswer(uint8_t out[16], uint8_t command, uint32_t serial, uint16_t devType,
                                       uint8_t sequence);
// The answer's result (0..3), or -1 when it is not the expected answer.
int ExpModUpgradeMotor_CheckAnswer(const uint8_t* answer, int length, const uint8_t expected[16]);

// ---- test seams ----------------------------------------------------------------------------------
// The motor counts in the time utilities' monotonic seconds. A null member or record restores the
// real function: the sleep (milliseconds), and how the bus is run again after an upgrade (the
// COMMOTOR RUN request through the parameter bank's socket; result 0 on success). Set them while
// no upgrade runs.
struct ExpModUpgradeMotorDeps {
  void (*sleepMs)(int ms) = nullptr;
  int (*runBus)(int comMotorIndex) = nullptr;
};
void ExpModUpgradeMotor_SetDeps(const ExpModUpgradeMotorDeps* deps);
