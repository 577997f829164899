// A working directory where no model file can be found.
#include "support/model_free_directory.h"

#include <unistd.h>

#include <random>

#include "engine/model_store.h"

namespace kestrovan::testing {

namespace fs = std::filesystem;

ModelFreeDirectory::ModelFreeDirectory() {
    std::random_device random;
    top_ = fs::temp_directory_path() /
           ("kestrovan-no-model-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    working_directory_ = top_ / "a" / "b" / "c";
    fs::create_directories(working_directory_);
    // The service sees its working directory with every link resolved.
    working_directory_ = fs::canonical(working_directory_);
    model_path_ = (top_ / "nowhere.gguf").string();
}

ModelFreeDirectory::~ModelFreeDirectory() {
    std::error_code ignored;
    fs::remove_all(top_, ignored);
}

std::string ModelFreeDirectory::search_list() const {
    return search_list_text(model_search_list(model_path_, working_directory_.string()));
}

bool ModelFreeDirectory::root_entry_exists() {
    std::error_code ignored;
    return fs::exists(fs::path("/") / kDefaultModelRelativePath, ignored);
}

}  // namespace kestrovan::testing
