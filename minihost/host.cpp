/*
 * Plays the host to an effect module: it loads the module, calls its entry points with records it
 * prepares, answers the callbacks the module makes, and notes what was called and what it objects
 * to. Command, CommandThrough and CallRender all pass through Run, which fills the records,
 * snapshots them, makes the call and compares afterwards. The static functions in HostCallbacks
 * find their host through tCurrentHost, which CurrentHost sets for the length of one call, so a
 * callback outside such a call is refused. Errors and calls gather in errors_ and calls_, stamped
 * with the command in progress. Definitions added during parameter setup fill the parameter
 * records of later commands, and globalData_ carries the effect's handle from one command to the
 * next.
 */
#include "minihost/host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>

#include "minihost/record_checks.h"
#include "minihost/string_table_check.h"

namespace spallow::minihost {
namespace {

// What the host's records hold where it sets nothing: not zero, so that a stray NUL shows too.
constexpr uint8_t kRecordFiller = 0xE5;
// A new block's bytes, so that a block used before it is written shows.
constexpr uint8_t kBlockFiller = 0xCD;
// Larger requests get null, as when no memory can be had.
constexpr uint64_t kMaxHandleBytes = uint64_t{1} << 30;

// The host whose call into the module is in progress on this thread.
thread_local Host* tCurrentHost = nullptr;

// Used for pointers in error texts; the result's form is whatever %p gives on the platform.
std::string Hex(const void* pointer) {
  char text[24];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

// Formats twice: once without a buffer to learn the length, once to write. Each pass works on its
// own va_copy because vsnprintf uses up the list it is given, and the caller still needs args
// afterwards. A formatting failure gives an empty text.
std::string Formatted(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return {};
  // One byte more than the length, since vsnprintf also writes a terminator; pop_back drops it
  // again. "abc" measures 3, is written into 4 bytes and ends as a string of 3.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, args);
  std::vsnprintf(text.data(), text.size(), format, write);
  va_end(write);
  text.pop_back();
  return text;
}

// Copies the whole storage, filler and padding included, so that a later comparison also sees
// writes outside the named fields.
template <class Storage>
std::vector<uint8_t> BytesOf(const Storage& storage) {
  std::vector<uint8_t> bytes(sizeof storage);
  std::memcpy(bytes.data(), &storage, sizeof storage);
  return bytes;
}

}  // namespace

// These names go into error texts and CallNames. The switch has no default; a value that matches
// no case falls through to the last return.
const char* NameOf(Callback callback) {
  switch (callback) {
    case Callback::AddParam:
      return "addParam";
    case Callback::StringTableInit:
      return "stringTableInit";
    case Callback::StringTableGet:
      return "stringTableGet";
    case Callback::StringTableRelease:
      return "stringTableRelease";
    case Callback::CopyWorld:
      return "copyWorld";
    case Callback::FillWorld:
      return "fillWorld";
    case Callback::NewHandle:
      return "newHandle";
    case Callback::DisposeHandle:
      return "disposeHandle";
    case Callback::FormatText:
      return "formatText";
    case Callback::CopyText:
      return "copyText";
    case Callback::SuiteAcquire:
      return "acquire";
    case Callback::SuiteRelease:
      return "release";
    case Callback::UpdateParamUi:
      return "updateParamUi";
    case Callback::Registration:
      return "PluginDataCallback";
  }
  return "unknown callback";
}

// The callback follows from which alternative the variant holds, so a record of a call cannot
// disagree with its own kind. Every type in CallDetail therefore needs a kCallback constant.
Callback Call::callback() const {
  return std::visit([](const auto& d) { return std::decay_t<decltype(d)>::kCallback; }, detail);
}

// The C functions the module calls. Each finds its host, and nothing thrown inside the host
// leaves through the module.
struct HostCallbacks {
  // Runs the body with the current host and turns every exception into the failure value, because
  // the caller is the module's code and the function is noexcept. With no current host there is no
  // error list to write to, so the complaint goes to stderr. A body that throws before its Record
  // call leaves no entry in the log.
  template <class R, class F>
  static R Guarded(const char* name, R failure, F&& body) noexcept {
    Host* host = tCurrentHost;
    if (host == nullptr) {
      std::fprintf(stderr, "minihost: %s called while no host is calling the module\n", name);
      return failure;
    }
    try {
      return body(*host);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "minihost: %s failed inside the host: %s\n", name, e.what());
    } catch (...) {
      std::fprintf(stderr, "minihost: %s failed inside the host\n", name);
    }
    return failure;
  }

  // Only compares the pointer and never follows it, so any value the module passes can be tested
  // and printed.
  static bool IsOurs(Host& host, EffectRef effect, const char* name) {
    if (effect == host.effectRef()) return true;
    host.Error(std::string(name) + " with effectRef " + Hex(effect) + ", not this instance's");
    return false;
  }

  // Decides whether pixel rows may be touched, and reports the reason when not. Negative sizes
  // count as 0, and an empty world is usable even with null data, so callers must not form a row
  // address for one.
  static bool WorldUsable(Host& host, const PixelWorld* world, const char* what) {
    if (world == nullptr) {
      host.Error(std::string(what) + " is null");
      return false;
    }
    const int64_t width = std::max(world->width, 0), height = std::max(world->height, 0);
    if (width == 0 || height == 0) return true;
    if (world->data == nullptr) {
      host.Error(std::string(what) + " has no pixels");
      return false;
    }
    // The stride's sign is ignored, as rows may run upwards in memory: a width of 10 needs 40
    // bytes, so -40 passes and 39 does not. A single row is exempt because its stride is only ever
    // multiplied by 0. The 64-bit arithmetic keeps abs and 4 * width from overflowing.
    if (height > 1 && std::abs(int64_t{world->rowBytes}) < 4 * width) {
      host.Error(std::string(what) + "'s rowBytes " + std::to_string(world->rowBytes) +
                 " is less than a row of " + std::to_string(width) + " pixels");
      return false;
    }
    return true;
  }

