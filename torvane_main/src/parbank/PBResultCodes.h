// The result codes of write items: the "Code" of each item in a write reply. One set for the
// whole program, so that a code means the same in every type that reports it.
#pragma once

// Shared by every resource type and the write state machine.
constexpr int PB_RESULT_OK = 0;
constexpr int PB_RESULT_ACCESS = 1;       // access level too low
constexpr int PB_RESULT_VALUES = 2;       // values could not be parsed
constexpr int PB_RESULT_FAILED = 3;       // no values, refused dependent delete, or the operation failed
constexpr int PB_RESULT_CREATE = 4;       // NEW could not create, RESTORE could not fill the slot
constexpr int PB_RESULT_INDEX = 5;        // no valid instance at the index (RESTORE: slot not free)
constexpr int PB_RESULT_BADVERB = 6;      // a verb outside the known ones
constexpr int PB_RESULT_MISSING = 7;      // a value a new instance needs is missing
constexpr int PB_RESULT_BACKUP = 18;      // NEW or DELETE while a backup or template creation runs
constexpr int PB_RESULT_NOCALLBACK = 22;  // the type has no callback for the verb

// Reported by the types that name them.
constexpr int PB_RESULT_BAD_CONTENT = 6;      // FILERES: the uploaded content does not parse
constexpr int PB_RESULT_SCRIPT_ERROR = 6;     // APPLICATION: a script of the tree does not compile
constexpr int PB_RESULT_BAD_PASSWORD = 8;     // USER: password or digest of the wrong length
constexpr int PB_RESULT_BAD_NAME = 9;         // USER: name of the wrong length; APPLICATION, ALARM: empty signature
constexpr int PB_RESULT_UNKNOWN_CMD = 10;     // a command the type does not know, or refused
constexpr int PB_RESULT_NOT_STARTED = 11;     // APPLICATION: the run state could not be changed
constexpr int PB_RESULT_NOT_QUEUED = 11;      // RECIPIENT: the test mail could not be queued
constexpr int PB_RESULT_NO_FREE_SLOT = 12;    // USER: a RESTORE into a taken slot finds no free one
constexpr int PB_RESULT_NO_MEMORY = 12;       // the request's memory ran out
constexpr int PB_RESULT_NO_VALUES = 13;       // FILERES: an item without values; APPLICATION, ALARM: no signature
constexpr int PB_RESULT_UNRESOLVED = 13;      // LOGVIEWRES: a reference path that names no instance
constexpr int PB_RESULT_NO_UPLOAD = 14;       // FILERES: no uploaded file waits
constexpr int PB_RESULT_BAD_FILE_NAME = 15;   // FILERES: a file name that is refused or leaves its folder
constexpr int PB_RESULT_FILE_EXISTS = 16;     // FILERES: the target file exists already
constexpr int PB_RESULT_NAME_TAKEN = 17;      // USER: another user has the name
constexpr int PB_RESULT_TOO_LONG = 19;        // a text longer than its column holds
constexpr int PB_RESULT_NOT_WRITABLE = 21;    // a column only the controller itself writes
constexpr int PB_RESULT_NOT_IN_APP = 24;      // a reference outside the instance's application
constexpr int PB_RESULT_DECLARED = 25;        // a script declares the instance: it cannot be deleted
constexpr int PB_RESULT_IN_USE = 25;          // HOLIDAY: a schedule uses the calendar: it cannot be deleted
constexpr int PB_RESULT_BAD_DATES = 26;       // SCHEDULERULE: dates or times not valid or out of order
constexpr int PB_RESULT_MODBUS_MAPPED = 29;   // a Modbus map holds the instance: its shape stays
constexpr int PB_RESULT_PACKET_STORED = 39;   // FILERES: the module packet is stored already
