/*
 * Runs an algorithm from a generic panel. Configuration flows from the algorithm into the
 * properties widget, and edits flow back only when a compute is pressed, just before the algorithm
 * runs. Its output then moves on to the main window's data model. The child widgets exist only
 * after init(), so the methods that touch them test for null first.
 */
#include "Host/gui/controller/DefaultAlgorithmController.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace Veltrano
{
    DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const std::string& title,
                                                           bool firstFlag, bool secondFlag, QWidget* parent)
        : QWidget(parent), AlgorithmController(algorithm), m_title(title), m_firstFlag(firstFlag),
          m_secondFlag(secondFlag)
    {
    }

    DefaultAlgorithmController::~DefaultAlgorithmController()
    {
        // Called here because the members and both bases are still intact in the destructor body.
        disconnectAll();
    }

    void DefaultAlgorithmController::init()
    {
        // The button doubles as the mark that the panel is built; a second layout on the same
        // widget would be refused by Qt.
        if (m_computeButton)
            return;
        auto* layout = new QVBoxLayout(this);
        m_layout = layout;
        if (!m_title.empty())
            layout->addWidget(new QLabel(QString::fromStdString(m_title), this));
        m_propertiesWidget = new PropertiesWidget(this);
        updatePropertiesWidget();
        layout->addWidget(m_propertiesWidget);
        m_computeButton = new QPushButton(QStringLiteral("Compute"), this);
        // Scripts and tests find the button by this name.
        m_computeButton->setObjectName(QStringLiteral("computeButton"));
        // Applies a hideComputeButton() call made before the button existed.
        m_computeButton->setVisible(!m_computeHidden);
        layout->addWidget(m_computeButton);
        connect(m_computeButton, &QPushButton::clicked, this,
                [this]
                {
                    try
                    {
                        pressCompute();
                    }
                    catch (const std::exception& e)
                    {
                        VELTRANO_LOG(4, "DefaultAlgorithmController", "Compute failed: " << e.what());
                    }
                });
    }

    void DefaultAlgorithmController::hideComputeButton()
    {
        m_computeHidden = true;
        if (m_computeButton)
            m_computeButton->setVisible(false);
    }

    void DefaultAlgorithmController::updatePropertiesWidget()
    {
        if (!m_propertiesWidget)
            return;
        // Stays empty when the algorithm is gone, and the widget is then updated from an empty
        // record.
        Properties record;
        if (Algorithm* a = algorithm())
            a->configuration(&record);
        m_propertiesWidget->updateControls(record);
    }

    void DefaultAlgorithmController::pressCompute()
    {
        Algorithm* a = algorithm();
        if (!a)
            return;
        if (m_propertiesWidget && m_propertiesWidget->isModified())
        {
            const Properties values = m_propertiesWidget->values();
            a->configure(&values);
            // Reads the configuration back before computing, so the widget shows what the
            // algorithm accepted even if compute() throws.
            updatePropertiesWidget();
        }
        a->compute();
        // A compute may change what the algorithm shows (a stream it created brings its settings).
        updatePropertiesWidget();
        // Reached only when compute() returned normally; after an exception the data model
        // receives nothing.
        OwningDataList output = a->takeOutput();
        if (mainWindow())
            mainWindow()->dataModel().add(std::move(output));
    }
} // namespace Veltrano
