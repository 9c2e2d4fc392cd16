// What the two recorder panels do alike: the record button's step and the directory chooser. Private to them.
#pragma once

#include "Host/gui/QtHelpers.h"

#include <QString>

#include <optional>

class QWidget;

namespace Veltrano::RecorderPanels
{
    // A recording stops and hands its output over; an idle one takes the form's settings and starts.
    template <typename Panel, typename Algorithm>
    void startOrStop(Panel& panel, Algorithm& algorithm)
    {
        if (algorithm.isRecording())
        {
            algorithm.stop();
            panel.updateButtons();
            panel.passData();
        }
        else
        {
            panel.updateAlgorithm();
            algorithm.start();
            panel.updateButtons();
        }
    }

    // The chosen recording directory; empty when the chooser was cancelled.
    inline QString chooseSavingDirectory(QWidget* parent)
    {
        return QtHelpers::getExistingDirectory(parent, "Data Saving Directory", "Saving Directory", QString(),
                                               nullptr, std::optional<bool>(false));
    }
}
