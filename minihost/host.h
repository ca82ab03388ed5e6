// A host of our own for the plug-in module: it lays out the records a compositing host passes,
// serves every callback the effect uses the way a careful host would, keeps the effect's global
// block between commands, and records every call and every host-side error for tests, benchmarks
// and tools.
//
// Callbacks are plain C functions without a context argument, so they reach their host through a
// thread-local pointer to the host whose call into the module is in progress; the effectRef and
// hostRef arguments that some of them carry are checked against it. A callback that arrives while
// no call into the module is in progress writes a line to stderr and fails. One host serves one
// effect instance, and several hosts may live side by side.
//
// Parameters are kept as a real host keeps them: addParam copies the fields of the declared type
// and the texts the record points to, since the effect reuses the record and its texts last one
// command; updateParamUi replaces a kept definition; and every later command gets records made
// from the kept definitions.
#ifndef SPALLOW_MINIHOST_HOST_H
#define SPALLOW_MINIHOST_HOST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/host_records.h"
#include "minihost/module.h"

namespace spallow::minihost {

// The host's own result codes; the effect hands them back unchanged.
inline constexpr int32_t kHostErrInjected = 9001;        // a fault the caller asked for
inline constexpr int32_t kHostErrMalformedTable = 9002;  // stringTableInit refused the table
inline constexpr int32_t kHostErrRefused = 9003;         // a call the host does not accept
inline constexpr int32_t kHostErrTextDoesNotFit = 9004;  // cut to the destination's capacity

inline constexpr size_t kMessageCapacity = sizeof(HostOutput::returnMessage);

// The bytes of a record beyond the fields the effect knows: the host's records are larger.
inline constexpr size_t kInputRecordBytes = 0x200;
inline constexpr size_t kOutputRecordBytes = 0x200;

// Shown for a text the string service does not have, so that the effect never follows null.
inline constexpr char kNoSuchString[] = "<no such string>";

enum class Entry { MainNew, FilterMain };

enum class Callback {
  AddParam,
  StringTableInit,
  StringTableGet,
  StringTableRelease,
  CopyWorld,
  FillWorld,
  NewHandle,
  DisposeHandle,
  FormatText,
  CopyText,
  SuiteAcquire,
  SuiteRelease,
  UpdateParamUi,
  Registration
};
const char* NameOf(Callback callback);

// One record per callback, with its arguments and what the host did.
struct AddParamCall {
  static constexpr Callback kCallback = Callback::AddParam;
  EffectRef effect;
  int32_t index;
  ParamRecord record;
  int32_t result;
};
struct StringTableInitCall {
  static constexpr Callback kCallback = Callback::StringTableInit;
  StringTableRef* variable;
  StringTableRef passed;  // the variable's content on the way in
  int32_t constant;
  StringTableRef left;  // and on the way out
  int32_t result;
};
struct StringTableGetCall {
  static constexpr Callback kCallback = Callback::StringTableGet;
  StringTableRef table;
  int32_t index, zero1, zero2;
  std::string text;
  const char* returned;  // valid as long as the host
};
struct StringTableReleaseCall {
  static constexpr Callback kCallback = Callback::StringTableRelease;
  StringTableRef* variable;
  StringTableRef table;
  int32_t result;
};
struct CopyWorldCall {
  static constexpr Callback kCallback = Callback::CopyWorld;
  EffectRef effect;
  const PixelWorld* source;
  PixelWorld* destination;
  const void* sourceRect;
  const void* destinationRect;
  int32_t result;
};
struct FillWorldCall {
  static constexpr Callback kCallback = Callback::FillWorld;
  EffectRef effect;
  const void* colour;
  const void* rect;
  PixelWorld* world;
  int32_t result;
};
struct NewHandleCall {
  static constexpr Callback kCallback = Callback::NewHandle;
  uint64_t size;
  Handle handle;
};
struct DisposeHandleCall {
  static constexpr Callback kCallback = Callback::DisposeHandle;
  Handle handle;
  std::vector<uint8_t> block;  // its bytes when it was disposed of
};
// A text goes into a buffer the host handed out (`into` names it) only as far as it fits. Into
// any other memory, such as the effect's own records, it is written whole, as any host must: it
// cannot know the size of a buffer it does not own.
struct FormatTextCall {
  static constexpr Callback kCallback = Callback::FormatText;
  char* destination;
  std::string format;
  std::string text;  // the whole formatted text, whether or not it fitted
  std::string into;  // empty: memory the host does not know
  int32_t result;
};
struct CopyTextCall {
  static constexpr Callback kCallback = Callback::CopyText;
  char* destination;
  std::string text;
  std::string into;  // empty: memory the host does not know
  int32_t result;    // what the host made of it; the callback itself returns nothing
};
struct SuiteAcquireCall {
  static constexpr Callback kCallback = Callback::SuiteAcquire;
  std::string name;
  int32_t version;
  const void* given;
  int32_t result;
};
struct SuiteReleaseCall {
  static constexpr Callback kCallback = Callback::SuiteRelease;
  std::string name;
  int32_t version;
  int32_t result;
};
struct UpdateParamUiCall {
  static constexpr Callback kCallback = Callback::UpdateParamUi;
  EffectRef effect;
  int32_t index;
  ParamRecord record;
  int32_t result;
};
struct RegistrationCall {
  static constexpr Callback kCallback = Callback::Registration;
  void* hostRef;
  std::string nameKey, matchName, categoryKey, entryPointName;
  uint32_t kind;
  int32_t thirteen, eighteen;
  uint32_t reserved;
  int32_t result;
};

using CallDetail = std::variant<AddParamCall, StringTableInitCall, StringTableGetCall,
                                StringTableReleaseCall, CopyWorldCall, FillWorldCall, NewHandleCall,
                                DisposeHandleCall, FormatTextCall, CopyTextCall, SuiteAcquireCall,
                                SuiteReleaseCall, UpdateParamUiCall, RegistrationCall>;

struct Call {
  std::optional<uint32_t> command;  // the command in progress; none during registration
  CallDetail detail;
  Callback callback() const;
};

struct CommandSetup {
  ParamRecord** params = nullptr;  // null: the host's own ten zeroed records
  PixelWorld* output = nullptr;    // null: an empty world
  // Last changes to the records before the call (flags the host sets, other handles, ...).
  std::function<void(HostInput&, HostOutput&)> prepare;
};

struct CommandResult {
  int32_t code = 0;
  // The whole records, host bytes beyond the known fields included, around the call.
  std::vector<uint8_t> inputBefore, inputAfter, outputBefore, outputAfter;
};

struct HandleCounts {
  size_t made = 0;
  size_t disposed = 0;
  size_t live() const { return made - disposed; }
};

struct HostOptions {
  size_t messageCapacity = kMessageCapacity;  // 1 to kMessageCapacity bytes of returnMessage
  bool suiteRegistry = true;                  // false: HostInput suites is null
};

class Host {
 public:
  // Throws std::runtime_error when the module cannot be loaded or the options make no sense.
  explicit Host(const std::string& modulePath, HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One command through an entry point, through a stand-in for the effect, or the exported
  // Render called directly (checked as a render command).
  CommandResult Command(Entry entry, uint32_t command, const CommandSetup& setup = {});
  CommandResult CommandThrough(EffectEntryFn entry, uint32_t command,
                               const CommandSetup& setup = {});
  CommandResult CallRender(uint8_t variant, const CommandSetup& setup = {});

  // Registration through the module's PluginDataEntryFunction, or through a stand-in.
  int32_t Register();
  int32_t RegisterThrough(PluginDataEntryFn entry);

  const Module& module() const { return *module_; }
  EffectRef effectRef() { return reinterpret_cast<EffectRef>(this); }
  // The effect's global block as the host holds it between commands.
  Handle globalData() const { return globalData_; }
  const HostInput& input() const { return input_.record; }
  const HostOutput& output() const { return output_.record; }
  std::string Message() const;  // returnMessage up to its NUL, within the capacity

  // The string service answers `index` with `text` from now on, as a translation would.
  void ServeString(int32_t index, std::string text);

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> CallNames() const;
  template <class Detail>
  std::vector<Detail> CallsOf() const {
    std::vector<Detail> found;
    for (const Call& call : calls_)
      if (const Detail* detail = std::get_if<Detail>(&call.detail)) found.push_back(*detail);
    return found;
  }
  void ClearCalls() { calls_.clear(); }
  // What the effect did that a host must not accept, each said in a line.
  const std::vector<std::string>& errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }

