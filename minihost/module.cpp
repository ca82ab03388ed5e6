#include "minihost/module.h"

#include <dlfcn.h>

#include <stdexcept>

namespace spallow::minihost {

Module::Module(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why != nullptr ? why : "unknown"));
  }
  try {
    mainNew_ = reinterpret_cast<EffectEntryFn>(Symbol("main_new", true));
    filterMain_ = reinterpret_cast<EffectEntryFn>(Symbol("FilterMain", true));
    render_ = reinterpret_cast<RenderFn>(Symbol("Render", true));
    stringTableRef_ = static_cast<StringTableHeader**>(Symbol("TLVK_Spallow_G_zref", true));
    stringTableHeader_ = static_cast<StringTableHeader*>(Symbol("TLVK_Spallow_G_zhdr", true));
    stringTableEntries_ = static_cast<StringTableEntry*>(Symbol("TLVK_Spallow_G_ztab", true));
    pluginDataEntry_ = reinterpret_cast<PluginDataEntryFn>(Symbol("PluginDataEntryFunction", true));
    acquireSuite_ = reinterpret_cast<AcquireSuiteFn>(Symbol("KXSU_AcquireSuite", true));
    releaseSuite_ = reinterpret_cast<ReleaseSuiteFn>(Symbol("KXSU_ReleaseSuite", true));
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

Module::~Module() {
  dlclose(handle_);
}

EffectEntryFn Module::EntryPoint(const std::string& name) const {
  return reinterpret_cast<EffectEntryFn>(Symbol(name.c_str(), false));
}

void* Module::Symbol(const char* name, bool required) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr && required) throw std::runtime_error(path_ + " does not export " + name);
  return address;
}

}  // namespace spallow::minihost
