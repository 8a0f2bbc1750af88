// Dev profile only: the test control socket named by LUMORA_DEV_CONTROL. One JSON request per
// line in, one JSON reply per line out: {"id":N,"op":...} -> {"id":N,"ok":true,"value":...} or
// {"id":N,"ok":false,"error":"..."}. Not compiled into a release build.
#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {

class Backend;

class DevControl {
 public:
  // nullptr when LUMORA_DEV_CONTROL is unset; an error when it is set but cannot be listened on.
  // Shared so that a release build, which has no DevControl, never needs its destructor.
  static Result<std::shared_ptr<DevControl>> start_from_env(Backend& backend);
  ~DevControl();

  struct Impl;

 private:
  explicit DevControl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::platform::gtk
