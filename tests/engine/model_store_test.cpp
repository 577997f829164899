// The model store: the search list, loading once, failures that leave the slot empty.
#include "engine/model_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/quoted_text.h"
#include "engine_test_support.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace engine_test;

// Used both as the configured path and as the expected built-in relative entry, which is why lists
// built from it begin with the same string twice.
const std::string kRelative = "models/qwen2.5-coder-7b-instruct.gguf";

// Each expected list is the configured path, the built-in relative path, that path under the
// current directory and up to two of its parents, and last the path under the root. From
// "/srv/app" the walk gives /srv/app, /srv and /, and the closing root entry then repeats "/".
// From "/srv" the walk runs out of parents after two directories, so the list has five entries
// instead of six.
TEST(ModelSearchList, WalksUpToTwoParentsAndEndsAtTheRoot) {
    // Duplicates are kept on purpose: the list is what was probed, in order.
    struct {
        std::string model_path;
        std::string current_dir;
        std::vector<std::string> entries;
    } cases[] = {
        {kRelative,
         "/srv/app",
         {kRelative, kRelative, "/srv/app/" + kRelative, "/srv/" + kRelative, "/" + kRelative,
          "/" + kRelative}},
        {"/opt/m.gguf",
         "/home/user/project/sub",
         {"/opt/m.gguf", kRelative, "/home/user/project/sub/" + kRelative,
          "/home/user/project/" + kRelative, "/home/user/" + kRelative, "/" + kRelative}},
        {kRelative,
         "/srv",
         {kRelative, kRelative, "/srv/" + kRelative, "/" + kRelative, "/" + kRelative}},
        // The root has no parent: a walk of one entry.
        {kRelative, "/", {kRelative, kRelative, "/" + kRelative, "/" + kRelative}},
        // The stand-in for an unknown current directory: "." then the empty
        // path, which joins to the relative path itself and has no parent.
        {"m.gguf", ".", {"m.gguf", kRelative, "./" + kRelative, kRelative, "/" + kRelative}},
    };
    // The current directory labels a failure, since the cases share one assertion.
    for (const auto& c : cases) {
        EXPECT_EQ(model_search_list(c.model_path, c.current_dir), c.entries) << c.current_dir;
    }
}

// Quotes and backslashes inside an entry are escaped, so an entry that contains a quote cannot be
// mistaken for two entries. An empty list still prints its brackets.
TEST(ModelSearchList, ListFormQuotesEveryEntry) {
    EXPECT_EQ(search_list_text({"a", "b\"c", "d\\e"}), R"(["a", "b\"c", "d\\e"])");
    EXPECT_EQ(search_list_text({}), "[]");
}

// A tree tmp/top/mid/cwd with the current directory at its bottom, so the
// walk looks in cwd, mid and top, none of which has a models directory yet.
class ModelStoreTree : public ::testing::Test {
  protected:
    // The root entry lies outside the temporary tree, so a file there would change the result of
    // the not-found tests; the assertion ends the test before its body runs. The directories must
    // exist before the test can enter the lowest one.
    void SetUp() override {
        ASSERT_FALSE(fs::exists("/" + kRelative)) << "a model under /models would be found first";
        fs::create_directories(cwd());
        current_.emplace(cwd());
    }
    // Ends the stay in the tree while temp_ still exists.
    void TearDown() override { current_.reset(); }

    fs::path top() const { return temp_.path() / "top"; }
    fs::path mid() const { return top() / "mid"; }
    fs::path cwd() const { return mid() / "cwd"; }

    // The model is copied, not linked, so a test may delete its tree without touching the shared
    // file. Overwriting lets a test replace a bad file at the same path. A failed ASSERT here only
    // returns from this helper, not from the calling test.
    static void place_model(const fs::path& dir) {
        ASSERT_TRUE(fs::exists(scripted_model_path()))
            << scripted_model_path() << " is made by the make_test_models fixture";
        fs::create_directories(dir / "models");
        fs::copy_file(scripted_model_path(), dir / kRelative, fs::copy_options::overwrite_existing);
    }

