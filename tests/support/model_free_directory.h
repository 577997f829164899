// A working directory where no model file can be found.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovan::testing {

// A scratch working directory for the service in which the model search
// cannot succeed: it lies three levels below a fresh directory, so that the
// entries for its parent and grandparent fall inside that directory too, and
// `model_path` names a file that does not exist. Removed when destroyed.
class ModelFreeDirectory {
  public:
    ModelFreeDirectory();
    ModelFreeDirectory(const ModelFreeDirectory&) = delete;
    ModelFreeDirectory& operator=(const ModelFreeDirectory&) = delete;
    ~ModelFreeDirectory();

    const std::filesystem::path& working_directory() const { return working_directory_; }
    const std::string& model_path() const { return model_path_; }

    // The search list the service reports for this directory: "[" its quoted
    // entries "]".
    std::string search_list() const;

    // The one entry outside the scratch directory: the default path under the
    // root. Tests cannot run on a machine where it exists.
    static bool root_entry_exists();

  private:
    std::filesystem::path top_;
    std::filesystem::path working_directory_;
    std::string model_path_;
};

}  // namespace kestrovan::testing
