#include "identification/ModelSet.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "identification/ClassifierModels.h"

namespace noctivox {

namespace fs = std::filesystem;

namespace {

/// The file's state as ModelSet::current compares it.
void look(const fs::path& file, ModelSet::Entry& entry) {
    std::error_code ec;
    entry.present = fs::is_regular_file(file, ec) && !ec;
    entry.size = entry.present ? fs::file_size(file, ec) : 0;
    entry.modified = entry.present ? fs::last_write_time(file, ec) : fs::file_time_type{};
}

void loadEntry(const fs::path& directory, const PipelineModel& model, ModelSet::Entry& entry) {
    look(ClassifierModel::modelFile(directory, model.name), entry);
    // An exception leaving a thread ends the process: a model that does not fit in memory is
    // one that cannot be loaded.
    try {
        entry.model = ClassifierModel::load(directory, model.name, model.outputs, &entry.problem);
    } catch (const std::exception&) {
        // What an allocation that failed throws; the text may need memory itself.
        entry.model.reset();
        try {
            entry.problem = "not enough memory";
        } catch (const std::exception&) {
            entry.problem = "no memory";
        }
    }
    if (entry.model)
        entry.problem.clear();
}

}  // namespace

std::shared_ptr<const ModelSet> ModelSet::load(const fs::path& directory) {
    std::vector<Entry> entries(std::size(kPipelineModels));
    {
        // Parsing is most of a load: the models are parsed side by side, and the threads are
        // joined before the set is made.
        std::vector<std::jthread> threads;
        threads.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const PipelineModel& model = kPipelineModels[i];
            Entry& entry = entries[i];
            entry.name = model.name;
            try {
                threads.emplace_back([&directory, &model, &entry] {
                    loadEntry(directory, model, entry);
                });
            } catch (const std::system_error&) {
                loadEntry(directory, model, entry);
            } catch (const std::bad_alloc&) {
                // No memory for the thread's state: its stack might not have fitted either.
                loadEntry(directory, model, entry);
            }
        }
    }
    return std::make_shared<const ModelSet>(directory, std::move(entries));
}

const ModelSet::Entry* ModelSet::entry(std::string_view name) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [name](const Entry& entry) { return entry.name == name; });
    return found == entries_.end() ? nullptr : &*found;
}

const ClassifierModel* ModelSet::model(std::string_view name) const {
    const Entry* found = entry(name);
    return found != nullptr && found->model ? &*found->model : nullptr;
}

const std::string& ModelSet::problem(std::string_view name) const {
    static const std::string none;
    const Entry* found = entry(name);
    return found != nullptr ? found->problem : none;
}

bool ModelSet::usable() const {
    return std::all_of(std::begin(kGenusModels), std::end(kGenusModels),
                       [this](std::string_view name) { return model(name) != nullptr; });
}

bool ModelSet::current() const {
    return std::all_of(entries_.begin(), entries_.end(), [this](const Entry& loaded) {
        Entry now;
        look(ClassifierModel::modelFile(directory_, loaded.name), now);
        return now.present == loaded.present && now.size == loaded.size &&
               now.modified == loaded.modified;
    });
}

std::shared_ptr<const ModelSet> ModelLibrary::models() {
    std::lock_guard lock(mutex_);
    if (!models_ || !models_->current()) {
        // The old set goes first, so that two sets of models are never held at once.
        models_.reset();
        models_ = ModelSet::load(directory_);
    }
    return models_;
}

}  // namespace noctivox