    TempDir temp_;
    // Optional because the directory it enters is created only in SetUp. Declared after temp_, it
    // is also destroyed before it.
    std::optional<CurrentDirectory> current_;
};

TEST_F(ModelStoreTree, NotFoundNamesEveryEntryInOrder) {
    auto engine = make_test_engine(kRelative);
    // Six entries: the configured path equals the built-in one and so appears twice, then come
    // cwd, mid and top, then the root.
    const std::string expected = "GGUF Model not found. Searched in: [\"" + kRelative + "\", \"" +
                                 kRelative + "\", \"" + (cwd() / kRelative).string() + "\", \"" +
                                 (mid() / kRelative).string() + "\", \"" +
                                 (top() / kRelative).string() + "\", \"/" + kRelative + "\"]";
    LogRecorder log;
    // The second attempt must search again and give the same error: a failure is not remembered in
    // a way that changes the next answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto model = run(get_or_load_model(engine));
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().error.message(), expected);
        // One context entry means that no deeper cause is attached, unlike a load failure, which
        // has at least two.
        EXPECT_EQ(model.error().error.context.size(), 1u);
        EXPECT_EQ(model.error().kind, FailureKind::model_not_found);
    }
    EXPECT_EQ(engine->model.model, nullptr);
    // The store writes nothing on failure.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ModelStoreTree, UnknownCurrentDirectoryIsSearchedAsDot) {
    // The current directory has been removed, so it cannot be determined.
    const fs::path gone = cwd() / "gone";
    fs::create_directory(gone);
    // The directory has to be entered before it is removed; Linux lets a process stay in a deleted
    // directory, but asking for its path then fails.
    CurrentDirectory inside(gone);
    fs::remove(gone);
    auto model = run(get_or_load_model(make_test_engine(kRelative)));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().error.message(),
              "GGUF Model not found. Searched in: [\"" + kRelative + "\", \"" + kRelative +
                  "\", \"./" + kRelative + "\", \"" + kRelative + "\", \"/" + kRelative + "\"]");
}

// Nothing exists at the relative path or under cwd, so the walk has to climb one level to reach
// the copy in mid.
TEST_F(ModelStoreTree, FoundInTheParentsModelsDirectory) {
    place_model(mid());
    auto engine = make_test_engine(kRelative);
    LogRecorder log;
    auto model = run(get_or_load_model(engine));
    ASSERT_TRUE(model) << model.error().error.chain();
    EXPECT_NE(model.value().model, nullptr);
    // The caller gets the very model kept in the engine's slot, not a second load.
    EXPECT_EQ(model.value().model, engine->model.model);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Found model at: " +
                                                       quote_text((mid() / kRelative).string())});

    // Later jobs share the loaded model and neither search nor log again,
    // even when the file has gone.
    fs::remove_all(mid() / "models");
    // With the file gone, only the slot can supply the model. The recorder spans both calls, so a
    // count of one shows that the second logged nothing.
    auto again = run(get_or_load_model(engine));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().model, model.value().model);
    EXPECT_EQ(log.messages().size(), 1u);
}

// A directory at the default path would end the search with a load failure, so success shows that
// the configured entry was tried first.
TEST_F(ModelStoreTree, ConfiguredPathComesBeforeTheDefaultOnes) {
    // The default location holds something unloadable; the configured file wins.
    fs::create_directories(cwd() / kRelative);
    auto engine = make_test_engine(scripted_model_path());
    LogRecorder log;
    auto model = run(get_or_load_model(engine));
    ASSERT_TRUE(model) << model.error().error.chain();
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Found model at: " + quote_text(scripted_model_path())});
}

