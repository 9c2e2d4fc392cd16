// StreamControllerBase: the base panel of the controllers of algorithms whose output is a stream. init() runs
// the algorithm (unless its output was taken already), puts the output into the host's data model, registers
// the algorithm with the host and keeps an optional generic panel (a properties editor bound to the stream's
// parameters, one button per action of the algorithm) in step with the stream. Closing the controller deletes
// the stream it brought; the host deleting the stream closes the controller.
// GUI thread, except that the stream's parameter changes may come from any thread (they are queued here).
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QMetaObject>
#include <QWidget>

#include <string>

class QVBoxLayout;

namespace Veltrano
{
    class Data;
    class DataGroup;
    class PropertiesWidget;
    class Stream;
    class StreamAlgorithm;
    class StreamAlgorithmBase;
    class StreamIoAlgorithm;

    class StreamControllerBase : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        StreamControllerBase(StreamAlgorithm* algorithm, bool generateUi);
        StreamControllerBase(StreamIoAlgorithm* algorithm, bool generateUi);
        // Deletes a stream still set through the main window's data widget (after ending the data-model
        // connection, so the deletion does not reach onDataDeleting).
        ~StreamControllerBase() override;

        // Hands the algorithm's output over to the host (running the algorithm first when its output was not
        // taken yet) and binds the panel to the output stream. Derived controllers may call it again after
        // their algorithm produced a new output.
        void init() override;

        void setControllerName(const std::string& name) { m_controllerName = name; }
        const std::string& controllerName() const { return m_controllerName; }

        Stream* stream() const { return m_stream; }
        DataGroup* dataGroup() const { return m_dataGroup; }
        PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }

        // True for the statuses an action reports as failure: -2, -3 and below, 1 to 1000.
        static bool isFailureStatus(int status);

    public slots:
        // Loads the stream's configuration into the properties widget and updates the display. Called on
        // another thread, it is queued to the GUI thread. Nothing without a properties widget.
        virtual void updatePropertiesWidget();
        // Writes the edited values into the stream. Nothing without a properties widget or a stream.
        virtual void onParameterChanged();
        // The host is about to remove `data`: when it is the output stream, the controller closes.
        void onDataDeleting(Veltrano::Data* data);

    protected:
        // The host is removing the stream (still alive; stream() already null): let go of everything that
        // refers to it. The controller closes afterwards, later. Does nothing by default.
        virtual void onStreamRemoved() {}
        StreamAlgorithmBase* streamAlgorithm() const { return m_streamAlgorithm; }
        QVBoxLayout* generatedLayout() const { return m_layout; }

    private:
        StreamControllerBase(Algorithm* algorithm, StreamAlgorithmBase* streamAlgorithm, bool generateUi);
        void autoGenerateUi();
        // Writes the edited value at `path` ("key", or "A/B/key" inside sub-records) into the stream.
        void writeParameter(const std::string& path);
        void runActionFromButton(const std::string& id);

        Stream* m_stream = nullptr;
        DataGroup* m_dataGroup = nullptr;
        std::string m_controllerName;
        PropertiesWidget* m_propertiesWidget = nullptr;
        QVBoxLayout* m_layout = nullptr;
        StreamAlgorithmBase* m_streamAlgorithm = nullptr;
        QMetaObject::Connection m_dataModelConnection;
    };
} // namespace Veltrano
