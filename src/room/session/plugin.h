// The process-wide registry of loaded plugin libraries. A plugin may export `update_token`, a C
// function that is told the service URL and every new access token as NUL-terminated texts. Nothing
// in the program adds a plugin, so the registry stays empty there.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::room::plugin {

using UpdateTokenFn = void (*)(const char* url, const char* token);

class Plugin {
 public:
  // A plugin over loaded modules (handles of dlopen, the main one first) and its optional entry.
  Plugin(void* main_module, std::vector<void*> further_modules, UpdateTokenFn update_token);
  // Unloads the main module, then each further one in order.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Tells the plugin the new token; without the entry nothing happens. A URL or token holding a NUL
  // byte cannot be passed whole, so the plugin is not called then (it never gets a cut text).
  void update_token(const std::string& url, const std::string& token) const;

 private:
  void* main_module_;
  std::vector<void*> further_modules_;
  UpdateTokenFn update_token_;
};

// A snapshot of the registry, in key order.
std::vector<std::shared_ptr<Plugin>> registered_plugins();

// Adds (or replaces) an entry. Nothing in the program calls it; tests and tools do.
void register_plugin(const std::string& key, std::shared_ptr<Plugin> plugin);
void unregister_plugin(const std::string& key);

}  // namespace velmora::room::plugin
