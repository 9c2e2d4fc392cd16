// TrackingStreamProperties: a non-modal tool dialog editing the registration matrix, the instrument
// calibrations and the main instrument of one tracking stream. Edits apply to the stream at once; Reset and
// Cancel restore what the dialog found when it opened, OK keeps the edits. The stream may change from other
// threads: the dialog's refresh is then queued to the GUI thread. After OK or Cancel the dialog listens to
// nothing and refreshes nothing.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QDialog>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

class QAbstractButton;

namespace Ui
{
    class TrackingStreamProperties;
}

namespace Veltrano
{
    class Data;
    class InstrumentCalibrationDataComponent;
    class SignalConnection;
    class TrackingStreamPropertiesAlgorithm;
    class TransformationMatrixWidget;

    class TrackingStreamProperties : public QDialog, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit TrackingStreamProperties(TrackingStreamPropertiesAlgorithm* algorithm);
        ~TrackingStreamProperties() override;

        void init() override;
        std::vector<int> supportedLocations() const override { return {0}; }
        int preferredLocation() const override { return 0; }

        // The calibration editor of the chosen instrument.
        virtual TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent);

        void onTransformationChanged(const Data* data);
        void reset();
        void resetValues();

        TransformationMatrixWidget* calibrationWidget() const { return m_calibrationWidget; }
        TransformationMatrixWidget* registrationWidget() const { return m_registrationWidget; }
        TrackingStreamPropertiesAlgorithm* propertiesAlgorithm() const { return m_algorithm; }

    public slots:
        void accept() override;
        void reject() override;
        void updateGUI();
        void buttonBoxClicked(QAbstractButton* button);
        void updateCal(const Eigen::Matrix4d& matrix);
        void updateReg(const Eigen::Matrix4d& matrix);

    private:
        void connectCalibrations();
        void endConnections();
        void close(bool accepted);

        TransformationMatrixWidget* m_calibrationWidget = nullptr;
        TransformationMatrixWidget* m_registrationWidget = nullptr;
        std::unique_ptr<InstrumentCalibrationDataComponent> m_savedCalibrations;
        Eigen::Matrix4d m_savedRegistration = Eigen::Matrix4d::Identity();
        std::string m_savedMain;
        TrackingStreamPropertiesAlgorithm* m_algorithm;
        Ui::TrackingStreamProperties* m_ui;
        std::shared_ptr<SignalConnection> m_calibrationConnection;
    };
} // namespace Veltrano
