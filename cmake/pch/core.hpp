// Precompiled per target (LUMORA_PCH) and put in front of its sources: the standard library and
// Boost.JSON, which most of them reach through core/json.hpp.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#if __has_include(<boost/json.hpp>)
#include <boost/json.hpp>
#endif