  // The product is taken in ptrdiff_t, so tall worlds do not overflow 32 bits, and a negative
  // rowBytes steps back from data.
  static uint8_t* Row(const PixelWorld& world, int32_t y) {
    return world.data + static_cast<ptrdiff_t>(y) * world.rowBytes;
  }

  // What addParam and updateParamUi check alike; 0 when the host takes the record.
  static int32_t CheckParamRecord(Host& host, Callback callback, EffectRef effect,
                                  const ParamRecord* record, int32_t index) {
    const std::string name = NameOf(callback);
    // Checked before the fault is taken, so a call with a foreign effectRef does not use up an
    // arranged failure.
    if (!IsOurs(host, effect, name.c_str())) return kHostErrRefused;
    if (const auto code = host.TakeFault(callback)) return *code;
    if (record == nullptr) {
      host.Error(name + " with a null record");
      return kHostErrRefused;
    }
    // The name must end within its field because the code that follows treats it as text. The
    // index serves only the message.
    if (!NameTerminated(*record)) {
      host.Error(name + ": the name of parameter " + std::to_string(index) +
                 " runs past its 32 bytes");
      return kHostErrRefused;
    }
    return kErrNone;
  }

  // Appends the definition, which must name its position as its id; an empty text, or what
  // the host refuses it for.
  static std::string Declare(Host& host, int32_t index, const ParamRecord& record) {
    // Parameter 0 is the input layer, which the effect never declares. The first definition is
    // therefore parameter 1, and with two already kept the next is 3.
    const auto position = static_cast<int32_t>(host.declared_.size() + 1);
    if (index != -1) return "at index " + std::to_string(index) + "; this host only appends (-1)";
    // Positions run from 1 to kParamCount - 1, since slot 0 of the record array is taken.
    // ParamRecords relies on the same bound.
    if (position >= kParamCount)
      return "of a parameter beyond the " + std::to_string(kParamCount) + " this host holds";
    if (record.id != position)
      return "with id " + std::to_string(record.id) + " as parameter " + std::to_string(position);
    std::string defect;
    // Keep makes a copy that no longer points into the module. Nothing is appended unless it
    // succeeds, so a refused definition leaves the numbering as it was.
    const auto kept = host.Keep(record, &defect);
    if (!kept) return "of parameter " + std::to_string(position) + ": " + defect;
    host.declared_.push_back(*kept);
    return {};
  }

  // Replaces a kept definition with one of the same id and type.
  static std::string Update(Host& host, int32_t index, const ParamRecord& record) {
    // The test for less than 1 comes first, so the cast never sees a negative number. Index 0, the
    // input layer, is refused here too.
    if (index < 1 || static_cast<size_t>(index) > host.declared_.size())
      return "which was never declared";
    // A reference into declared_, valid through the Keep call below because Keep adds only to
    // texts_. It is overwritten only after Keep succeeds, so a refused update leaves the old
    // definition.
    ParamRecord& kept = host.declared_[static_cast<size_t>(index - 1)];
    if (record.id != kept.id || record.type != kept.type)
      return "with id " + std::to_string(record.id) + " and type " + std::to_string(record.type) +
             ", declared with " + std::to_string(kept.id) + " and " + std::to_string(kept.type);
    std::string defect;
    const auto changed = host.Keep(record, &defect);
    if (!changed) return defect;
    kept = *changed;
    return {};
  }

  // Appends a definition through CheckParamRecord and then Declare. The call is logged whether or
  // not it was accepted, with an empty record standing in for a null one.
  static int32_t AddParam(EffectRef effect, int32_t index, const ParamRecord* record) {
    return Guarded("addParam", kHostErrRefused, [&](Host& host) {
      int32_t result = CheckParamRecord(host, Callback::AddParam, effect, record,
                                        record != nullptr ? record->id : index);
      // kErrNone also means that CheckParamRecord has seen a non-null record, which is what allows
      // the dereference below.
      if (result == kErrNone) {
        if (const std::string defect = Declare(host, index, *record); !defect.empty()) {
          host.Error("addParam " + defect);
          result = kHostErrRefused;
        }
      }
      host.Record(AddParamCall{effect, index, record != nullptr ? *record : ParamRecord{}, result});
      return result;
    });
  }

  // The variable arrives holding the address of the module's table header and leaves holding the
  // host's reference, or null on refusal. An arranged fault comes before the table check, so a
  // malformed table can still get the arranged code.
  static int32_t StringTableInit(StringTableRef* variable, int32_t constant) {
    return Guarded("stringTableInit", kHostErrRefused, [&](Host& host) {
      if (variable == nullptr) {
        host.Error("stringTableInit without a reference variable");
        host.Record(StringTableInitCall{variable, nullptr, constant, nullptr, kHostErrRefused});
        return kHostErrRefused;
      }
      // Saved before the variable is overwritten, so that the log shows both what came in and what
      // went out.
      const StringTableRef passed = *variable;
      const auto* header = static_cast<const StringTableHeader*>(passed);
      int32_t result = kErrNone;
      bool leavesReference = false;
      // A fault can return its code and still leave a reference behind, to see what the effect
      // does with it. Such a table counts as live until it is released.
      if (const auto code = host.TakeFault(Callback::StringTableInit, &leavesReference)) {
        result = *code;
        *variable = leavesReference ? host.NewTable(header) : nullptr;
      } else if (const std::string defect = CheckStringTable(header); !defect.empty()) {
        host.Error("stringTableInit refused the table: " + defect);
        result = kHostErrMalformedTable;
        *variable = nullptr;  // nothing for the effect to release
      } else {
        *variable = host.NewTable(header);
      }
      host.Record(StringTableInitCall{variable, passed, constant, *variable, result});
      return result;
    });
  }

