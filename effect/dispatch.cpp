/*
 * Routes each host command to its handler and looks after the global block's life. Global setup
 * opens the string table and stores its reference in a block the host allocates; later commands
 * reach texts through that block, and global setdown releases the table and then the block. A
 * command that finds no block returns kErrNone without doing anything here.
 */
#include "effect/dispatch.h"

#include "effect/global_data.h"
#include "effect/param_refresh.h"
#include "effect/param_setup.h"
#include "effect/render_entry.h"
#include "strings/string_table.h"

namespace spallow {
namespace {

constexpr uint32_t kVersionWord = 0x00088600;
// About passes these to formatText as 64-bit integers, so their type must stay in step with the
// format's "%ld".
constexpr int64_t kVersionMajor = 1, kVersionMinor = 1;

// Declared at global setup; what they mean is the host's.
constexpr uint32_t kOutFlagsDeclared = 0x400;
constexpr uint32_t kOutFlagsDeclaredLegacy = 0x200000;
// GlobalSetup ORs the declared flags in, leaving bits already set in the record as they were.
constexpr uint32_t kOutFlags2Declared = 0x80;

constexpr char kSetupFailedText[] = "Spallow could not be initialized.";

int32_t About(HostInput* in, HostOutput* out) {
  const GlobalData* global = GlobalDataOf(in);
  if (global == nullptr) return kErrNone;
  const char* format = FetchString(in, *global, kStringAbout);
  // "%ld" takes a 64-bit integer on the host's side.
  in->utils->formatText(out->returnMessage, format, kVersionMajor, kVersionMinor);
  return kErrNone;
}

// Undoes a partly done global setup and returns the caller's code. The message is a constant
// because the string table may be the very thing that failed.
int32_t FailGlobalSetup(HostInput* in, HostOutput* out, StringTableRef table, int32_t code) {
  if (table != nullptr) in->stringTableRelease(&table);
  out->outFlags |= kOutFlagDisplayMessage;
  in->utils->copyText(out->returnMessage, kSetupFailedText);
  return code;
}

int32_t GlobalSetup(HostInput* in, HostOutput* out, bool legacy) {
  StringTableRef table = TLVK_Spallow_G_zref;
  const int32_t code = in->stringTableInit(&table, kStringTableInitConstant);
  if (code != kErrNone) return FailGlobalSetup(in, out, table, code);
  const Handle handle = in->utils->newHandle(sizeof(GlobalData));
  // The table is already open at this point, so a failed allocation has to release it as well.
  if (handle == nullptr) return FailGlobalSetup(in, out, table, kErrAllocFailed);
  *static_cast<GlobalData*>(*handle) = GlobalData{table};
  // The handle is published only after the block is filled, and in both records, so a failed setup
  // leaves no half-made block for GlobalDataOf to find.
  out->globalData = handle;
  in->globalData = handle;
  out->version = kVersionWord;
  out->outFlags |= kOutFlagsDeclared | (legacy ? kOutFlagsDeclaredLegacy : 0u);
  out->outFlags2 |= kOutFlags2Declared;
  return kErrNone;
}

// Everything goes through the block HostInput designates. Should HostOutput name another block,
// nothing is written through it: clearing a block that is not being disposed of would cut its
// owner off from its string table.
int32_t GlobalSetdown(HostInput* in, HostOutput* out) {
  GlobalData* global = GlobalDataOf(in);
  if (global == nullptr) return kErrNone;
  StringTableRef table = global->stringTable;
  // The table goes first, while the block holding its reference still exists. Clearing both
  // handles afterwards makes a repeated setdown return early instead of releasing twice.
  in->stringTableRelease(&table);
  global->stringTable = nullptr;
  in->utils->disposeHandle(in->globalData);
  out->globalData = nullptr;
  in->globalData = nullptr;
  return kErrNone;
}

}  // namespace

// Being noexcept, an exception escaping a handler would end the process, so handlers must report
// failure as a code.
int32_t DispatchCommand(uint32_t command, HostInput* in, HostOutput* out, ParamRecord** params,
                        PixelWorld* output, uint8_t variant) noexcept {
  switch (command) {
    case kHostCommandAbout:
      return About(in, out);
    case kHostCommandGlobalSetup:
      return GlobalSetup(in, out, variant != kEntryVariantCurrent);
    case kHostCommandGlobalSetdown:
      return GlobalSetdown(in, out);
    case kHostCommandParamsSetup:
      return SetUpParams(in, out, variant);
    case kHostCommandRenderFrame:
      return Render(in, out, params, variant, output);
    case kHostCommandRefreshInterface:
    case kHostCommandRefreshInterfaceAlt:
      return RefreshParamInterface(in, out, params);
    default:
      return kErrNone;
  }
}

}  // namespace spallow
