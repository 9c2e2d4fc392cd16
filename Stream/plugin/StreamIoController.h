// StreamIoController: the IO controller of the two video stream IO algorithms (and of any IO algorithm given
// to it). When the host runs it, it asks the user for the source with modal dialogs (a video file; or a camera
// back end, a camera and a resolution), writes the answer into the algorithm, computes it, hands the resulting
// stream to the data model, records the source in the host's recent files and closes itself. A run that ends
// before computing (nothing to choose from, a cancelled choice) leaves the algorithm open, so it can run again.
// GUI thread only: everything happens inside run().
#pragma once

#include "Host/gui/controller/IoController.h"

#include <string>
#include <vector>

class QWidget;

namespace Veltrano
{
    class IoAlgorithm;

    class StreamIoController : public IoController
    {
        Q_OBJECT

    public:
        // The flag has no effect: the host base gets both of its flags false.
        StreamIoController(IoAlgorithm* algorithm, bool flag);
        ~StreamIoController() override;

        // A modal chooser on `parent` titled `title`, listing `items` with the first one current: the chosen
        // position once "Ok" is pressed, -1 when the dialog is closed otherwise.
        static int choose(QWidget* parent, const std::string& title, const std::vector<std::string>& items);

    public slots:
        void run() override;

    private:
        // Asks for a back end, a camera and a resolution and configures the algorithm; false when the run ends
        // here (no usable back end, no camera, a cancelled chooser).
        bool chooseCamera(QWidget* parent);
        // Asks for the file and sets it as the algorithm's location; false when the dialog was cancelled.
        bool chooseFile(QWidget* parent, const std::string& algorithmName);
        void showLoadFailure(QWidget* parent);
    };
} // namespace Veltrano