  // Answers with kNoSuchString whenever the reference or the index is not acceptable, and logs the
  // call either way. A text set by ServeString replaces the table's own, but only for an index the
  // table has: with 5 texts, index 4 can be replaced and index 5 is an error.
  static const char* StringTableGet(StringTableRef ref, int32_t index, int32_t zero1,
                                    int32_t zero2) {
    return Guarded("stringTableGet", kNoSuchString, [&](Host& host) {
      const char* text = kNoSuchString;
      const Host::StringTable* table = host.FindTable(ref);
      if (table == nullptr) {
        host.Error("stringTableGet with reference " + Hex(ref) + ", which the host never issued");
      } else if (table->released) {
        host.Error("stringTableGet with reference " + Hex(ref) + ", already released");
      } else if (index < 0 || static_cast<size_t>(index) >= table->texts.size()) {
        host.Error("stringTableGet: table " + table->name + " has no string " +
                   std::to_string(index) + " (it has " + std::to_string(table->texts.size()) + ")");
      } else if (const auto served = host.served_.find(index); served != host.served_.end()) {
        // The pointer is into the host's own string and lasts until ServeString replaces the text
        // at this index.
        text = served->second.c_str();
      } else {
        text = table->texts[static_cast<size_t>(index)];
      }
      host.Record(StringTableGetCall{ref, index, zero1, zero2, text, text});
      return text;
    });
  }

  // Marks the table released but keeps it in tables_, so that a second release or a later lookup
  // can be told apart from a reference that was never issued. The caller's variable is only read,
  // never cleared.
  static int32_t StringTableRelease(StringTableRef* variable) {
    return Guarded("stringTableRelease", kHostErrRefused, [&](Host& host) {
      const StringTableRef ref = variable != nullptr ? *variable : nullptr;
      Host::StringTable* table = variable != nullptr ? host.FindTable(ref) : nullptr;
      int32_t result = kErrNone;
      if (variable == nullptr) {
        host.Error("stringTableRelease without a reference variable");
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::StringTableRelease)) {
        result = *code;
      } else if (table == nullptr) {
        host.Error("stringTableRelease of reference " + Hex(ref) + ", which the host never issued");
        result = kHostErrRefused;
      } else if (table->released) {
        host.Error("stringTableRelease of reference " + Hex(ref) + " a second time");
        result = kHostErrRefused;
      } else {
        table->released = true;
      }
      host.Record(StringTableReleaseCall{variable, ref, result});
      return result;
    });
  }

