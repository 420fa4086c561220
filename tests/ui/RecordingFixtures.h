#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TestModels.h"
#include "UiTestSupport.h"
#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"

namespace noctivox::test {

/// Writes `calls` as an XML call file ("fdCalls"): "Call", "Start", "Size", "SFreq", "EFreq"
/// and the contour pairs of each record.
inline void writeCallFile(const std::filesystem::path& file,
                          const std::vector<CallMeasurements>& calls) {
    std::ofstream out(file);
    out.precision(9);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    for (const CallMeasurements& call : calls) {
        out << "<dict><key>Call</key><integer>" << call.callNumber << "</integer>";
        for (const char* key : {"Start", "Size", "SFreq", "EFreq"}) {
            out << "<key>" << key << "</key><real>" << call.callData.at(key) << "</real>";
        }
        for (int k = 1; call.callData.count("Freq" + std::to_string(k)) != 0; ++k) {
            const std::string n = std::to_string(k);
            out << "<key>Time" << n << "</key><real>" << k * 0.1 << "</real>"
                << "<key>Freq" << n << "</key><real>" << call.callData.at("Freq" + n) << "</real>";
        }
        out << "</dict>\n";
    }
    out << "</array>\n</plist>\n";
}

/// Writes `rows` as a parameter file ("noctivox2"): a header of every key, one line per row.
inline void writeParameterFile(const std::filesystem::path& file,
                               const std::vector<ParameterRow>& rows) {
    std::set<std::string> keys;
    for (const ParameterRow& row : rows) {
        for (const auto& [key, value] : row) keys.insert(key);
    }
    std::ofstream out(file);
    bool first = true;
    for (const std::string& key : keys) {
        out << (first ? "" : "\t") << key;
        first = false;
    }
    out << "\n";
    for (const ParameterRow& row : rows) {
        first = true;
        for (const std::string& key : keys) {
            char text[32] = "";
            if (const auto found = row.find(key); found != row.end()) {
                std::snprintf(text, sizeof text, "%.9g", static_cast<double>(found->second));
            }
            out << (first ? "" : "\t") << text;
            first = false;
        }
        out << "\n";
    }
}

/// Creates an (empty) recording file; its calls and rows come from the files beside it.
inline void touch(const std::filesystem::path& file) {
    std::ofstream(file) << "";
}

/// The three calls of the test recording: 5, 8 and 6 ms long.
inline std::vector<CallMeasurements> threeCalls() {
    return {linearCall(5.0f, 60.0f, 40.0f, 1, 10.0f), linearCall(8.0f, 80.0f, 45.0f, 2, 90.0f),
            linearCall(6.0f, 50.0f, 30.0f, 3, 190.0f)};
}

/// Parameter rows for threeCalls() that steer the test models (see TestModels.h):
/// call 1 Myotis nattereri / 2024 Pipistrellus pygmaeus; call 2 Barbastella, no species level
/// / 2024 Barbastella; call 3 Myotis nattereri / 2024 Myotis nattereri. Each row also holds the
/// drawing's inputs ("Dur", "Sfreq") and a few marks' values.
inline std::vector<ParameterRow> threeRows() {
    using noctivox::testing::testRow;
    std::vector<ParameterRow> rows = {
        testRow({{"GeneraWithBad", "Myotis"},
                 {"Myotis", "nattereri"},
                 {"GeneraWithBad2024", "Pipistrellus"},
                 {"Pipistrellus2024", "pygmaeus"}}),
        testRow({{"GeneraWithBad", "Barbastella"}, {"GeneraWithBad2024", "Barbastella"}}),
        testRow({{"GeneraWithBad", "Myotis"},
                 {"Myotis", "nattereri"},
                 {"GeneraWithBad2024", "Myotis"},
                 {"Myotis2024", "nattereri"}}),
    };
    for (ParameterRow& row : rows) {
        row["Fmed"] = 45.0f;
        row["Fknee"] = 55.0f;
    }
    return rows;
}

/// A recording "name.raw" in `folder` with threeCalls() in its call file and threeRows() in
/// its parameter file.
inline std::filesystem::path writeThreeCallRecording(const std::filesystem::path& folder,
                                                     const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path recording = folder / (name + ".raw");
    touch(recording);
    writeCallFile(folder / (name + ".fdCalls"), threeCalls());
    writeParameterFile(folder / (name + ".noctivox2"), threeRows());
    return recording;
}

/// The test models, trained once per test run into a folder that lives as long as the run.
inline const std::filesystem::path& testModelsDirectory() {
    static noctivox::testing::TemporaryFolder folder;
    static const bool trained = [] {
        noctivox::testing::trainTestModels(folder.path());
        return true;
    }();
    (void)trained;
    return folder.path();
}

/// Runs the event loop until `done` holds or `timeoutMs` passed; gives `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

}  // namespace noctivox::test