TEST_F(ModelStoreTree, SymbolicLinkIsFollowed) {
    fs::create_directories(cwd() / "models");
    fs::create_symlink(scripted_model_path(), cwd() / kRelative);
    auto model = run(get_or_load_model(make_test_engine(kRelative)));
    ASSERT_TRUE(model) << model.error().error.chain();
}

TEST_F(ModelStoreTree, DirectoryInPlaceOfTheFileStopsTheSearch) {
    // A directory counts as found, so the good file further up is never tried.
    fs::create_directories(cwd() / kRelative);
    // This loadable copy makes the test decisive: if the search went on past the directory, the
    // load would succeed.
    place_model(mid());
    auto engine = make_test_engine(kRelative);
    LogRecorder log;
    auto model = run(get_or_load_model(engine));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().error.message(), "Failed to load model file");
    EXPECT_GE(model.error().error.context.size(), 2u) << "the load failure lies beneath";
    EXPECT_EQ(model.error().kind, FailureKind::model_not_loadable);
    EXPECT_EQ(engine->model.model, nullptr);
    // Entry 2, the relative path, is the first one that exists.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Found model at: \"" + kRelative + "\""});
}

TEST_F(ModelStoreTree, PathThatIsNotUtf8IsALoadFailure) {
    // The byte E9 starts a three-byte UTF-8 sequence, but a slash follows it in the full path, so
    // the path is not valid UTF-8 although Linux accepts the name.
    const fs::path odd = cwd() / "caf\xE9";
    fs::create_directories(odd / "models");
    fs::copy_file(scripted_model_path(), odd / kRelative);
    auto model = run(get_or_load_model(make_test_engine((odd / kRelative).string())));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().error.message(), "Failed to load model file");
    // The exact size is asserted first because the next check reads index 1, where the underlying
    // cause stands.
    ASSERT_EQ(model.error().error.context.size(), 2u);
    EXPECT_NE(model.error().error.context[1].find("not valid UTF-8"), std::string::npos)
        << model.error().error.chain();
}

TEST_F(ModelStoreTree, FileCopiedInAfterAFailureIsLoadedByTheNextJob) {
    fs::create_directories(cwd() / "models");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load.
    std::ofstream(cwd() / kRelative) << "not a GGUF file";
    auto engine = make_test_engine(kRelative);
    auto failed = run(get_or_load_model(engine));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.message(), "Failed to load model file");
    // The slot must stay empty after a failure, or the next job would not try the file again.
    EXPECT_EQ(engine->model.model, nullptr);

    place_model(cwd());
    auto loaded = run(get_or_load_model(engine));
    ASSERT_TRUE(loaded) << loaded.error().error.chain();
    EXPECT_EQ(loaded.value().model, engine->model.model);
}

TEST_F(ModelStoreTree, ConcurrentFirstJobsLoadOnce) {
    place_model(cwd());
    auto engine = make_test_engine(kRelative);
    LogRecorder log;
    net::io_context context;
    std::vector<std::shared_ptr<std::optional<Result<CheckedModel, JobFailure>>>> jobs;
    // All four are queued before any thread runs the context, so the four threads can take them up
    // at the same time.
    for (int i = 0; i < 4; ++i) jobs.push_back(spawn(context, get_or_load_model(engine)));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&context] { context.run(); });
    // The results are read only after every thread has been joined.
    for (auto& thread : threads) thread.join();

    std::vector<SharedModel> models;
    for (auto& job : jobs) {
        // An empty optional means that the coroutine never finished; this must be checked before
        // the double dereference below.
        ASSERT_TRUE(job->has_value());
        auto& model = **job;
        ASSERT_TRUE(model) << model.error().error.chain();
        models.push_back(model.value().model);
    }
    // Equal pointers show one shared model, and the single log line shows that only one job
    // searched.
    for (const auto& model : models) EXPECT_EQ(model, models.front());
    EXPECT_EQ(log.starting_with("Found model at: ").size(), 1u);
}

}  // namespace
}  // namespace kestrovan
