// DefaultControllerDecorator: the main window's standard frame of a placed panel: a title (the controller's own
// unless overridden) and whether a close button shows (it does by default). The stand-in draws no frame; it
// records both for the host's report and tests.
#pragma once

#include "Host/gui/controller/ControllerDecorator.h"

#include <QString>

namespace Veltrano
{
    class DefaultControllerDecorator : public ControllerDecorator
    {
    public:
        void setTitleOverride(const QString& title) { m_titleOverride = title; }
        const QString& titleOverride() const { return m_titleOverride; }

        void setClosable(bool closable) { m_closable = closable; }
        bool isClosable() const { return m_closable; }

    private:
        QString m_titleOverride;
        bool m_closable = true;
    };
} // namespace Veltrano
