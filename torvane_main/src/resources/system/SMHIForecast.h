// The SMHIFORECAST resource type: the one weather-forecast client of the controller. It holds the
// settings of the forecast service, the state of the last download and the forecast values of the
// current hour and the next days, and gives the adjusted outdoor temperature to the forecast IO
// unit. The download runs in the background loop (SMHIForecastMotor.cpp) on its own copy of the
// record; the two meet only through a shared copy and a result copy, each under its own lock.
#pragma once

#include <cstdint>
#include <ctime>

struct ResourceTypeDesc;

constexpr uint32_t SMHIFORECAST_STRUCT_ID = 0x534d4849;
constexpr int SMHIFORECAST_TEXT_SIZE = 64;
constexpr int SMHIFORECAST_URL_SIZE = 1024;
constexpr int SMHIFORECAST_LOGTEXT_SIZE = 4096;

struct SMHIForecastRecord {
  uint32_t StructID;
  int32_t Active;
  int32_t Status;
  char Logtext[SMHIFORECAST_LOGTEXT_SIZE];
  char Key[SMHIFORECAST_TEXT_SIZE];  // stored (scrambled) form
  char CustomerID[SMHIFORECAST_TEXT_SIZE];
  char PrenID[SMHIFORECAST_TEXT_SIZE];
  char LocationID[SMHIFORECAST_TEXT_SIZE];
  char BuildingType[SMHIFORECAST_TEXT_SIZE];
  char ServiceName[SMHIFORECAST_TEXT_SIZE];
  char ServiceURL[SMHIFORECAST_URL_SIZE];
  int32_t UpdateInterv;
  int32_t UpdateOffs;
  int32_t LastUpdate;
  int32_t LastAttempt;
  int32_t UpdateNow;
  int32_t UpdateNowCounter;
  double OutdoorTemp;
  double AdjTemp;
  double EqvTemp;
  double ForecastTemp;
  double ForecastDay0Temp, ForecastDay1Temp, ForecastDay2Temp;
  int32_t ForecastOK;
  int32_t ForecastDay0TempOK, ForecastDay1TempOK, ForecastDay2TempOK;
  int32_t ComFail;
  int32_t ForecastCnt;
};

extern const ResourceTypeDesc SMHIForecast_Type;

// The base URL the service setting starts with.
extern const char SMHIFORECAST_DEFAULT_URL[];
// Where the brand is named, and the brand that opens the gate.
constexpr char SMHIFORECAST_LANG_EXCEPTIONS[] = "/usr/local/www/default/lang/lang_exceptions.json";

int SMHIForecast_Init();
// The step of each second on the application-motor thread.
void SMHIForecast_Update();
// The motor's side: the shared copy out, and a result in.
void SMHIForecast_CopyDataTo(SMHIForecastRecord* destination);
void SMHIForecast_UpdateDataFrom(const SMHIForecastRecord* source);
// The forecast IO unit: 1 for a known input channel (else 0 with the value -1); channel 0 of the
// outputs takes the measured outdoor temperature (1), any other channel stores nothing (0).
int SMHIForecast_GetIOValue(int channel, double* value);
int SMHIForecast_SetIOValue(int channel, double value);
// The key's stored form and back: reverse = 0 scrambles a written key, 1 gives the key of a stored
// form. Lengths are kept; the stored form holds no NUL, double quote or backslash that the key
// did not hold.
void SMHIForecast_ScrambleKey(const char* in, char* out, int size, int reverse);
// Reads the brand gate again from the language-exceptions file (post-initialisation).
void SMHIForecast_ReadVendorGate();

// Tests.
const SMHIForecastRecord* SMHIForecast_Record();
int SMHIForecast_GateOpen();
void SMHIForecast_ResetForTest();

// The forecast download (background loop).
int SMHIForecastMotor_Update();
void SMHIForecastMotor_ResetForTest();
// Parts of the motor that tests drive with their own times.
int SMHIForecastMotor_IsTimeForNewForecast(const SMHIForecastRecord* r, time_t now, int newOneNeeded);
int SMHIForecastMotor_CheckForecastFile(const char* path, SMHIForecastRecord* r);
int SMHIForecastMotor_IsCurrentEntryStale(time_t now);
int SMHIForecastMotor_FindCurrentEntry(time_t now);
void SMHIForecastMotor_ComputeValues(int found, SMHIForecastRecord* r);
int SMHIForecastMotor_EntryCount();
// Sends the write of LastUpdate after a completed download (the answer is not examined).
void SMHIForecastMotor_WriteLastUpdate(long lastUpdate);
// The update step with a given time (the background loop passes the wall clock).
int SMHIForecastMotor_Step(time_t now);
