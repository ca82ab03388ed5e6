// A small frei0r host: loads a filter module by path and calls it through typed pointers.
#ifndef SPALLOW_TESTS_FREI0R_LOADER_H
#define SPALLOW_TESTS_FREI0R_LOADER_H

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" {
#include <frei0r.h>
}

namespace spallow::testing {

// Loads a frei0r module from a path and holds its entry points as typed function pointers, so a
// test can call the filter as a host would. The constructor opens the library and fills in the
// pointers, throwing if the file or a symbol cannot be found, so a constructed object has them all
// set. The pointers lead into the library, so instances must be destructed and calls finished
// before the object goes away, as its destructor closes the library.
class Frei0rModule {
 public:
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
  explicit Frei0rModule(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load: ") + dlerror());
    Bind(init, "f0r_init");
    Bind(deinit, "f0r_deinit");
    Bind(getPluginInfo, "f0r_get_plugin_info");
    Bind(getParamInfo, "f0r_get_param_info");
    Bind(construct, "f0r_construct");
    Bind(destruct, "f0r_destruct");
    Bind(setParamValue, "f0r_set_param_value");
    Bind(getParamValue, "f0r_get_param_value");
    Bind(update, "f0r_update");
    Bind(update2, "f0r_update2");
  }
  ~Frei0rModule() { dlclose(handle_); }
  // A copy would close the same handle a second time.
  Frei0rModule(const Frei0rModule&) = delete;
  Frei0rModule& operator=(const Frei0rModule&) = delete;

  int (*init)() = nullptr;
  void (*deinit)() = nullptr;
  void (*getPluginInfo)(f0r_plugin_info_t*) = nullptr;
  void (*getParamInfo)(f0r_param_info_t*, int) = nullptr;
  f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
  void (*destruct)(f0r_instance_t) = nullptr;
  void (*setParamValue)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*getParamValue)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
  void (*update2)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*,
                  uint32_t*) = nullptr;

  // Parameter index by name, or -1.
  int ParamIndex(const std::string& name) const {
    f0r_plugin_info_t info{};
    getPluginInfo(&info);
    for (int i = 0; i < info.num_params; ++i) {
      f0r_param_info_t param{};
      getParamInfo(&param, i);
      if (name == param.name) return i;
    }
    return -1;
  }

 private:
  template <class Fn>
  void Bind(Fn& fn, const char* name) {
    // dlsym gives an untyped address and the type comes from the member passed in, so the
    // declarations above must match frei0r.h; nothing checks them.
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  }
  void* handle_;
};

#ifdef SPALLOW_FREI0R_PATH
// The built filter, loaded once for the whole test program.
inline Frei0rModule& BuiltFilter() {
  static Frei0rModule module(SPALLOW_FREI0R_PATH);
  return module;
}
#endif

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_FREI0R_LOADER_H
