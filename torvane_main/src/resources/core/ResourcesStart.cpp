// The start list: the language strings' table, then every resource type in the order of the type
// table (ResourceTypes.def). A type's number is its position here minus one, so the order never
// changes.
#include "LangRes.h"
#include "ParBank.h"
#include "ResourceTypes.h"
#include "Resources.h"  // LangRes_Init
#include "ResourcesConnect.h"

namespace {

const ParBankRegisterFn parBank_StartList[PARBANK_START_ENTRIES + 1] = {
    LangRes_Init,
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) Name##_Init,
#include "ResourceTypes.def"
#undef RES_TYPE
    nullptr,
};

}  // namespace

const ParBankRegisterFn* Resources_GetStartList() { return parBank_StartList; }
