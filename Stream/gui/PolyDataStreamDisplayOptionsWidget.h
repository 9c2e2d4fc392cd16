// PolyDataStreamDisplayOptionsWidget: the panel of a poly-data stream's display options in a 3D view: the
// stream's meshes and point clouds with a check box each, and the options of the selected mesh (lighting,
// render mode, colour) and point cloud (point size, colour), written straight into the stream's
// PolyDataStreamDisplayOptions; the display handler applies them with the next frame it transfers. The panel
// is built once; an edit whose row the handler has since cut from the options is ignored. GUI thread only.
#pragma once

#include "Stream/gui/PolyDataStreamDisplayHandler.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QListWidget;
class QListWidgetItem;

namespace Veltrano
{
    class ColorPickerWidget;
    class PolyDataStream;
    class PolyDataStreamDisplayOptions;
    class PolyDataStreamMeshDisplayOptions;
    class PolyDataStreamPointCloudDisplayOptions;

    class PolyDataStreamDisplayOptionsWidget : public QWidget
    {
    public:
        // `records` is the handler's record map (read for the names); `view` is not used.
        PolyDataStreamDisplayOptionsWidget(PolyDataStream* stream,
                                           const PolyDataStreamDisplayHandler::Records* records,
                                           GUI::DisplayBase* display, GUI::View* view);
        ~PolyDataStreamDisplayOptionsWidget() override;

        QListWidget* meshList() const { return m_meshList; }
        QCheckBox* lightingBox() const { return m_lighting; }
        QComboBox* renderModeBox() const { return m_renderMode; }
        ColorPickerWidget* meshColorPicker() const { return m_meshColor; }
        QListWidget* pointCloudList() const { return m_cloudList; }
        QDoubleSpinBox* pointSizeBox() const { return m_pointSize; }
        ColorPickerWidget* pointCloudColorPicker() const { return m_cloudColor; }

    private:
        void setupGui(PolyDataStream* stream);
        void setupConnections();
        static void adjustListSize(QListWidget* list);
        void onMeshChanged();
        void onMeshToggled(QListWidgetItem* item);
        void onPointCloudChanged();
        void onPointCloudToggled(QListWidgetItem* item);
        // The option at the list's current row; null when the row is no longer in the options.
        PolyDataStreamMeshDisplayOptions* currentMesh() const;
        PolyDataStreamPointCloudDisplayOptions* currentPointCloud() const;
        void updateDisplay();

        PolyDataStreamDisplayOptions* m_options;
        QListWidget* m_meshList = nullptr;
        QCheckBox* m_lighting = nullptr;
        QComboBox* m_renderMode = nullptr;
        ColorPickerWidget* m_meshColor = nullptr;
        QListWidget* m_cloudList = nullptr;
        QDoubleSpinBox* m_pointSize = nullptr;
        ColorPickerWidget* m_cloudColor = nullptr;
        const PolyDataStreamDisplayHandler::Records* m_records;
        GUI::DisplayBase* m_display;
    };
}
