// The model store: finds the model file on its search list and loads it once, for every job.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include <boost/asio/awaitable.hpp>

#include "engine/checked_load.h"
#include "engine/engine.h"
#include "engine/error.h"
#include "engine/job_failure.h"

namespace kestrovan {

// The model file looked for when no other path is configured, relative to a
// directory.
inline constexpr std::string_view kDefaultModelRelativePath =
    "models/qwen2.5-coder-7b-instruct.gguf";

// The places a model file is looked for, in order, duplicates kept: the
// configured path, the default relative path, then the default path under the
// current directory, its parent and its grandparent, and finally under the
// root. `current_dir` is "." when the real one cannot be determined.
std::vector<std::string> model_search_list(std::string_view model_path,
                                           std::string_view current_dir);

// "[" quoted entries separated by ", " "]", as the not-found message shows them.
std::string search_list_text(const std::vector<std::string>& entries);

// The model of the process, loaded on first use with `calls` and checked in
// the scheduler's settings (load_checked_model), on the blocking pool. The
// slot's lock is held through the whole search, load and check, so
// concurrent first callers wait for one load; a failed search or load leaves
// the slot empty and the next call tries again from the start. A failure is
// model_not_found or model_not_loadable.
boost::asio::awaitable<Result<CheckedModel, JobFailure>> get_or_load_model(
    std::shared_ptr<Engine> engine, LlamaCalls calls = {});

}  // namespace kestrovan