  // The whole source into the whole destination; destination pixels the source does not cover
  // become transparent black, as the renderer makes them.
  static int32_t CopyWorld(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                           const void* sourceRect, const void* destinationRect) {
    return Guarded("copyWorld", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      if (!IsOurs(host, effect, "copyWorld")) {
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::CopyWorld)) {
        result = *code;
      } else if (sourceRect != nullptr || destinationRect != nullptr) {
        host.Error("copyWorld with a rectangle; this host copies whole worlds only");
        result = kHostErrRefused;
      } else if (!WorldUsable(host, source, "copyWorld's source") ||
                 !WorldUsable(host, destination, "copyWorld's destination")) {
        result = kHostErrRefused;
      } else {
        // Works row by row: the covered part is copied and the rest of the row cleared. From a
        // source 4 pixels wide into a destination 6 wide, each shared row copies 16 bytes and
        // clears 8; rows below the source clear all 24. Source pixels beyond the destination are
        // ignored.
        const int32_t width = std::max(destination->width, 0);
        const int32_t covered = std::min(width, std::max(source->width, 0));
        const int32_t sourceRows = std::max(source->height, 0);
        for (int32_t y = 0; y < std::max(destination->height, 0); ++y) {
          uint8_t* row = Row(*destination, y);
          const size_t copied = y < sourceRows ? 4 * static_cast<size_t>(covered) : 0;
          // Skipped when nothing is to be copied, because an empty source may have null data and
          // its row address must not be formed. memmove allows the two rows to overlap.
          if (copied > 0) std::memmove(row, Row(*source, y), copied);
          std::memset(row + copied, 0, 4 * static_cast<size_t>(width) - copied);
        }
      }
      host.Record(CopyWorldCall{effect, source, destination, sourceRect, destinationRect, result});
      return result;
    });
  }

  // Clears the world row by row, not in one block, so that any bytes between the rows stay as they
  // are and a negative stride works.
  static int32_t FillWorld(EffectRef effect, const void* colour, const void* rect,
                           PixelWorld* world) {
    return Guarded("fillWorld", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      if (!IsOurs(host, effect, "fillWorld")) {
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::FillWorld)) {
        result = *code;
      } else if (colour != nullptr || rect != nullptr) {
        host.Error("fillWorld with a colour or rectangle; this host fills whole worlds clear");
        result = kHostErrRefused;
      } else if (!WorldUsable(host, world, "fillWorld's world")) {
        result = kHostErrRefused;
      } else {
        for (int32_t y = 0; y < std::max(world->height, 0); ++y)
          std::memset(Row(*world, y), 0, 4 * static_cast<size_t>(std::max(world->width, 0)));
      }
      host.Record(FillWorldCall{effect, colour, rect, world, result});
      return result;
    });
  }

  // A handle is the address of a separately allocated cell that holds the block's address. Failure
  // is a null handle, logged but not reported as an error, since running out of memory is not the
  // effect's doing.
  static Handle NewHandle(uint64_t size) {
    return Guarded("newHandle", Handle{nullptr}, [&](Host& host) {
      Handle handle = nullptr;
      // The fault is asked for first, so an oversized request counts towards it too. A request of
      // exactly 1 << 30 bytes is still served; one byte more gets null.
      if (!host.TakeFault(Callback::NewHandle) && size <= kMaxHandleBytes) {
        Host::HandleSlot slot;
        slot.size = size;
        // A size of 0 still gets one byte, so the block has an address of its own, while slot.size
        // keeps the 0 that was asked for.
        slot.block = std::make_unique<uint8_t[]>(std::max<uint64_t>(size, 1));
        std::memset(slot.block.get(), kBlockFiller, std::max<uint64_t>(size, 1));
        slot.master = std::make_unique<void*>(slot.block.get());
        handle = slot.master.get();
        // Moving the slot moves the two owning pointers, not what they point to, so the handle
        // taken above stays valid as the key.
        host.handles_.emplace(handle, std::move(slot));
      }
      host.Record(NewHandleCall{size, handle});
      return handle;
    });
  }

  // Frees the block but keeps the slot and its master cell. The cell's address is thus not handed
  // out again while this host lives, and a second disposal is recognised instead of hitting a
  // newer handle.
  static void DisposeHandle(Handle handle) {
    Guarded("disposeHandle", 0, [&](Host& host) {
      const auto slot = host.handles_.find(handle);
      DisposeHandleCall call{handle, {}};
      if (handle == nullptr) {
        host.Error("disposeHandle of a null handle");
      } else if (slot == host.handles_.end()) {
        host.Error("disposeHandle of " + Hex(handle) + ", which the host never made");
      } else if (slot->second.disposed) {
        host.Error("disposeHandle of " + Hex(handle) + " a second time");
      } else {
        Host::HandleSlot& s = slot->second;
        // The contents go into the log before the block is freed; afterwards they could not be
        // read.
        call.block.assign(s.block.get(), s.block.get() + s.size);
        s.block.reset();
        *s.master = nullptr;  // a stale use finds null, not freed memory
        s.disposed = true;
      }
      host.Record(std::move(call));
      return 0;
    });
  }

  // Writes at most the room left in the known buffer at `destination`, and says why when it
  // cannot write all of `text`. Other memory gets the whole text: its size is not the host's to
  // know, so keeping within it is up to the caller.
  static int32_t Bounded(Host& host, char* destination, const std::string& text,
                         const char* callback, std::string* into,
                         const std::function<void(size_t)>& write) {
    const Host::KnownBuffer* buffer = host.FindBuffer(destination);
    if (buffer == nullptr) {
      if (destination == nullptr) {
        host.Error(std::string(callback) + " into a null destination");
        return kHostErrRefused;
      }
      write(text.size() + 1);
      return kErrNone;
    }
    *into = buffer->what;
    // At least 1, because FindBuffer matches only destinations before the buffer's end. A
    // destination 4 bytes into a buffer of 10 has room for 6: five characters and the terminator.
    const size_t room = static_cast<size_t>(buffer->begin + buffer->capacity - destination);
    // Written before the fit is judged, so a text that is too long leaves its cut beginning in the
    // buffer along with the error code.
    write(room);
    // Strictly less, as the terminator needs a byte: with room for 6, a text of 5 fits and one of
    // 6 does not.
    if (text.size() < room) return kErrNone;
    host.Error(std::string(callback) + ": " + std::to_string(text.size()) +
               " characters do not fit " + buffer->what + " (room for " + std::to_string(room - 1) +
               ")");
    return kHostErrTextDoesNotFit;
  }

  // Formats once into a host string, for the length and the log, and again straight into the
  // destination through Bounded. Both passes use copies of args. After a fault or a null format
  // nothing is written and the logged text is empty.
  static int32_t FormatTextV(char* destination, const char* format, va_list args) {
    return Guarded("formatText", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      std::string text, into;
      if (const auto code = host.TakeFault(Callback::FormatText)) {
        result = *code;
      } else if (format == nullptr) {
        host.Error("formatText with a null format");
        result = kHostErrRefused;
      } else {
        text = Formatted(format, args);
        result = Bounded(host, destination, text, "formatText", &into, [&](size_t room) {
          va_list write;
          va_copy(write, args);
          std::vsnprintf(destination, room, format, write);
          va_end(write);
        });
      }
      host.Record(FormatTextCall{destination, format != nullptr ? format : "", text, into, result});
      return result;
    });
  }

  // The variadic form that the effect sees; FormatTextV does the work. Since Guarded lets no
  // exception out, va_end is always reached.
  static int32_t FormatText(char* destination, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = FormatTextV(destination, format, args);
    va_end(args);
    return result;
  }

  // Returns nothing, so a refusal or a cut text shows only in the errors and in the logged result.
  // A null source leaves the destination untouched.
  static void CopyText(char* destination, const char* source) {
    Guarded("copyText", 0, [&](Host& host) {
      int32_t result = kErrNone;
      // A copy taken before anything is written, so the log keeps the full text even if the source
      // and the destination overlap.
      const std::string text = source != nullptr ? source : "";
      std::string into;
      if (source == nullptr) {
        host.Error("copyText from a null source");
        result = kHostErrRefused;
      } else {
        result = Bounded(host, destination, text, "copyText", &into, [&](size_t room) {
          // Room is never 0 here, so room - 1 cannot wrap. For memory the host does not know, room
          // is the text's size plus 1 and the whole text is copied.
          const size_t length = std::min(text.size(), room - 1);
          std::memcpy(destination, text.data(), length);
          destination[length] = '\0';
        });
      }
      host.Record(CopyTextCall{destination, text, into, result});
      return 0;
    });
  }

  // Looks the suite up by name and exact version. The balance rises only when a table is really
  // handed out, so suiteBalance tells how many acquisitions are still open.
  static int32_t SuiteAcquire(const char* name, int32_t version, const void** suite) {
    return Guarded("acquire", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      const void* given = nullptr;
      if (name == nullptr || suite == nullptr) {
        host.Error("acquire without a suite name or a place for the suite");
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::SuiteAcquire)) {
        result = *code;
      } else {
        const auto offered = host.suites_.find({name, version});
        // A withdrawn suite keeps its entry with a null table, so being found is not enough.
        if (offered != host.suites_.end() && offered->second.table != nullptr) {
          given = offered->second.table;
          ++offered->second.balance;
        } else {
          result = kHostErrRefused;  // not offered: a plain answer, not a fault of the effect
        }
      }
      // Written on refusal too, so the effect reads null there and not what the variable held
      // before.
      if (suite != nullptr) *suite = given;
      host.Record(SuiteAcquireCall{name != nullptr ? name : "", version, given, result});
      return result;
    });
  }

  // Releasing a suite that was never acquired is accepted: the effect releases after a failed
  // acquisition too.
  static int32_t SuiteRelease(const char* name, int32_t version) {
    // A name and version with no entry is refused without an error. A withdrawn suite still has
    // its entry, so its open acquisitions can be given back. An arranged failure leaves the
    // balance as it was.
    return Guarded("release", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      if (name == nullptr) {
        host.Error("release without a suite name");
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::SuiteRelease)) {
        result = *code;
      } else if (const auto offered = host.suites_.find({name, version});
                 offered == host.suites_.end()) {
        result = kHostErrRefused;
      } else if (offered->second.balance > 0) {
        --offered->second.balance;
      }
      host.Record(SuiteReleaseCall{name != nullptr ? name : "", version, result});
      return result;
    });
  }

  // Replaces the host's kept definition, not the records passed to the current command. The change
  // reaches the effect's parameter records when the next command prepares them.
  static int32_t UpdateParamUi(EffectRef effect, int32_t index, const ParamRecord* record) {
    return Guarded("updateParamUi", kHostErrRefused, [&](Host& host) {
      int32_t result = CheckParamRecord(host, Callback::UpdateParamUi, effect, record, index);
      if (result == kErrNone) {
        if (const std::string defect = Update(host, index, *record); !defect.empty()) {
          host.Error("updateParamUi of parameter " + std::to_string(index) + " " + defect);
          result = kHostErrRefused;
        }
      }
      host.Record(
          UpdateParamUiCall{effect, index, record != nullptr ? *record : ParamRecord{}, result});
      return result;
    });
  }

  // Receives one effect's registration. Accepted calls go to registered_ and every call goes to
  // the log, so a refused one can still be inspected there; null texts are stored as empty.
  static int32_t Registration(void* hostRef, const char* nameKey, const char* matchName,
                              const char* categoryKey, const char* entryPointName, uint32_t kind,
                              int32_t thirteen, int32_t eighteen, uint32_t reserved) {
    return Guarded("PluginDataCallback", kHostErrRefused, [&](Host& host) {
      int32_t result = kErrNone;
      auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
      // RegisterThrough passes the host's own address as hostRef, and the module has to hand back
      // that same value.
      if (hostRef != &host) {
        host.Error("PluginDataCallback with hostRef " + Hex(hostRef) + ", not this host's");
        result = kHostErrRefused;
      } else if (nameKey == nullptr || matchName == nullptr || categoryKey == nullptr ||
                 entryPointName == nullptr) {
        host.Error("PluginDataCallback with a null text");
        result = kHostErrRefused;
      } else if (const auto code = host.TakeFault(Callback::Registration)) {
        result = *code;
      }
      // Copied during the call: the texts are the module's until it returns.
      const RegistrationCall call{
          hostRef, text(nameKey), text(matchName), text(categoryKey), text(entryPointName),
          kind,    thirteen,      eighteen,        reserved,          result};
      if (result == kErrNone) host.registered_.push_back(call);
      host.Record(call);
      return result;
    });
  }
};

