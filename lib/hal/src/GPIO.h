// General-purpose I/O lines through the kernel's sysfs interface ("/sys/class/gpio").
#pragma once

// One line, owned by its user. A record starts closed (descriptor -1); descriptor 0 is a valid
// open file like any other.
struct GPIO {
  char valuePath[64] = "";  // "/sys/class/gpio/gpio%d/value", as the system names it
  int fd = -1;              // the value file, -1 when closed
  int number = -1;
};

// Exports the line when needed, sets its direction (1 out, 0 in) and opens its value file.
// Returns the value-file descriptor, or -1.
int GPIO_Open(GPIO* gpio, int number, int direction);
int GPIO_SetDirection(GPIO* gpio, int direction);
// 1 when the line reads "1", 0 otherwise, -1 when the record is not open.
int GPIO_Read(GPIO* gpio);
void GPIO_Write(GPIO* gpio, int value);
void GPIO_Toggle(GPIO* gpio);
void GPIO_Close(GPIO* gpio);
