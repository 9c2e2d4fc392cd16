// VideoCameraStreamPropertiesInspectorController: the camera settings window. It shows every value of the
// camera's configuration in an editable form; each edit is tried on the camera at once, Apply forces every
// value and Reset goes back to the values found when the window opened. At most one window per device name:
// a second one shows a refusal instead of the form. A free-standing dialog; GUI thread only. The inspected
// camera must outlive the window.
#pragma once

#include "Host/config/Properties.h"
#include "Host/gui/controller/AlgorithmController.h"

#include <QDialog>

#include <string>
#include <unordered_set>
#include <vector>

class QScrollArea;

namespace Veltrano
{
    class PropertiesWidget;
    class VideoCameraStream;
    class VideoCameraStreamPropertiesInspector;

    class VideoCameraStreamPropertiesInspectorController : public QDialog, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit VideoCameraStreamPropertiesInspectorController(VideoCameraStreamPropertiesInspector* inspector);
        // Gives the device name free again when this window took it.
        ~VideoCameraStreamPropertiesInspectorController() override;

        // Shows the dialog.
        void init() override;
        void updateWidget() override;
        QSize sizeHint() const override;
        QSize minimumSizeHint() const override;
        // Only as a free-standing window (location 0).
        std::vector<int> supportedLocations() const override;
        int preferredLocation() const override;

    public slots:
        void onFinished(int result);
        void onParameterChanged(const QString& name);
        void onButtonApplyClicked();
        void onButtonResetClicked();
        void onButtonLoadClicked();
        void onButtonSaveClicked();
        void onStreamParamsChanged();

    protected:
        // Builds the form from the camera's configuration, which is also kept as the values to reset to.
        QWidget* createSettingsWidget();

    private:
        // Sets the form's controls from a record: the values it holds replace those shown, the others stay.
        void showValues(const Properties& record);

        Properties m_currentSettings;
        Properties m_initialSettings;
        PropertiesWidget* m_settingsWidget = nullptr;  // owned by the scroll area
        VideoCameraStream* m_stream = nullptr;
        bool m_updating = false;

        QScrollArea* m_scrollArea = nullptr;  // owned by the dialog
        // The device name this window took in m_openWindows; empty when it took none.
        std::string m_ownedKey;
        bool m_ownsKey = false;

        // Device names with an open window, for the whole program. GUI thread only.
        static std::unordered_set<std::string> m_openWindows;
    };
} // namespace Veltrano
