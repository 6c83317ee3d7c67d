// The SD card on "/mnt/backup/": mounted, writable, free space.
#pragma once

int SDCard_IsMounted();
int SDCard_IsWritable();
double SDCard_FreeSpace();  // bytes available; 0 when not mounted or unknown
