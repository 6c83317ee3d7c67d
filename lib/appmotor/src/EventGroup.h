// Event groups: one thread sleeps until any of up to 16 kinds of event has been posted and
// takes the occurrences one at a time, highest priority first. Groups (0..127) and events
// (0..127) are addressed by number. Groups and events are created and removed by their owners
// during start and stop; posting and waiting may come from any thread.
#pragma once

#include <ctime>

constexpr int EVENTGROUP_MAX_GROUPS = 128;
constexpr int EVENTGROUP_MAX_EVENTS = 128;
constexpr int EVENTGROUP_EVENTS_PER_GROUP = 16;

int EventGroup_Create();                       // group number, or -1
int EventGroup_Destroy(int group);             // 0 or -1; its events stay registered
int EventGroup_AddEvent(int group, int priority);  // event id, or -1; larger priority first
int EventGroup_RemoveEvent(int event);         // 0 or -1
int EventGroup_PostEvent(int event);           // 0 or -1; every post counts
int EventGroup_ClearEvent(int event);          // 0 or -1; drops the event's pending and deferred occurrences
int EventGroup_Wait(int group);                // id of the event taken, or -1
int EventGroup_TimedWait(int group, time_t seconds, long nanoseconds);  // -1 also on time-out

// Occurrences posted to the group and not yet taken (its semaphore's count), -1 for no group;
// quiet posts (below) count once the waiter has looked for its next event.
int EventGroup_PendingTotal(int group);

// Posts the event once the given milliseconds have passed, without blocking the caller: the
// occurrence joins the group at the first wait or take of the group's thread after it fell due (a
// wait ends for it). At most EVENTGROUP_MAX_DEFERRED per group are held; beyond that the post
// happens at once rather than being lost. 0 or -1.
constexpr int EVENTGROUP_MAX_DEFERRED = 16;
int EventGroup_PostEventAfter(int event, long milliseconds);
// Occurrences of one event posted and not yet taken, -1 for a bad event.
int EventGroup_PendingCount(int event);

// An event its group's thread has no use for while it sleeps: a post still counts and is taken in
// its turn, but does not wake a sleeping waiter; it joins the waking occurrences at the waiter's
// next wait or take (before the waiter goes to sleep). Set by the group's thread. 0 or -1.
int EventGroup_SetQuiet(int event, bool quiet);
