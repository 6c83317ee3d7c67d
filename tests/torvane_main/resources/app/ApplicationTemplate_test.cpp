#include <cstring>
#include <string>
#include <vector>

#include "AppTest.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "LangRes.h"
#include "ParBankModules.h"
#include "ResourceType.h"

namespace {

// Plant (a main application) with its sub-application Pump, and Site, below which a template of
// Plant is restored.
class AppTemplateTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    System_ResetJobState();
    saved = ParBank_GetModules();
    ParBankModules m = saved;
    m.IsTemplateRestoreRunning = System_IsTemplateRestoreRunning;
    ParBank_SetModules(&m);
    plant = newApp(1, "Plant");
    pump = newApp(plant, "Pump");
    site = newApp(1, "Site");
  }
  void TearDown() override {
    System_ResetJobState();
    ParBank_SetModules(&saved);
    AppFixture::TearDown();
  }
  // A template restore below Site, of which root is the application made from the template's root.
  void restoring(int root) {
    SystemJobState& st = System_JobState();
    st.RestoreActive = 1;
    st.TemplateRestore = 1;
    st.TemplateParentAppIndex = site;
    st.TemplateRootAppIndex = root;
  }
  std::string print(int app, int root) {
    char out[512];
    int n = Application_PrintTemplatePath(app, root, out, sizeof out);
    return n < 0 ? std::to_string(n) : std::string(out, static_cast<size_t>(n));
  }
  ParBankModules saved{};
  int plant = 0, pump = 0, site = 0;
};

