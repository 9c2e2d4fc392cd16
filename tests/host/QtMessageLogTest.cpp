// Qt's own messages as lines of the host's log: at the log's level for their type, under Qt's category, escaped
// for the sinks and handed as given to the observers.
#include "Host/gui/QtMessageLog.h"

#include "Host/core/LogCapture.h"
#include "Host/core/LogObservers.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    Q_LOGGING_CATEGORY(testCategory, "veltrano.test")

    // Before the fix, Qt wrote its messages to stderr itself: a runtime folder's name from the environment
    // reached the terminal with its control characters.
    TEST(QtMessageLog, QtMessagesAreEscapedLinesOfTheLog)
    {
        installQtMessageLog();
        Log::flushHeld();
        LogCapture capture(0, false);
        std::vector<Log::Record> observed;
        const int observer = LogObservers::add(
            [&observed](const Log::Record& record)
            {
                if (record.category == "Qt" || record.category == "veltrano.test")
                    observed.push_back(record);
            });
        qDebug("debug %s", "\x1b[2J");
        qInfo("info");
        qWarning("QStandardPaths: wrong permissions on runtime directory /tmp/\x1b]0;pwn\x07run, 0755 instead of 0700");
        qCCritical(testCategory) << "critical\nforged";
        LogObservers::remove(observer);
        qInstallMessageHandler(nullptr);

        struct Expected
        {
            int level;
            const char* category;
            std::string written;
            std::string given;
        };
        const Expected expected[] = {
            {1, "Qt", "debug \\x1b[2J", "debug \x1b[2J"},
            {2, "Qt", "info", "info"},
            {3, "Qt", "QStandardPaths: wrong permissions on runtime directory /tmp/\\x1b]0;pwn\\x07run, 0755 instead of 0700",
             "QStandardPaths: wrong permissions on runtime directory /tmp/\x1b]0;pwn\x07run, 0755 instead of 0700"},
            {4, "veltrano.test", "critical\\nforged", "critical\nforged"},
        };
        std::vector<Log::Record> written;
        for (const Log::Record& record : capture.records())
            if (record.category == "Qt" || record.category == "veltrano.test")
                written.push_back(record);
        ASSERT_EQ(written.size(), std::size(expected));
        ASSERT_EQ(observed.size(), std::size(expected));
        for (size_t i = 0; i < std::size(expected); ++i)
        {
            SCOPED_TRACE(expected[i].written);
            EXPECT_EQ(written[i].level, expected[i].level);
            EXPECT_EQ(written[i].category, expected[i].category);
            EXPECT_EQ(written[i].message, expected[i].written);
            EXPECT_EQ(observed[i].message, expected[i].given);
        }
    }
}
