// What the parts of the alarm-log module share among themselves (and with their tests).
#pragma once

// Calls the note-changed callback, when one is set, with 1.
void alarmlog_NotifyNoteChanged();
// The socket thread's entry; its argument is the starter's signal.
void* alarmlogCGI_ThreadEntry(void* arg);
// Tells the starter that a thread runs (running 1) or gave up (0).
void alarmlog_SignalStarted(void* arg, int running);
// While paused the update thread takes nothing from the ring (tests fill it first).
void alarmlogUpdate_SetPaused(bool paused);
// Largest page of the socket side (tests make it small to see paging).
void alarmlogCGI_SetMaxPageSize(int size);
