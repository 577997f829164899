// Helpers of the engine tests: a coroutine run to its end, the log recorded, temporary directories.
#pragma once

// Small helpers shared by the model store and inference job tests: an engine
// like the one start-up builds, a way to run a coroutine to its end, a log
// recorder, and a temporary directory that is also the current one.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/activity_log.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan::engine_test {

using testing::make_test_engine;
using testing::shared_test_backend;

inline std::string scripted_model_path() {
    return std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;
}

template <class T>
boost::asio::awaitable<void> store_result(std::shared_ptr<std::optional<T>> slot,
                                          boost::asio::awaitable<T> work) {
    slot->emplace(co_await std::move(work));
}

// Starts `work` on `context`; the returned slot holds its result once it ends.
// (co_spawn's own result passing needs a default value, which Result lacks.)
template <class T>
std::shared_ptr<std::optional<T>> spawn(boost::asio::io_context& context,
                                        boost::asio::awaitable<T> work) {
    auto slot = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(context, store_result(slot, std::move(work)),
                          [](std::exception_ptr fault) {
                              if (fault) std::rethrow_exception(fault);
                          });
    return slot;
}

// Runs one coroutine to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    auto slot = spawn(context, std::move(work));
    context.run();
    if (!*slot) throw std::runtime_error("the coroutine did not finish");
    return std::move(**slot);
}

// Every message log_info writes while it lives.
class LogRecorder {
  public:
    LogRecorder() {
        set_log_observer([this](std::string_view message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message);
        });
    }
    ~LogRecorder() { set_log_observer({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& message : messages()) {
            if (message.starts_with(prefix)) found.push_back(message);
        }
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrovan-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Makes `dir` the current directory until the end of the scope.
class CurrentDirectory {
  public:
    explicit CurrentDirectory(const std::filesystem::path& dir)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace kestrovan::engine_test
