// The built plug-in module, loaded with dlopen and reached through typed pointers to its exported
// names.
#ifndef SPALLOW_MINIHOST_MODULE_H
#define SPALLOW_MINIHOST_MODULE_H

#include <string>

#include "host/host_records.h"

namespace spallow::minihost {

class Module {
 public:
  // Throws std::runtime_error saying which file could not be loaded or which name it lacks.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  EffectEntryFn mainNew() const { return mainNew_; }
  EffectEntryFn filterMain() const { return filterMain_; }
  RenderFn render() const { return render_; }
  // The exported string table: the reference word, the header and the entries.
  StringTableHeader** stringTableRef() const { return stringTableRef_; }
  StringTableHeader* stringTableHeader() const { return stringTableHeader_; }
  StringTableEntry* stringTableEntries() const { return stringTableEntries_; }
  PluginDataEntryFn pluginDataEntry() const { return pluginDataEntry_; }
  AcquireSuiteFn acquireSuite() const { return acquireSuite_; }
  ReleaseSuiteFn releaseSuite() const { return releaseSuite_; }
  // An entry point found by the name a registration record gives, as a host finds it; null when
  // the module exports no such name.
  EffectEntryFn EntryPoint(const std::string& name) const;

 private:
  void* Symbol(const char* name, bool required) const;

  std::string path_;
  void* handle_ = nullptr;
  EffectEntryFn mainNew_ = nullptr;
  EffectEntryFn filterMain_ = nullptr;
  RenderFn render_ = nullptr;
  StringTableHeader** stringTableRef_ = nullptr;
  StringTableHeader* stringTableHeader_ = nullptr;
  StringTableEntry* stringTableEntries_ = nullptr;
  PluginDataEntryFn pluginDataEntry_ = nullptr;
  AcquireSuiteFn acquireSuite_ = nullptr;
  ReleaseSuiteFn releaseSuite_ = nullptr;
};

}  // namespace spallow::minihost

#endif  // SPALLOW_MINIHOST_MODULE_H
