#include "room/session/plugin.h"

#include <dlfcn.h>

#include "runtime/log.h"
#include "runtime/thread_safety.h"

namespace velmora::room::plugin {

namespace {
constexpr const char* kTarget = "velmora::room::plugin";

// The plugins, by key: registered and unregistered by the application, read by the room task's token
// refresh.
struct Registry {
  runtime::BlockingSharedMutex mutex;
  std::map<std::string, std::shared_ptr<Plugin>> plugins VX_GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry;  // kept until the process ends
  return *r;
}
}  // namespace

Plugin::Plugin(void* main_module, std::vector<void*> further_modules, UpdateTokenFn update_token)
    : main_module_(main_module), further_modules_(std::move(further_modules)), update_token_(update_token) {}

Plugin::~Plugin() {
  if (main_module_) dlclose(main_module_);
  for (void* m : further_modules_) {
    if (m) dlclose(m);
  }
}

void Plugin::update_token(const std::string& url, const std::string& token) const {
  if (!update_token_) return;
  if (url.find('\0') != std::string::npos || token.find('\0') != std::string::npos) {
    VX_WARN(kTarget, "not telling a plugin the new token: the url or the token holds a NUL byte");
    return;
  }
  // (a std::string keeps a NUL after its last byte: both are NUL-terminated as they are)
  update_token_(url.c_str(), token.c_str());
}

std::vector<std::shared_ptr<Plugin>> registered_plugins() {
  auto& r = registry();
  runtime::BlockingSharedLock lock(r.mutex);
  std::vector<std::shared_ptr<Plugin>> out;
  out.reserve(r.plugins.size());
  for (const auto& [key, plugin] : r.plugins) out.push_back(plugin);
  return out;
}

void register_plugin(const std::string& key, std::shared_ptr<Plugin> plugin) {
  auto& r = registry();
  std::shared_ptr<Plugin> replaced;
  runtime::BlockingLock lock(r.mutex);
  auto& slot = r.plugins[key];
  replaced = std::move(slot);
  slot = std::move(plugin);
}

void unregister_plugin(const std::string& key) {
  auto& r = registry();
  std::shared_ptr<Plugin> removed;
  runtime::BlockingLock lock(r.mutex);
  auto it = r.plugins.find(key);
  if (it == r.plugins.end()) return;
  removed = std::move(it->second);
  r.plugins.erase(it);
}

}  // namespace velmora::room::plugin