namespace {

// Makes a host the one callbacks reach, for one call into the module.
class CurrentHost {
 public:
  // The old command is copied in the initialiser list, before the body overwrites it through the
  // same reference. The referenced optional must outlive this object.
  CurrentHost(Host* host, std::optional<uint32_t>& command, std::optional<uint32_t> value)
      : previous_(tCurrentHost), command_(command), previousCommand_(command) {
    tCurrentHost = host;
    command_ = value;
  }
  // Restores what was there before rather than null, so that one host may call its module while
  // another host's call is in progress on the same thread.
  ~CurrentHost() {
    tCurrentHost = previous_;
    command_ = previousCommand_;
  }
  // A copy would restore the previous host a second time, at the wrong moment.
  CurrentHost(const CurrentHost&) = delete;
  CurrentHost& operator=(const CurrentHost&) = delete;

 private:
  Host* previous_;
  std::optional<uint32_t>& command_;
  std::optional<uint32_t> previousCommand_;
};

}  // namespace

// Loads the module, then fills the callback tables that each input record points to. Those tables
// and the parameter pointers are addresses within this object, so the host must stay where it was
// built. Throws std::invalid_argument for a message capacity outside the allowed range.
Host::Host(const std::string& modulePath, HostOptions options)
    : options_(options), module_(std::make_unique<Module>(modulePath)) {
  if (options_.messageCapacity < 1 || options_.messageCapacity > kMessageCapacity)
    throw std::invalid_argument("message capacity " + std::to_string(options_.messageCapacity) +
                                " is outside 1 to " + std::to_string(kMessageCapacity));
  utils_.copyWorld = &HostCallbacks::CopyWorld;
  utils_.fillWorld = &HostCallbacks::FillWorld;
  utils_.newHandle = &HostCallbacks::NewHandle;
  utils_.disposeHandle = &HostCallbacks::DisposeHandle;
  utils_.formatText = &HostCallbacks::FormatText;
  utils_.copyText = &HostCallbacks::CopyText;
  registry_.acquire = &HostCallbacks::SuiteAcquire;
  registry_.release = &HostCallbacks::SuiteRelease;
  paramUtils_.updateParamUi = &HostCallbacks::UpdateParamUi;
  // Offered like any other suite, so WithdrawSuite can take it away and OfferSuite can replace it.
  OfferSuite(SPALLOW_PARAM_UTILS_SUITE_NAME, kParamUtilsSuiteVersion, &paramUtils_);
  // Set once: PrepareRecords assigns new contents to ownParams_ in place, so these pointers stay
  // right.
  for (size_t i = 0; i < ownParams_.size(); ++i) ownParamPointers_[i] = &ownParams_[i];
  PrepareRecords();
}

