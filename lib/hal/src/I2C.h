// Transfers on an I2C bus through the kernel's I2C_RDWR request, with a check of the error rate.
// Below a development root the bus may be a plain file: each transfer is then appended to it as
// one text line and succeeds, so that what the system sends stays visible.
#pragma once

#include <cstdint>

int I2C_Open(const char* device);
int I2C_Close(int fd);
// 0 ok, -1 failed. Addresses are 7-bit.
int I2C_Write(int fd, uint8_t address, const uint8_t* data, uint16_t length);
int I2C_Read(int fd, uint8_t address, uint8_t* buffer, uint16_t length);
int I2C_WriteByte(int fd, uint8_t address, uint8_t value);
int I2C_WriteWord(int fd, uint8_t address, uint16_t value);  // low byte first
int I2C_ReadByte(int fd, uint8_t address, uint8_t* buffer);
int I2C_ReadWord(int fd, uint8_t address, uint8_t* buffer);  // two bytes, as they come
// Error conditions (three or more failures among ten or more messages) counted since start.
int I2C_GetErrorConditions();