  HandleCounts handles() const;
  size_t liveStringTables() const;
  // The definitions kept since the last parameter setup, parameter 1 first, as the host holds
  // them: the fields of each type, texts pointing to the host's own copies. The host's records of
  // later commands are made from them.
  const std::vector<ParamRecord>& declaredParams() const { return declared_; }
  // The records the host hands to a command when CommandSetup names none.
  std::array<ParamRecord, kParamCount> ParamRecords() const;
  // The registration records the host accepted, in order.
  const std::vector<RegistrationCall>& registered() const { return registered_; }
  // Acquisitions of a suite minus its releases.
  int suiteBalance(const std::string& name, int32_t version) const;

  // Faults: the call to `callback` that comes after `after` others fails once with `code`
  // (newHandle gives null; a suite acquisition leaves the suite pointer null). Throws
  // std::invalid_argument for a callback that has no way to fail.
  void Fail(Callback callback, int32_t code = kHostErrInjected, int after = 0);
  // The next stringTableInit fails, leaving null or a live reference the effect must release.
  void FailStringTableInit(int32_t code, bool leavesReference);
  // A suite the registry offers; "PF Param Utils Suite" version 3 is offered from the start.
  void OfferSuite(const std::string& name, int32_t version, const void* suite);
  void WithdrawSuite(const std::string& name, int32_t version);

