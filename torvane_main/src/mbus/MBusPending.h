// The M-Bus tools' start-up files.
#pragma once

void MBus_Tools_Init();

// The M-Bus commissioning tools as the communication motors start them: each takes the COMMOTOR
// index of the serial port whose M-Bus context it uses.
int MBus_Tools_ScanPrimary(int commotor, long baudrate, unsigned char timeoutFactor, int startAddress,
                           int stopAddress, unsigned char probeTimeoutFactor, int probeAfter);
int MBus_Tools_ScanSecondary(int commotor, long baudrate, unsigned char timeoutFactor, int addressStartPosition,
                             const char* addressMask, unsigned char probeTimeoutFactor, int probeAfter);
int MBus_Tools_Probe(int commotor, long baudrate, unsigned char timeoutFactor, const char* address);
int MBus_Tools_SwitchBaudrate(int commotor, long baudrate, unsigned char timeoutFactor, const char* address,
                              long newBaudrate, unsigned char probeTimeoutFactor, int probeAfter);
int MBus_Tools_SetPrimaryAddress(int commotor, long baudrate, unsigned char timeoutFactor, const char* address,
                                 int newAddress, unsigned char probeTimeoutFactor, int probeAfter);
int MBus_Tools_Stop(int commotor);
int MBus_Tools_Clear_Result(int commotor);