Host::~Host() = default;

// Resets the records before every command, so that nothing an effect wrote earlier leaks into the
// next one, apart from globalData_ and the kept definitions.
void Host::PrepareRecords() {
  // The filler covers the whole storage first; the assignments below then set only the fields that
  // the host provides.
  std::memset(&input_, kRecordFiller, sizeof input_);
  HostInput& in = input_.record;
  in.addParam = &HostCallbacks::AddParam;
  in.stringTableInit = &HostCallbacks::StringTableInit;
  in.stringTableGet = &HostCallbacks::StringTableGet;
  in.stringTableRelease = &HostCallbacks::StringTableRelease;
  in.utils = &utils_;
  in.effectRef = effectRef();
  in.globalData = globalData_;
  in.suites = options_.suiteRegistry ? &registry_ : nullptr;

  std::memset(&output_, kRecordFiller, sizeof output_);
  HostOutput& out = output_.record;
  out.version = 0;
  out.globalData = globalData_;
  out.paramCount = 0;
  out.outFlags = 0;
  // Only the first byte is cleared. The rest stays filler, so an effect that writes characters
  // without a terminator leaves no convenient zero behind them.
  out.returnMessage[0] = '\0';
  out.outFlags2 = 0;

  emptyWorld_ = PixelWorld{};
  ownParams_ = ParamRecords();
}

// Slot 0, the input layer, and any slot with no definition get only their id; all else in them is
// zero. With three definitions kept, slots 1 to 3 hold them and later slots stay bare.
std::array<ParamRecord, kParamCount> Host::ParamRecords() const {
  std::array<ParamRecord, kParamCount> records{};
  for (size_t i = 0; i < records.size(); ++i) records[i].id = static_cast<int32_t>(i);
  for (size_t i = 0; i < declared_.size() && i + 1 < records.size(); ++i)
    records[i + 1] = declared_[i];
  return records;
}

