// The panel's log lines: after the common prefix a tab and a tag that repeats the level, so that
// the panel's lines can be picked out of the log by level at a glance.
#pragma once

#include "Log.h"

#define OPLOG_ERR(fmt, ...) TVLOG(3u, "\t<err>" fmt __VA_OPT__(, ) __VA_ARGS__)
#define OPLOG_INFO(fmt, ...) TVLOG(6u, "\t<nfo>" fmt __VA_OPT__(, ) __VA_ARGS__)
#define OPLOG_TMP3(fmt, ...) TVLOG(7u, "\t<tmp3>" fmt __VA_OPT__(, ) __VA_ARGS__)
#define OPLOG_DBG(fmt, ...) TVLOG(7u, "\t<dbg>" fmt __VA_OPT__(, ) __VA_ARGS__)
