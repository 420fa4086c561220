/*
 * Checks a settings store against real INI files in a temporary folder: one written by hand and
 * read through the typed getters, and one written by the store and read by a second instance.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "settings/QSettingsStore.h"

namespace noctivox {
namespace {

TEST(QSettingsStore, ReadsTypedValuesFromAnIniFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("settings.ini");
    {
        // The inner block closes the file, and so flushes it, before the store opens the same
        // path.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nuseHyst=false\nsamplehi=300\nzcmse=2.5\nFilterLowpassCutoff=100\n");
    }
    QSettingsStore store(path);
    EXPECT_TRUE(store.contains("useHyst"));
    EXPECT_FALSE(store.boolValue("useHyst"));
    EXPECT_EQ(store.integerValue("samplehi"), 300);
    EXPECT_EQ(store.doubleValue("zcmse"), 2.5);
    // The stored 2.5 comes back as 3, so the integer getter rounds; truncation would give 2.
    EXPECT_EQ(store.integerValue("zcmse"), 3);
    EXPECT_EQ(store.doubleValue("FilterLowpassCutoff"), 100.0);
    // A missing key reads as zero, so only contains() tells it from a stored 0.
    EXPECT_FALSE(store.contains("formse"));
    EXPECT_EQ(store.doubleValue("formse"), 0.0);
}

TEST(QSettingsStore, WrittenValuesReadBackAfterReopening) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("settings.ini");
    {
        QSettingsStore store(path);
        store.setValue("callFinderSensitivity", std::int64_t{2});
        store.setValue("useHyst", true);
        store.sync();
    }
    QSettingsStore reopened(path);
    EXPECT_EQ(reopened.integerValue("callFinderSensitivity"), 2);
    EXPECT_TRUE(reopened.boolValue("useHyst"));
}

}  // namespace
}  // namespace noctivox