// The one path for commands. It prepares the records, lets the caller adjust them, snapshots
// everything, makes the call, and then reports what changed that should not have. Objections go to
// errors_ and do not alter the returned code. A caller that supplies its own params must give
// kParamCount pointers, of which some may be null.
CommandResult Host::Run(
    uint32_t command, const CommandSetup& setup,
    const std::function<int32_t(HostInput*, HostOutput*, ParamRecord**, PixelWorld*)>& call) {
  // Must come before PrepareRecords, which would otherwise fill the records with the previous
  // declaration.
  if (command == kHostCommandParamsSetup) declared_.clear();  // a new declaration
  PrepareRecords();
  ParamRecord** params = setup.params != nullptr ? setup.params : ownParamPointers_.data();
  PixelWorld* world = setup.output != nullptr ? setup.output : &emptyWorld_;
  // The buffers whose size the host knows, so that Bounded can limit writes to them. The message
  // uses the capacity from the options, which may be smaller than the field itself.
  buffers_ = {{output_.record.returnMessage, options_.messageCapacity, "returnMessage"}};
  for (size_t i = 0; i < kParamCount; ++i)
    if (params[i] != nullptr)
      buffers_.push_back(
          {params[i]->name, sizeof params[i]->name, "the name of parameter " + std::to_string(i)});
  // Runs before the snapshots, so the caller's own changes are not held against the effect.
  if (setup.prepare) setup.prepare(input_.record, output_.record);

  // Lives until Run returns, so the errors from the checks after the call also name this command.
  const CurrentHost scope(this, command_, command);
  CommandResult result;
  result.inputBefore = BytesOf(input_);
  result.outputBefore = BytesOf(output_);
  std::vector<ParamRecord> paramsBefore;
  for (size_t i = 0; i < kParamCount; ++i)
    paramsBefore.push_back(params[i] != nullptr ? *params[i] : ParamRecord{});
  // Copies the world's record, not its pixels; the effect may write the pixels but must leave the
  // record alone.
  const PixelWorld worldBefore = *world;
  result.code = call(&input_.record, &output_.record, params, world);
  result.inputAfter = BytesOf(input_);
  result.outputAfter = BytesOf(output_);
  CheckRecords(command, result);
  // The count includes the input layer, so three declared parameters call for a paramCount of 4.
  // It is checked only after a successful setup that declared something.
  if (command == kHostCommandParamsSetup && result.code == kErrNone && !declared_.empty() &&
      output_.record.paramCount != static_cast<int32_t>(declared_.size() + 1))
    Error("paramCount " + std::to_string(output_.record.paramCount) + " after " +
          std::to_string(declared_.size()) + " parameters and the input layer");
  // Compares bytes, so any write through the pointers shows. An update made through updateParamUi
  // does not trip this, as it changes declared_ and not these records.
  for (size_t i = 0; i < kParamCount; ++i)
    if (params[i] != nullptr && std::memcmp(params[i], &paramsBefore[i], sizeof(ParamRecord)) != 0)
      Error("changed the host's record of parameter " + std::to_string(i));
  if (std::memcmp(world, &worldBefore, sizeof worldBefore) != 0)
    Error("changed the output world's record");
  // The buffers may belong to the caller's records, which need not outlive this call.
  buffers_.clear();

  // The host keeps what HostOutput names; a handle the effect put there must be a live one.
  Handle before;
  // Read from the snapshot, so a handle that setup.prepare placed in the output is not counted as
  // the effect's change. The offset holds because the record starts at the storage's first byte.
  std::memcpy(&before, result.outputBefore.data() + offsetof(HostOutput, globalData),
              sizeof before);
  // Kept whatever code the command returned, and passed to the next command in both records.
  globalData_ = output_.record.globalData;
  const auto slot = handles_.find(globalData_);
  // Null is accepted, as when the effect has let go of its data. An unchanged value is not
  // reported again with each command.
  if (globalData_ != before && globalData_ != nullptr &&
      (slot == handles_.end() || slot->second.disposed))
    Error("HostOutput globalData holds " + Hex(globalData_) + ", which is no live handle");
  return result;
}

// Hands the byte snapshots and the command to RecordChangeDefects and files each defect it returns
// as an error of its own.
void Host::CheckRecords(uint32_t command, const CommandResult& result) {
  for (std::string& defect :
       RecordChangeDefects(command, result.inputBefore, result.inputAfter, result.outputBefore,
                           result.outputAfter, options_.messageCapacity))
    Error(std::move(defect));
}

CommandResult Host::Command(Entry entry, uint32_t command, const CommandSetup& setup) {
  const EffectEntryFn function =
      entry == Entry::MainNew ? module_->mainNew() : module_->filterMain();
  return CommandThrough(function, command, setup);
}

// Takes any function of the entry point's type, so a caller can put its own in front of the
// module's and still get all of Run's checks.
CommandResult Host::CommandThrough(EffectEntryFn entry, uint32_t command,
                                   const CommandSetup& setup) {
  return Run(command, setup,
             [&](HostInput* in, HostOutput* out, ParamRecord** params, PixelWorld* world) {
               return entry(command, in, out, params, world);
             });
}

// The render function has its own signature, with the variant before the world and no command
// number. Run still needs a command, so this counts as a render frame command in checks and
// messages.
CommandResult Host::CallRender(uint8_t variant, const CommandSetup& setup) {
  return Run(kHostCommandRenderFrame, setup,
             [&](HostInput* in, HostOutput* out, ParamRecord** params, PixelWorld* world) {
               return module_->render()(in, out, params, variant, world);
             });
}

int32_t Host::Register() {
  return RegisterThrough(module_->pluginDataEntry());
}

// Forgets earlier registrations but keeps the logged calls and errors. With no command set, Error
// words its messages as "at registration". The code returned is the module's own.
int32_t Host::RegisterThrough(PluginDataEntryFn entry) {
  registered_.clear();
  const CurrentHost scope(this, command_, std::nullopt);
  return entry(this, &HostCallbacks::Registration);
}

// Stops at the capacity even when the effect left no terminator, so the read never runs beyond the
// room it was given.
std::string Host::Message() const {
  const char* message = output_.record.returnMessage;
  return std::string(message, strnlen(message, options_.messageCapacity));
}

std::vector<std::string> Host::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : calls_) names.emplace_back(NameOf(call.callback()));
  return names;
}

// The number made includes disposed handles, because their slots are kept: three made and two
// disposed means one still live. Requests that got null are not counted.
HandleCounts Host::handles() const {
  HandleCounts counts;
  counts.made = handles_.size();
  for (const auto& [handle, slot] : handles_) counts.disposed += slot.disposed ? 1 : 0;
  return counts;
}

size_t Host::liveStringTables() const {
  return static_cast<size_t>(std::count_if(tables_.begin(), tables_.end(),
                                           [](const auto& table) { return !table->released; }));
}

// A suite the host has no entry for gives 0, the same as one whose acquisitions were all released.
int Host::suiteBalance(const std::string& name, int32_t version) const {
  const auto suite = suites_.find({name, version});
  return suite != suites_.end() ? suite->second.balance : 0;
}

