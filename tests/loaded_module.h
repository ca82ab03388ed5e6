// The built plug-in module, for tests that call it as a host does; their executables are
// declared with MODULE.
#ifndef SPALLOW_TESTS_LOADED_MODULE_H
#define SPALLOW_TESTS_LOADED_MODULE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace spallow::testing {

// The built plug-in module, loaded once for the test program.
inline void* LoadedModule() {
  static void* handle = dlopen(SPALLOW_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class Fn>
Fn ModuleSymbol(const char* name) {
  void* module = LoadedModule();
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load the module: " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<Fn>(dlsym(module, name));
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_LOADED_MODULE_H