TEST_F(AppTemplateTest, PathsArePrintedRelativeToTheTemplateRoot) {
  EXPECT_EQ(print(plant, plant), "\"TEMPLATE_ROOT(Plant)\"");
  EXPECT_EQ(print(pump, plant), "\"TEMPLATE_ROOT(Plant).APPLICATION(Pump)\"");
  EXPECT_EQ(print(site, plant), "-2");  // outside the template
  EXPECT_EQ(print(99, plant), "-2");

  char dir[64];
  EXPECT_EQ(Application_GetDirPath(pump, dir, sizeof dir), 11);
  EXPECT_STREQ(dir, "Plant/Pump/");
  EXPECT_EQ(Application_GetDirPath(1, dir, sizeof dir), -1);
  EXPECT_EQ(Application_GetDirPath(pump, dir, 11), -1);  // does not fit
  EXPECT_EQ(Application_GetTemplateDirPath(pump, plant, dir, sizeof dir), 26);
  EXPECT_STREQ(dir, "TEMPLATE_ROOT(Plant)/Pump/");
  // Identifiers become folders: one that could leave its folder gives no path.
  for (const char* bad : {"..", "a/b", "x\"y"}) {
    snprintf(app(pump)->Identifier, sizeof app(pump)->Identifier, "%s", bad);
    EXPECT_EQ(Application_GetDirPath(pump, dir, sizeof dir), -1) << bad;
    EXPECT_EQ(Application_GetTemplateDirPath(pump, plant, dir, sizeof dir), -1) << bad;
  }
  // In a path the identifier stays inside its quoted text; a path that does not fit its room is
  // an error, written no further than the room (a heap block of exactly that size).
  EXPECT_EQ(print(pump, plant), R"p("TEMPLATE_ROOT(Plant).APPLICATION(x\"y)")p");
  for (size_t room : {size_t{1}, size_t{20}, size_t{40}, size_t{41}}) {
    std::vector<char> out(room);
    EXPECT_EQ(Application_PrintTemplatePath(pump, plant, out.data(), room), room == 41 ? 40 : -1) << room;
  }
}

TEST_F(AppTemplateTest, PathsResolveAgainstTheRestoredTree) {
  restoring(plant);  // as if Plant had been made from the template
  struct Case {
    const char* path;
    int expected;
    const char* rest;
  };
  const std::vector<Case> cases = {
      {"TEMPLATE_ROOT_PARENT", site, ""},
      {"TEMPLATE_ROOT(Old)", plant, ""},
      {"TEMPLATE_ROOT(Old).APPLICATION(Pump)", pump, ""},
      {"TEMPLATE_ROOT(Old).APPLICATION(Pump).CHANNEL(C)", pump, "CHANNEL(C)"},
      {"TEMPLATE_ROOT(Old).CURVE(H)", plant, "CURVE(H)"},
      {"TEMPLATE_ROOT(Old).APPLICATION(Nope)", -1, nullptr},
      {"TEMPLATE_ROOT(Old).APPLICATION(Pump", -1, nullptr},
      {"TEMPLATE_ROOT(Old)x", -1, nullptr},
      {"TEMPLATE_ROOTS(Old)", -1, nullptr},
      {"PLANT(Old)", -1, nullptr},
  };
  for (const Case& c : cases) {
    const char* cursor = c.path;
    EXPECT_EQ(Application_ResolveTemplatePath(&cursor), c.expected) << c.path;
    if (c.rest) {
      EXPECT_STREQ(cursor, c.rest) << c.path;
    }
  }
  // Without a root made yet only the parent resolves; without a parent nothing does.
  System_JobState().TemplateRootAppIndex = -1;
  const char* cursor = "TEMPLATE_ROOT(Old)";
  EXPECT_EQ(Application_ResolveTemplatePath(&cursor), -1);
  System_JobState().TemplateParentAppIndex = -1;
  cursor = "TEMPLATE_ROOT_PARENT";
  EXPECT_EQ(Application_ResolveTemplatePath(&cursor), -1);
}

TEST_F(AppTemplateTest, TemplateFormOfTheRowsNamesParentsByPathAndStartsStopped) {
  SystemJobState& st = System_JobState();
  st.BackupMask = BACKUP_MASK_TEMPLATE;
  st.TemplateAppIndex = plant;
  auto body = [&](int index) {
    std::string buf(16384, '\0');
    int length = 0;
    EXPECT_EQ(ResourceType_BackupPrint(&Application_Type, index, static_cast<int>(buf.size()), buf.data(), &length), 0);
    return std::string(buf.c_str());
  };
  std::string root = body(plant);
  EXPECT_NE(root.find("Identifier=\"TEMPLATE_ROOT(Plant)\";\nParentApp=\"TEMPLATE_ROOT_PARENT\";\n"), std::string::npos)
      << root;
  EXPECT_NE(root.find("ScriptFileRes=0;\nGraphFileRes=0;\nScriptType=1;\nActivate=0;\n"), std::string::npos) << root;
  std::string child = body(pump);
  EXPECT_NE(child.find("Identifier=\"Pump\";\nParentApp=\"TEMPLATE_ROOT(Plant)\";\n"), std::string::npos) << child;
  // The second stage carries the root's name in the request's language.
  st.BackupMask = BACKUP_MASK_STAGE2_FIRST;
  EXPECT_EQ(body(plant), "Name=\"Plant\";\n");
}

TEST_F(AppTemplateTest, RestoredRootGetsAFreshIdentifierAndTheNameAskedFor) {
  restoring(-1);
  System_SetTemplateNewAppName("Copy");
  auto codes = write(
      "TEMPLATE_NEW APPLICATION{Identifier=\"TEMPLATE_ROOT(Plant)\";ParentApp=\"TEMPLATE_ROOT_PARENT\";ScriptFileRes=0;"
      "GraphFileRes=0;ScriptType=1;Activate=0;AccessLevel=50;NAME{\"en\"=\"Plant\";}}");
  ASSERT_EQ(codes, std::vector<int>{0});
  int root = lastNew;
  ASSERT_NE(app(root), nullptr);
  EXPECT_EQ(System_GetTemplateRootAppIndex(), root);
  EXPECT_EQ(app(root)->ParentApp, site);
  EXPECT_EQ(std::string(app(root)->Identifier), "App" + std::to_string(root));
  codes = write(
      "TEMPLATE_NEW APPLICATION{Identifier=\"Pump\";ParentApp=\"TEMPLATE_ROOT(Plant)\";ScriptFileRes=0;"
      "GraphFileRes=0;ScriptType=1;Activate=0;AccessLevel=50;NAME{\"en\"=\"Pump\";}}");
  ASSERT_EQ(codes, std::vector<int>{0});
  EXPECT_EQ(app(lastNew)->ParentApp, root);
  EXPECT_EQ(System_GetTemplateRootAppIndex(), root);  // only the root registers itself
  ASSERT_EQ(write("TEMPLATE_EDIT APPLICATION(\"TEMPLATE_ROOT(Plant)\"){Name=\"Plant\";}"), std::vector<int>{0});
  char name[64];
  Application_GetApplicationName(root, name, sizeof name, "en");
  EXPECT_STREQ(name, "Copy");
  // Template items come only while a template restore runs.
  System_JobState().TemplateRestore = 0;
  EXPECT_NE(write("TEMPLATE_EDIT APPLICATION(\"TEMPLATE_ROOT(Plant)\"){Name=\"Plant\";}"), std::vector<int>{0});
}

// A template item names its application by path, every other item by index: each form is
// refused where it does not belong, as is a path that does not resolve whole.
TEST_F(AppTemplateTest, TemplateEditTakesAPathAndOtherVerbsAnIndex) {
  restoring(-1);
  System_SetTemplateNewAppName("Copy");
  ASSERT_EQ(write("TEMPLATE_NEW APPLICATION{Identifier=\"TEMPLATE_ROOT(Plant)\";ParentApp=\"TEMPLATE_ROOT_PARENT\";"
                  "ScriptFileRes=0;GraphFileRes=0;ScriptType=1;Activate=0;AccessLevel=50;NAME{\"en\"=\"Plant\";}}"),
            std::vector<int>{0});
  const std::string root = std::to_string(lastNew);
  const std::string p = "TEMPLATE_ROOT(Plant)";
  struct Case {
    std::string Body;
    int Code;
  } cases[] = {
      {"TEMPLATE_EDIT APPLICATION(\"" + p + "\"){Name=\"x\";}", 0},
      {"TEMPLATE_EDIT APPLICATION(" + root + "){Name=\"x\";}", PB_RESULT_INDEX},
      {"TEMPLATE_EDIT APPLICATION(\"" + p + ".APPLICATION(Nope)\"){Name=\"x\";}", PB_RESULT_INDEX},
      {"TEMPLATE_EDIT APPLICATION(\"" + p + "\"{Name=\"x\";}", PB_RESULT_INDEX},
      {"EDIT APPLICATION(\"" + p + "\"){AccessLevel=50;}", PB_RESULT_INDEX},
      {"DELETE APPLICATION(\"" + p + "\");", PB_RESULT_INDEX},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.Body), std::vector<int>{c.Code}) << c.Body;
  // Outside a template restore no path resolves.
  System_JobState().TemplateRestore = 0;
  System_JobState().TemplateParentAppIndex = -1;
  EXPECT_EQ(write("EDIT APPLICATION(\"" + p + "\"){AccessLevel=50;}"), std::vector<int>{PB_RESULT_INDEX});
}

