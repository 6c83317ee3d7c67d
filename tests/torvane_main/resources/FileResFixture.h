// A throw-away root with the parameter database and the file-resource type registered, fakes for
// the subsystems that parse file contents, and a small harness that runs one write item the way
// the write state machine does: verify, then the callback of its verb.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "DBInterf.h"
#include "FileRes.h"
#include "ResourceType.h"
#include "FileResInternal.h"
#include "FileUtils.h"
#include "LogCapture.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ParBankModules.h"
#include "Resources.h"
#include "TestDb.h"
#include "TestRoot.h"

// What the content parsers answer, and what they were asked.
struct FakeDeps {
  // The answers each fake gives back, readable and settable by any test before the code under test
  // runs. Reset() puts back these same starting values, so a change to one list must be made in
  // the other too.
  static inline int verify = 0, load = 1, findDef = 3, freeDef = 0, defUnused = 1;
  static inline int holidayParse = 1, holidayFind = 0, holidayUsed = 0, holidayDelete = 0;
  static inline int packetParse = 1, packetFind = 0, packetDelete = 0;
  static inline int templateRestore = 0, systemRestore = 0;
  // Each fake that logs appends one text here in call order, such as "verify 1" or "freeDef", for
  // tests to compare against the order they expect. The findDef, defUnused, holidayFind,
  // holidayUsed and packetFind fakes and both restore queries answer without a note.
  static inline std::vector<std::string> calls;

  // SetUp calls this first, so an answer set or a call noted by one test does not carry into the
  // next.
  static void Reset() {
    verify = 0, load = 1, findDef = 3, freeDef = 0, defUnused = 1;
    holidayParse = 1, holidayFind = 0, holidayUsed = 0, holidayDelete = 0;
    packetParse = 1, packetFind = 0, packetDelete = 0;
    templateRestore = 0, systemRestore = 0;
    calls.clear();
  }
  static void Note(const std::string& s) { calls.push_back(s); }
  // The table is built once, as a function-local static. Its lambdas capture nothing, so they
  // become plain function pointers. They read the static fields at call time, so a test may change
  // an answer after the table was installed. The entries fill FileResDeps positionally and must
  // stay in its field order.
  static const FileResDeps* Table() {
    static const FileResDeps t = {
        [](const char*, int mode) { return Note("verify " + std::to_string(mode)), verify; },
        [](const char*, int mode) { return Note("load " + std::to_string(mode)), load; },
        [](const char*) { return findDef; },
        [](int) { return Note("freeDef"), freeDef; },
        [](int) { return defUnused; },
        [](const char* p, int fr, int store, int isNew) {
          // Only the part after the last '/' is kept, then the three flags run together. For
          // example ".../files/a.xml" with fr 1, store 0, isNew 1 notes "holiday a.xml 101". A
          // path with no '/' gives npos + 1, which wraps to 0, so the whole path is kept.
          return Note("holiday " + std::string(p).substr(std::string(p).rfind('/') + 1) + " " + std::to_string(fr) +
                      std::to_string(store) + std::to_string(isNew)),
                 holidayParse;
        },
        [](const char*) { return holidayFind; },
        [](int) { return holidayUsed; },
        [](int) { return Note("holidayDelete"), holidayDelete; },
        [](int) { Note("refresh"); },
        [](const char*, int fr, int store, int force) {
          // The flags are noted without separators, so fr 0, store 1, force 0 notes "packet 010".
          return Note("packet " + std::to_string(fr) + std::to_string(store) + std::to_string(force)), packetParse;
        },
        [](int, int) { return packetFind; },
        [](int) { return Note("packetDelete"), packetDelete; },
        [] { return templateRestore; },
        [] { return systemRestore; },
    };
    return &t;
  }
};

using ItemValue = std::variant<int, std::string>;
using ItemValues = std::vector<std::pair<int, ItemValue>>;

class FileResFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUpload = "/usr/local/www/default/upload/upload.bin";
  static constexpr const char* kFiles = "/usr/local/www/default/files/";

  // The fakes and the changed module table are in place before Start(), so registration and
  // loading already see them. savedModules is the table TearDown puts back.
  void SetUp() override {
    FakeDeps::Reset();
    FileRes_SetDeps(FakeDeps::Table());
    // The verb policy asks the bank's module table whether a template restore runs.
    savedModules = ParBank_GetModules();
    ParBankModules modules = savedModules;
    modules.IsTemplateRestoreRunning = [] { return FakeDeps::templateRestore; };
    ParBank_SetModules(&modules);
    PBAccess_ClearSystemMode();
    PBAccess_SetContext(100, 0, "def", "admin");
    // An empty file where the parameter database is opened from; FilesOutside skips it by name.
    root.write("/usr/local/var/pbank.sqlite3", "");
    ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
    db = DBInterf_GetDb(DBINTERF_PARBANK);
    Start();
  }
  // The update thread is stopped before slots 1 through FILERES_MAX are freed. The fakes are
  // removed and the module table restored only after the database is closed.
  void TearDown() override {
    WaitThreadGone();
    for (int i = 1; i <= FILERES_MAX; i++) fileRes_Free(i);
    EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
    FileRes_SetDeps(nullptr);
    ParBank_SetModules(&savedModules);
  }
  ParBankModules savedModules{};

  // A program start on the present database: registration, table check, load.
  void Start() {
    // A thread left from an earlier start is stopped before the bank is reset and the type
    // registers again.
    WaitThreadGone();
    ParBank_Reset();
    ASSERT_EQ(FileRes_Init(), 0);
    ASSERT_EQ(FileRes_CheckTableHandler(), 0);
    ASSERT_EQ(FileRes_InitDataHandler(), 0);
    WaitThreadGone();  // tests run the upkeep's work themselves or start the thread anew
  }
  // Asks the thread to stop, then polls up to 500 times at 10 ms, about five seconds, and returns
  // even if the thread still runs.
  static void WaitThreadGone() {
    FileRes_StopUpdateThread(nullptr);
    for (int i = 0; i < 500 && FileRes_IsUpdateThreadRunning(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  PutRequestItem* Item(uint32_t verb, int index, const ItemValues& values) {
    // The item and its values live in the request pool, so they are invalid after the next
    // PBReqCommon_ResetPools.
    PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, index, verb, PB_ALLOC_POOL);
    for (const auto& [col, v] : values) {
      if (std::holds_alternative<int>(v))
        PBReqPutParser_AddIntValue(item, col, PB_ALLOC_POOL, std::get<int>(v));
      else
        PBReqPutParser_AddValueToRequest(item, col, PB_ALLOC_POOL, std::get<std::string>(v).c_str());
    }
    return item;
  }
  // Verify, then execute by verb; the item's code.
  int Run(PutRequestItem* item) {
    // Callbacks are attached before verifying, so the verb callbacks exist when execution starts.
    // code starts at -99 so that a verify which never writes it is visible.
    FileRes_SetCallbacks(item);
    int code = -99;
    ResourceType_VerifyItem(item, &code);
    if (code != 0) return code;
    // Indexed by Verb, so the order assumes verb numbers 0 to 6 run Edit, New, Delete, Cmd,
    // Restore, TemplateNew, TemplateEdit.
    PutCallback exec[] = {item->PutEdit, item->PutNew,     item->PutDelete,      item->PutCmd,
                          item->PutRestore, item->PutTemplateNew, item->PutTemplateEdit};
    if (!exec[item->Verb]) return PB_RESULT_NOCALLBACK;
    exec[item->Verb](item, &code);
    return code;
  }
  int Run(uint32_t verb, int index, const ItemValues& values) {
    // Resets the pools first, which invalidates any item from an earlier Run.
    PBReqCommon_ResetPools();
    return Run(Item(verb, index, values));
  }
  // NEW of an uploaded file; the new index, or minus the code.
  int Upload(int kind, const std::string& fileName, const std::string& content = "data",
             const std::string& name = "") {
    root.write(kUpload, content);
    PBReqCommon_ResetPools();
    // The name defaults to the first 31 characters of the file name. On success the item's Index
    // is returned, otherwise minus the code, so code 5 gives -5.
    PutRequestItem* item = Item(PB_VERB_NEW, 0,
                                {{FILERES_COL_NAME, name.empty() ? fileName.substr(0, 31) : name},
                                 {FILERES_COL_FILENAME, fileName},
                                 {FILERES_COL_TYPE, kind}});
    int code = Run(item);
    return code ? -code : item->Index;
  }

  std::string KindDir(int kind) const { return fileRes_GetBaseDir(kind); }
  std::string rows(const std::string& sql) {
    return TestDb_Rows(db, sql);
  }
  // Every file below the root that is not one of the fixture's own.
  std::vector<std::string> FilesOutside(const std::string& below) {
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string p = e.path().string();
        if (e.is_directory() && !e.is_symlink()) {
          walk(p);
        } else if (p.rfind(root.path(below), 0) != 0 && p.find("pbank.sqlite3") == std::string::npos &&
                   p.find("/tmp/log_") == std::string::npos && p.find("/tmp/made.tar.gz") == std::string::npos) {
          out.push_back(p.substr(root.dir().size()));
        }
      }
    };
    walk(root.dir());
    return out;
  }

  std::string Tar(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Builds the archive in a scratch file that FilesOutside ignores and returns its bytes.
    WriteTar("/tmp/made.tar.gz", entries);
    return root.read("/tmp/made.tar.gz");
  }
  // A gzip-compressed tar archive of (name, content) entries, written as given.
  void WriteTar(const std::string& abs, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Writing an empty file first makes the file and its directories exist under the root before
    // the archive is opened. Entry names are stored exactly as given, so a test can include names
    // such as "../x".
    root.write(abs, "");
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, root.path(abs).c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : entries) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_write_header(a, e);
      archive_write_data(a, content.data(), content.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }

  TestRoot root;
  LogCapture log;
  sqlite3* db = nullptr;
};
