// Errors of the desktop capture. They keep the Windows result codes as the shared vocabulary of every
// backend: a failing platform call keeps its code (and the platform's message, if it gives one), the
// capture's own checks use E_INVALIDARG with a message, and a call that succeeds without handing back
// its object gives E_POINTER or an error without a code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/outcome.h"

namespace velmora::platform {

namespace hresult {
constexpr uint32_t kInvalidArg = 0x80070057;   // E_INVALIDARG
constexpr uint32_t kPointer = 0x80004003;      // E_POINTER
constexpr uint32_t kNotFound = 0x887A0002;     // DXGI_ERROR_NOT_FOUND
constexpr uint32_t kAccessLost = 0x887A0026;   // DXGI_ERROR_ACCESS_LOST
constexpr uint32_t kWaitTimeout = 0x887A0027;  // DXGI_ERROR_WAIT_TIMEOUT
constexpr uint32_t kFail = 0x80004005;         // E_FAIL
}  // namespace hresult

struct CaptureError {
  std::optional<uint32_t> hresult;  // absent: the call succeeded but handed back no object
  std::string message;

  static CaptureError invalid_arg(std::string message) { return {hresult::kInvalidArg, std::move(message)}; }
  static CaptureError code(uint32_t hr, std::string message = {}) { return {hr, std::move(message)}; }
  bool has_code(uint32_t hr) const { return hresult && *hresult == hr; }
  bool operator==(const CaptureError&) const = default;
};

// A value or a capture error; success or a capture error.
template <class T>
using CaptureResult = runtime::Outcome<T, CaptureError>;
using CaptureStatus = runtime::Outcome<void, CaptureError>;

}  // namespace velmora::platform
