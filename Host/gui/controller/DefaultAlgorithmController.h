// DefaultAlgorithmController: the host's generic panel for an algorithm without a panel of its own: a title,
// a properties widget showing the algorithm's configuration, and a Compute button, one under the other in a
// vertical layout that subclasses may add to. init() builds the panel and computes nothing; pressing Compute
// first applies the values the user edited in the properties widget (configure), then runs the algorithm's
// compute() and hands takeOutput() to the main window's data model. The two flags are stored and reported
// only: this stand-in gives them no meaning. GUI thread only.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <string>

class QPushButton;
class QVBoxLayout;

namespace Veltrano
{
    class PropertiesWidget;

    class DefaultAlgorithmController : public QWidget, public AlgorithmController
    {
    public:
        DefaultAlgorithmController(Algorithm* algorithm, const std::string& title, bool firstFlag, bool secondFlag,
                                   QWidget* parent = nullptr);
        ~DefaultAlgorithmController() override;

        // Builds the panel once; later calls do nothing.
        void init() override;
        std::string title() const override { return m_title; }

        // Hides the Compute button for panels that start the algorithm their own way (also before init()).
        void hideComputeButton();
        bool isComputeButtonHidden() const { return m_computeHidden; }
        // Null before init().
        QPushButton* computeButton() const { return m_computeButton; }
        // The editor of the algorithm's configuration, with its parameter-changed signal and the values()
        // read-back; null before init().
        PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }
        // Shows the algorithm's current configuration in the properties widget, dropping edits not yet
        // applied. No effect before init().
        void updatePropertiesWidget();
        // The panel's layout, where subclasses add their own controls below the Compute button; null before
        // init().
        QVBoxLayout* panelLayout() const { return m_layout; }

        // What the Compute button does: applies the properties widget's values when the user edited any, runs
        // compute() and adds the output to the main window's data model
        // (without a main window the output is destroyed). An exception of compute() reaches the caller; a
        // click of the button logs it instead (level 4, category "DefaultAlgorithmController"), so it never
        // reaches the Qt event loop.
        void pressCompute();

        bool firstFlag() const { return m_firstFlag; }
        bool secondFlag() const { return m_secondFlag; }

    private:
        std::string m_title;
        bool m_firstFlag;
        bool m_secondFlag;
        bool m_computeHidden = false;
        QPushButton* m_computeButton = nullptr; // owned by the widget tree
        PropertiesWidget* m_propertiesWidget = nullptr; // owned by the widget tree
        QVBoxLayout* m_layout = nullptr; // owned by the widget
    };
} // namespace Veltrano
