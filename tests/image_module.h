// The image-file module loaded into the test program, for tests that call it without a process.
#ifndef SPALLOW_TESTS_IMAGE_MODULE_H
#define SPALLOW_TESTS_IMAGE_MODULE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "imageio/image_job.h"

namespace spallow::testing {

// The module at SPALLOW_IMAGE_MODULE_PATH, loaded once.
inline const imageio::ImageModule& ImageModule() {
  static const imageio::ImageModule* module = [] {
    void* handle = dlopen(SPALLOW_IMAGE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return static_cast<const imageio::ImageModule*>(nullptr);
    using Entry = const imageio::ImageModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, imageio::kImageModuleEntry));
    return entry != nullptr ? entry() : nullptr;
  }();
  if (module == nullptr) ADD_FAILURE() << "cannot load the image-file module: " << dlerror();
  return *module;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_IMAGE_MODULE_H
