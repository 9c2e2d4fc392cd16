/*
 * Passes each Qt message to the host's log as one entry: the installed handler turns the type into
 * a level, chooses the category and hands on the text.
 */
#include "Host/gui/QtMessageLog.h"

#include "Host/core/Log.h"

#include <QString>
#include <QtGlobal>

#include <cstring>

namespace Veltrano
{
    namespace
    {
        // Mapped case by case because Qt's enum values do not follow severity: QtInfoMsg has the
        // highest number, above QtFatalMsg.
        int levelOf(QtMsgType type)
        {
            switch (type)
            {
            case QtDebugMsg:
                return 1;
            case QtInfoMsg:
                return 2;
            case QtWarningMsg:
                return 3;
            case QtCriticalMsg:
                return 4;
            case QtFatalMsg:
                return 5;
            }
            // Reached only by a value outside the cases above, which then counts as a warning.
            return 3;
        }

        void logQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
        {
            const int level = levelOf(type);
            // Qt's plain qWarning() and the like come under its "default" category.
            const std::string category = context.category && std::strcmp(context.category, "default") != 0
                                             ? std::string(context.category)
                                             : std::string("Qt");
            VELTRANO_LOG(level, category, message.toStdString());
        }
    } // namespace

    void installQtMessageLog()
    {
        // Replaces whatever handler was installed before.
        qInstallMessageHandler(logQtMessage);
    }
} // namespace Veltrano
