// The model store: finds the model file on its search list and loads it once, for every job.
#include "engine/model_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/activity_log.h"
#include "common/quoted_text.h"
#include "engine/blocking_pool.h"
#include "engine/generation.h"
#include "engine/machine.h"

namespace kestrovan {

namespace {

// The directory above `dir`, or nothing at the top: "/srv/app" -> "/srv" ->
// "/" -> nothing, and "." -> "" -> nothing.
std::optional<std::string> parent_directory(std::string_view dir) {
    if (dir.empty() || dir.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const auto slash = dir.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = dir.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

std::string join_directory(std::string_view dir, std::string_view relative) {
    if (dir.empty()) return std::string(relative);
    std::string joined(dir);
    if (joined.back() != '/') joined.push_back('/');
    joined.append(relative);
    return joined;
}

std::string current_directory() {
    std::error_code error;
    auto dir = std::filesystem::current_path(error);
    if (error) return ".";
    return dir.string();
}

// Whether the file system knows the path (links followed; a directory counts).
bool path_exists(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::vector<std::string> model_search_list(std::string_view model_path,
                                           std::string_view current_dir) {
    std::vector<std::string> entries;
    entries.emplace_back(model_path);
    entries.emplace_back(kDefaultModelRelativePath);
    entries.push_back(join_directory(current_dir, kDefaultModelRelativePath));
    std::optional<std::string> dir = parent_directory(current_dir);
    for (int level = 0; level < 2 && dir; ++level) {
        entries.push_back(join_directory(*dir, kDefaultModelRelativePath));
        dir = parent_directory(*dir);
    }
    entries.push_back(join_directory("/", kDefaultModelRelativePath));
    return entries;
}

std::string search_list_text(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ", ";
        text += quote_text(entries[i]);
    }
    text += "]";
    return text;
}

boost::asio::awaitable<Result<CheckedModel, JobFailure>> get_or_load_model(
    std::shared_ptr<Engine> engine, LlamaCalls calls) {
    // Held through the search and the load, so that jobs arriving meanwhile
    // wait for this load instead of starting their own.
    AsyncMutex::Guard guard = co_await engine->model.lock.lock();
    if (engine->model.model)
        co_return CheckedModel{engine->model.model, engine->model.steps_share_decodes,
                               engine->model.prepared};

    const std::vector<std::string> entries =
        model_search_list(engine->model_path, current_directory());
    std::optional<std::string> found;
    for (const auto& entry : entries) {
        if (path_exists(entry)) {
            found = entry;
            break;
        }
    }
    if (!found) {
        co_return JobFailure{
            FailureKind::model_not_found,
            Error::from("GGUF Model not found. Searched in: " + search_list_text(entries))};
    }
    log_info("Found model at: " + quote_text(*found));

    // The check runs in a context of the scheduler's settings: its slots for
    // this model and its threads.
    CheckSettings settings{
        [engine](const llama_model* model) { return engine->warm.slots_for(slot_kv_bytes(model)); },
        generation_threads(available_processors()),
        [engine, calls](llama_model* model) {
            return engine->scheduler.make_context_for(model, calls);
        }};
    // If this job is abandoned while the worker runs, the worker's result is
    // dropped with it, which frees the model; the slot stays empty.
    Result<Result<CheckedModel>> outcome = co_await run_blocking(
        [path = std::move(*found), backend = engine->backend, settings = std::move(settings),
         calls = std::move(calls)]() mutable -> Result<CheckedModel> {
            return load_checked_model(path, std::move(backend), settings, calls);
        });
    if (!outcome) {
        co_return JobFailure{FailureKind::model_not_loadable,
                             std::move(outcome).error().wrap("Model loading thread panicked")};
    }
    Result<CheckedModel> loaded = std::move(outcome).value();
    if (!loaded) {
        co_return JobFailure{FailureKind::model_not_loadable,
                             std::move(loaded).error().wrap("Failed to load model file")};
    }

    engine->model.model = loaded.value().model;
    engine->model.steps_share_decodes = loaded.value().steps_share_decodes;
    engine->model.prepared = loaded.value().prepared;
    co_return std::move(loaded).value();
}

}  // namespace kestrovan
