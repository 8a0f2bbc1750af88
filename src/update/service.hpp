// The shell's update task: the real updater configured from the build settings.
#pragma once

#include <memory>

#include "platform/application.hpp"
#include "update/task.hpp"

namespace lumora::update {

// Spawns the task and returns at once; the caller stops it before the platform goes away.
std::shared_ptr<UpdateTask> start_update_task(platform::App& app);

}  // namespace lumora::update