// Arranges for a later call to fail once. An after of 2 lets two calls through and fails the
// third. The callbacks rejected here return a text or nothing, so they have no code to pass on.
void Host::Fail(Callback callback, int32_t code, int after) {
  if (callback == Callback::StringTableGet || callback == Callback::DisposeHandle ||
      callback == Callback::CopyText)
    throw std::invalid_argument(std::string(NameOf(callback)) + " has no way to fail");
  faults_.push_back({callback, code, after, false});
}

void Host::FailStringTableInit(int32_t code, bool leavesReference) {
  // With after at 0, this hits the next stringTableInit unless an earlier fault for that callback
  // is still waiting.
  faults_.push_back({Callback::StringTableInit, code, 0, leavesReference});
}

// Applies to every table, since the key is the index alone, and stays in force for later commands.
void Host::ServeString(int32_t index, std::string text) {
  served_[index] = std::move(text);
}

// Stores the pointer only, so the suite must outlive its use by the module. Offering it again
// replaces the table and keeps the balance.
void Host::OfferSuite(const std::string& name, int32_t version, const void* suite) {
  suites_[{name, version}].table = suite;
}

// Clears the table but keeps the entry and its balance, so releases still count. Withdrawing a
// suite that was never offered creates such an entry as well.
void Host::WithdrawSuite(const std::string& name, int32_t version) {
  suites_[{name, version}].table = nullptr;
}

// Only the first waiting fault for the callback counts down. With one fault of after 1 and then
// one of after 0, the first call passes, the second takes the first fault and the third takes the
// other. Each call to this counts, so a callback must ask once.
std::optional<int32_t> Host::TakeFault(Callback callback, bool* leavesReference) {
  const auto fault = std::find_if(faults_.begin(), faults_.end(),
                                  [&](const Fault& f) { return f.callback == callback; });
  if (fault == faults_.end()) return std::nullopt;
  if (fault->after > 0) {
    --fault->after;
    return std::nullopt;
  }
  // Read out before the erase, which ends the iterator's validity.
  const int32_t code = fault->code;
  if (leavesReference != nullptr) *leavesReference = fault->leavesReference;
  faults_.erase(fault);
  return code;
}

// A destination inside a buffer matches too, not only its start, while one at the very end does
// not. The result points into buffers_ and lasts only until that list changes.
const Host::KnownBuffer* Host::FindBuffer(const char* destination) const {
  const auto buffer = std::find_if(buffers_.begin(), buffers_.end(), [&](const KnownBuffer& b) {
    return destination >= b.begin && destination < b.begin + b.capacity;
  });
  return buffer != buffers_.end() ? &*buffer : nullptr;
}

// Stamps the call with the command in progress; calls made at registration carry none.
void Host::Record(CallDetail detail) {
  calls_.push_back(Call{command_, std::move(detail)});
}

void Host::Error(std::string what) {
  const std::string during =
      command_ ? "during command " + std::to_string(*command_) : std::string("at registration");
  errors_.push_back(during + ": " + std::move(what));
}

// Compares addresses without following ref, so a stray value is harmless to look up. Released
// tables are found as well; callers must check the flag.
Host::StringTable* Host::FindTable(StringTableRef ref) {
  const auto table =
      std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == ref; });
  return table != tables_.end() ? table->get() : nullptr;
}

// Builds a fresh record from the fields that count for its type, or names the defect and returns
// nothing. Starting from zeros means that unused value bytes and the name's tail do not carry over
// whatever the module had there.
std::optional<ParamRecord> Host::Keep(const ParamRecord& record, std::string* defect) {
  const std::optional<size_t> valueBytes = ValueBytes(record.type);
  if (!valueBytes) {
    *defect = "type " + std::to_string(record.type) + ", which this host does not know";
    return std::nullopt;
  }
  if (*defect = DefinitionDefect(record); !defect->empty()) return std::nullopt;
  ParamRecord kept{};
  kept.id = record.id;
  kept.uiFlags = record.uiFlags;
  kept.type = record.type;
  std::memcpy(kept.name, record.name, strnlen(record.name, sizeof record.name));
  kept.flags = record.flags;
  // Copies only as many bytes as the type uses. For popups and checkboxes this includes a pointer
  // into the module, which the lines below replace with the host's own copy.
  std::memcpy(&kept.value, &record.value, *valueBytes);
  if (record.type == kParamTypePopup)
    kept.value.popup.choiceNames = Intern(record.value.popup.choiceNames);
  if (record.type == kParamTypeCheckbox)
    kept.value.checkbox.label = Intern(record.value.checkbox.label);
  return kept;
}

// Keeps one copy of each distinct text. Elements of the set do not move when others are added, so
// the pointer lasts as long as the set keeps the text.
const char* Host::Intern(const char* text) {
  return texts_.insert(text).first->c_str();
}

// The service's own reference, so that the effect must keep what it was given, not the header.
StringTableRef Host::NewTable(const StringTableHeader* header) {
  auto table = std::make_unique<StringTable>();
  // Checked again because a fault that leaves a reference comes here without any check, with a
  // header that may be null or malformed. Such a table has no texts, so every lookup in it is out
  // of range.
  if (header != nullptr && CheckStringTable(header).empty()) {
    table->name = header->tableName;
    // The last entry is left out: an entryCount of 4 gives texts 0 to 2.
    for (int64_t i = 0; i + 1 < header->entryCount; ++i)
      table->texts.push_back(DefaultText(header->entries[i].keyedString));
  } else {
    table->name = "(none)";
  }
  // The list owns tables through pointers, so a reference handed out earlier stays valid as the
  // list grows.
  tables_.push_back(std::move(table));
  return tables_.back().get();
}

}  // namespace spallow::minihost