 private:
  friend struct HostCallbacks;

  struct InputStorage {
    HostInput record;
    uint8_t tail[kInputRecordBytes - sizeof(HostInput)];
  };
  struct OutputStorage {
    HostOutput record;
    uint8_t tail[kOutputRecordBytes - sizeof(HostOutput)];
  };
  struct HandleSlot {
    std::unique_ptr<void*> master;  // kept until the host goes, so no handle address repeats
    std::unique_ptr<uint8_t[]> block;
    uint64_t size = 0;
    bool disposed = false;
  };
  struct StringTable {
    std::string name;
    std::vector<const char*> texts;  // the default texts, pointing into the module's strings
    bool released = false;
  };
  struct Fault {
    Callback callback;
    int32_t code;
    int after;
    bool leavesReference;
  };
  struct KnownBuffer {
    char* begin;
    size_t capacity;
    std::string what;
  };
  using SuiteKey = std::pair<std::string, int32_t>;
  struct Suite {
    const void* table = nullptr;
    int balance = 0;
  };

  CommandResult Run(
      uint32_t command, const CommandSetup& setup,
      const std::function<int32_t(HostInput*, HostOutput*, ParamRecord**, PixelWorld*)>& call);
  void PrepareRecords();
  void CheckRecords(uint32_t command, const CommandResult& result);
  std::optional<int32_t> TakeFault(Callback callback, bool* leavesReference = nullptr);
  const KnownBuffer* FindBuffer(const char* destination) const;
  void Record(CallDetail detail);
  void Error(std::string what);
  StringTable* FindTable(StringTableRef ref);
  StringTableRef NewTable(const StringTableHeader* header);
  // The definition the host keeps of a record, or a defect said in words.
  std::optional<ParamRecord> Keep(const ParamRecord& record, std::string* defect);
  const char* Intern(const char* text);

  HostOptions options_;
  std::unique_ptr<Module> module_;
  InputStorage input_{};
  OutputStorage output_{};
  HostUtils utils_{};
  SuiteRegistry registry_{};
  ParamUtilsSuite paramUtils_{};
  std::array<ParamRecord, kParamCount> ownParams_{};
  std::array<ParamRecord*, kParamCount> ownParamPointers_{};
  PixelWorld emptyWorld_{};
  Handle globalData_ = nullptr;
  std::optional<uint32_t> command_;
  std::vector<KnownBuffer> buffers_;
  std::vector<Call> calls_;
  std::vector<std::string> errors_;
  std::map<Handle, HandleSlot> handles_;
  std::vector<std::unique_ptr<StringTable>> tables_;
  std::vector<Fault> faults_;
  std::map<SuiteKey, Suite> suites_;
  std::map<int32_t, std::string> served_;
  std::set<std::string> texts_;  // the host's copies of parameter texts, never freed before it
  std::vector<ParamRecord> declared_;
  std::vector<RegistrationCall> registered_;
};

}  // namespace spallow::minihost

#endif  // SPALLOW_MINIHOST_HOST_H
