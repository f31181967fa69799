// The logging facade: every record has a level, a target (the module path of the code that writes it,
// such as "velmora::rtc_engine::rtc_session") and a message. Records go to one process-wide sink; the
// program installs none, so records are dropped. Messages are built only when the sink wants the record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Receives records; may be called from any thread at once, so implementations lock what they share.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the sink (or none, with nullptr) for the whole process.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

// Whether a record of this level and target would be written; false without a sink.
bool enabled(Level level, std::string_view target);

// Writes a record whose message is already built; checks `enabled` itself.
void write(Level level, std::string_view target, std::string message);

}  // namespace velmora::log

// The message expression is evaluated only when the record is enabled.
#define VX_LOG(level, target, message)                                        \
  do {                                                                        \
    if (::velmora::log::enabled((level), (target))) {                         \
      ::velmora::log::write((level), (target), std::string(message));         \
    }                                                                         \
  } while (false)

#define VX_ERROR(target, message) VX_LOG(::velmora::log::Level::Error, target, message)
#define VX_WARN(target, message) VX_LOG(::velmora::log::Level::Warn, target, message)
#define VX_INFO(target, message) VX_LOG(::velmora::log::Level::Info, target, message)
#define VX_DEBUG(target, message) VX_LOG(::velmora::log::Level::Debug, target, message)
#define VX_TRACE(target, message) VX_LOG(::velmora::log::Level::Trace, target, message)
