#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "TestModels.h"
#include "identification/ClassifierModels.h"
#include "identification/CoreMLIdentifier.h"
#include "identification/ModelSet.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using testing::TemporaryFolder;
using testing::testRow;

class ModelSetTest : public testing::TrainedModelsTest {};

std::size_t loadedCount(const ModelSet& set) {
    std::size_t loaded = 0;
    for (const PipelineModel& model : kPipelineModels) loaded += set.model(model.name) != nullptr;
    return loaded;
}

// Nothing but the set and those it is handed to may hold the models: once the last holder
// goes, so do the boosters, however many pipelines ran on them.
TEST_F(ModelSetTest, TheModelsGoWithTheLastHolderOfTheSet) {
    const std::size_t before = liveClassifierBoosters();
    {
        std::shared_ptr<const ModelSet> set = ModelSet::load(models());
        ASSERT_EQ(loadedCount(*set), std::size(kPipelineModels));
        EXPECT_EQ(liveClassifierBoosters(), before + std::size(kPipelineModels));
        MemorySettingsStore settings;
        CoreMLIdentifier pipeline({testRow({{"GeneraWithBad", "Myotis"}, {"Myotis", "medium"}})},
                                  settings, set);
        set.reset();
        // The pipeline holds the set while it lives.
        EXPECT_FALSE(pipeline.classify(true).empty());
        EXPECT_EQ(liveClassifierBoosters(), before + std::size(kPipelineModels));
    }
    EXPECT_EQ(liveClassifierBoosters(), before);
    // Loading the same folder again reads the files again; nothing was kept.
    const std::shared_ptr<const ModelSet> again = ModelSet::load(models());
    EXPECT_EQ(liveClassifierBoosters(), before + std::size(kPipelineModels));
}

TEST_F(ModelSetTest, KeepsWhyAModelCouldNotBeLoaded) {
    TemporaryFolder partial;
    for (const char* name : {"GeneraWithBad", "Myotis"}) {
        std::filesystem::copy_file(ClassifierModel::modelFile(models(), name),
                                   ClassifierModel::modelFile(partial.path(), name));
    }
    // A genus/group model in the place of a species model: the wrong outputs.
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "GeneraWithBad"),
                               ClassifierModel::modelFile(partial.path(), "Pipistrellus"));
    const std::size_t before = liveClassifierBoosters();
    const std::shared_ptr<const ModelSet> set = ModelSet::load(partial.path());
    EXPECT_EQ(set->directory(), partial.path());
    EXPECT_EQ(loadedCount(*set), 2u);
    EXPECT_EQ(liveClassifierBoosters(), before + 2);
    ASSERT_NE(set->model("Myotis"), nullptr);
    EXPECT_EQ(set->model("Myotis")->name(), "Myotis");
    EXPECT_TRUE(set->problem("Myotis").empty());
    EXPECT_FALSE(set->usable());  // no genus/group model of the 2024 generation
    for (const char* name : {"Pipistrellus", "Nycmi", "GeneraWithBad2024"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(set->model(name), nullptr);
        std::string reason;
        EXPECT_FALSE(ClassifierModel::load(partial.path(), name, *outputsOfModel(name), &reason));
        EXPECT_EQ(set->problem(name), reason);
    }
    EXPECT_EQ(set->model("Unrelated"), nullptr);
    EXPECT_TRUE(ModelSet::load(models())->usable());
}

TEST_F(ModelSetTest, ALibraryLoadsAgainOnlyWhenAModelFileChanges) {
    TemporaryFolder folder;
    for (const PipelineModel& model : kPipelineModels) {
        std::filesystem::copy_file(ClassifierModel::modelFile(models(), model.name),
                                   ClassifierModel::modelFile(folder.path(), model.name));
    }
    const std::filesystem::path myotis = ClassifierModel::modelFile(folder.path(), "Myotis");
    ModelLibrary library(folder.path());
    const std::shared_ptr<const ModelSet> first = library.models();
    EXPECT_TRUE(first->current());
    EXPECT_EQ(library.models(), first);

    // Replaced by a model of other labels and outputs: refused from the next set on, while the
    // set handed out before keeps the model it loaded.
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "GeneraWithBad"), myotis,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(first->current());
    const std::shared_ptr<const ModelSet> replaced = library.models();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(replaced->model("Myotis"), nullptr);
    EXPECT_NE(first->model("Myotis"), nullptr);
    EXPECT_TRUE(first->model("Myotis")->predict(*featureVector(testRow({{"Myotis", "medium"}}))));

    // Removed, then back: each is noticed.
    std::filesystem::remove(myotis);
    const std::shared_ptr<const ModelSet> removed = library.models();
    EXPECT_NE(removed, replaced);
    EXPECT_EQ(library.models(), removed);
    std::filesystem::copy_file(ClassifierModel::modelFile(models(), "Myotis"), myotis);
    const std::shared_ptr<const ModelSet> restored = library.models();
    EXPECT_NE(restored, removed);
    EXPECT_NE(restored->model("Myotis"), nullptr);
}

}  // namespace
}  // namespace noctivox