TEST_F(AppTemplateTest, AFailedTemplateNewLeavesNoApplicationAndNoRootBehind) {
  restoring(-1);
  const std::string before = rows("SELECT i, Identifier FROM APPLICATION ORDER BY i");
  // The script block names no file the template holds: the file cannot be made, nor the application.
  auto codes = write(
      "TEMPLATE_NEW APPLICATION{Identifier=\"TEMPLATE_ROOT(Plant)\";ParentApp=\"TEMPLATE_ROOT_PARENT\";"
      "ScriptFileRes={\"FILERES\"[\"Name\"=\"p\";\"Description\"=\"\";\"Type\"=0;\"FileName\"=\"TEMPLATE_ROOT(Plant)/p.ups\";"
      "\"FileNameOffset\"=21;]};GraphFileRes=0;ScriptType=1;Activate=0;AccessLevel=50;NAME{\"en\"=\"Plant\";}}");
  EXPECT_EQ(codes, std::vector<int>{PB_RESULT_NO_VALUES});
  EXPECT_EQ(System_GetTemplateRootAppIndex(), -1);
  EXPECT_EQ(rows("SELECT i, Identifier FROM APPLICATION ORDER BY i"), before);
  for (int i = 1; i <= APPLICATION_MAX; i++) {
    if (app(i)) {
      EXPECT_TRUE(i == 1 || i == plant || i == pump || i == site) << i;
    }
  }
  // A file block outside a template restore is no value at all.
  System_JobState().TemplateRestore = 0;
  EXPECT_EQ(write("NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"X\";ScriptFileRes={\"FILERES\"[]};}"),
            std::vector<int>{PB_RESULT_VALUES});
}

TEST_F(AppTemplateTest, TemplateCommandValuesAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string values;
    int code;
  };
  const std::vector<Case> cases = {
      {"Cmd=\"CREATE_TEMPLATE\";TemplateIndex=3;NewAppName=\"x\";", PB_RESULT_BADVERB},  // a name to create with
      {"Cmd=\"RESTORE_TEMPLATE\";TemplateIndex=3;", PB_RESULT_BADVERB},                  // no name to restore as
      {"Cmd=\"RESTORE_TEMPLATE\";NewAppName=\"x\";", PB_RESULT_NO_VALUES},
      {"Cmd=\"CREATE_TEMPLATE\";", PB_RESULT_VALUES},
      {"Cmd=\"CREATE_TEMPLATE\";TemplateIndex=3;NewAppName=\"x\";AlarmSign=\"s\";", PB_RESULT_VALUES},
      {"Cmd=\"CREATE_TEMPLATE\";TemplateIndex=999;", PB_RESULT_INDEX},  // no such template row
  };
  for (const Case& c : cases) EXPECT_EQ(write("CMD APPLICATION(" + std::to_string(plant) + "){" + c.values + "}"),
                                        std::vector<int>{c.code})
                                  << c.values;
  EXPECT_EQ(cmd(1, "CREATE_TEMPLATE", "TemplateIndex=3;"), PB_RESULT_INDEX);
  // Nobody below the system level starts a template job.
  PBAccess_SetContext(50, 0, "en", "operator");
  EXPECT_EQ(cmd(plant, "CREATE_TEMPLATE", "TemplateIndex=3;"), PB_RESULT_ACCESS);
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "admin");
  // While a template restore runs, no template command is taken.
  restoring(-1);
  EXPECT_EQ(cmd(plant, "CREATE_TEMPLATE", "TemplateIndex=3;"), PB_RESULT_BADVERB);
}

}  // namespace
