// DefaultAlgorithmController: the host's generic panel for an algorithm without a panel of its own: a title
// and a Compute button. init() builds the panel and computes nothing; pressing Compute runs the algorithm's
// compute() and hands takeOutput() to the main window's data model. The two flags are stored and reported
// only: this stand-in gives them no meaning. GUI thread only.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <string>

class QPushButton;

namespace Veltrano
{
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

        // What the Compute button does: runs compute() and adds the output to the main window's data model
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
    };
} // namespace Veltrano
